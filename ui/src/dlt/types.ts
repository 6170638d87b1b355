// The DL/T 645 records the page holds: the project as the core answers it, item rows and traffic.

export type DltFormat =
  | { kind: 'bcd'; int_digits: number; frac_digits: number; signed: boolean }
  | { kind: 'bin'; bytes: number; frac_digits: number; signed: boolean }
  | { kind: 'float' }

export interface DltItem {
  di: string
  format: DltFormat
  value: number
  writable: boolean
  simulation: Record<string, unknown> | null
}

export interface DltMeter {
  id: string
  name: string
  connection: { kind: 'tcp'; port: number } | { kind: 'serial'; uri: string }
  version: '1997' | '2007'
  address: { mode: 'fixed'; meter: string } | { mode: 'any' }
  password: string
  items: DltItem[]
}

export interface DltProject {
  formatVersion: number
  name: string
  tickIntervalMs: number
  devices: DltMeter[]
}

/** One row of `dlt_items`. */
export interface DltItemRow {
  di: string
  format: DltFormat
  value: number | null
  bytes: number[]
  writable: boolean
}

/** "brask:dlt:frame" payload (camel case, as the core writes it). */
export interface DltFrameEvent {
  deviceId: string
  direction: 'recv' | 'send'
  meter: string
  version: '1997' | '2007'
  control: number
  di: string | null
  raw: number[]
  error: string | null
  tsMs: number
}

export interface DltFrame extends DltFrameEvent {
  id: number
  /** `tsMs`, or the interface's clock on arrival when the core gave none. */
  ts: number
}

/** Traffic counters since start or the last clear, not limited by the kept frames. */
export interface DltFrameStats {
  rx: number
  tx: number
  errors: number
  rxBytes: number
  txBytes: number
}
