import type { DltMeter } from './dltStore'

export const FIRST_METER_PORT = 5020

/** The lowest port from 5020 that none of the given ports takes. */
export function lowestFreePort(used: Iterable<number>): number {
  const taken = new Set(used)
  let port = FIRST_METER_PORT
  while (taken.has(port)) port++
  return port
}

/** "dlt-" and the smallest n >= 1 that no device of any protocol carries as id. */
export function freshMeterId(taken: Iterable<string>): string {
  const ids = new Set(taken)
  let n = 1
  while (ids.has(`dlt-${n}`)) n++
  return `dlt-${n}`
}

export interface MeterForm {
  id: string
  name: string
  kind: 'tcp' | 'serial'
  port: number
  uri: string
  version: '1997' | '2007'
  mode: 'fixed' | 'any'
  meter: string
  password: string
}

/** The first problem of a form as a text key with its parameters, or null when it can be sent. */
export function formProblem(f: MeterForm): [string, Record<string, string>] | null {
  if (f.kind === 'tcp' && !(Number.isInteger(f.port) && f.port >= 1 && f.port <= 65535)) return ['dlt.portBad', {}]
  const digits = f.version === '1997' ? 8 : 12
  if (f.mode === 'fixed' && !new RegExp(`^\\d{${digits}}$`).test(f.meter.trim())) return ['dlt.meterBad', { n: String(digits) }]
  // A write password is exactly four octets: eight hex digits, or none at all.
  if (f.version === '2007' && f.password.trim() !== '' && !/^[0-9a-fA-F]{8}$/.test(f.password.trim())) return ['dlt.passwordBad', {}]
  return null
}

export function meterFromForm(f: MeterForm, items: DltMeter['items']): DltMeter {
  return {
    id: f.id,
    name: f.name.trim(),
    connection: f.kind === 'tcp' ? { kind: 'tcp', port: f.port } : { kind: 'serial', uri: f.uri },
    version: f.version,
    address: f.mode === 'fixed' ? { mode: 'fixed', meter: f.meter.trim() } : { mode: 'any' },
    password: f.version === '1997' ? '' : f.password.trim(),
    items,
  }
}

export function formFromMeter(m: DltMeter): MeterForm {
  return {
    id: m.id,
    name: m.name,
    kind: m.connection.kind,
    port: m.connection.kind === 'tcp' ? m.connection.port : 8899,
    uri: m.connection.kind === 'serial' ? m.connection.uri : 'serial:///dev/ttyUSB0?baud=2400&data_bits=8&stop_bits=1&parity=even&flow_control=none',
    version: m.version,
    mode: m.address.mode,
    meter: m.address.mode === 'fixed' ? m.address.meter : '',
    password: m.password,
  }
}
