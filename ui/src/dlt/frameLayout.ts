// What the DL/T 645 traffic view reads from a frame record: the control code's name, the row's
// summary and search text, and the frame's layout (start marks, checksum, end mark) checked from
// the raw octets themselves.
import { hexText } from '../lib/format'
import type { DltFrame } from './types'

type Translate = (key: string, params?: Record<string, string | number>) => string

/** Control code names by version, looked up with bits 7 and 6 cleared. */
const CONTROL_NAMES: Record<'1997' | '2007', Record<number, string>> = {
  '2007': {
    0x11: 'dlt.ctrlRead',
    0x14: 'dlt.ctrlWrite',
    0x15: 'dlt.ctrlMaxDemandClear',
    0x18: 'dlt.ctrlFreeze',
    0x01: 'dlt.ctrlReadAddr',
    0x06: 'dlt.ctrlWriteAddr',
    0x08: 'dlt.ctrlBroadcast',
  },
  '1997': {
    0x01: 'dlt.ctrlRead',
    0x04: 'dlt.ctrlWrite',
    0x05: 'dlt.ctrlReadAddr',
    0x08: 'dlt.ctrlBroadcast',
  },
}

export const hex2 = (n: number) => (n & 0xff).toString(16).toUpperCase().padStart(2, '0')

/** "Read", "Read · Reply", "Read · Error reply", or "Control 0x93 · Reply" for a code the version does not name. */
export function controlText(version: string, control: number, t: Translate): string {
  const key = CONTROL_NAMES[version === '1997' ? '1997' : '2007'][control & 0x3f]
  const name = key ? t(key) : t('dlt.ctrlUnknown', { c: hex2(control) })
  if (!(control & 0x80)) return name
  return `${name} · ${t(control & 0x40 ? 'dlt.ctrlError' : 'dlt.ctrlReply')}`
}

export function rowSummary(f: DltFrame, t: Translate): string {
  const di = f.di ? ` · DI ${f.di}` : ''
  return `${f.deviceId} · ${f.meter || '—'} · ${controlText(f.version, f.control, t)}${di}`
}

/** The lower-case text a search looks in. */
export function searchText(f: DltFrame): string {
  return [f.deviceId, f.meter, f.di ?? '', f.version, hexText(f.raw), '0x' + f.control.toString(16), f.error ?? ''].join(' ').toLowerCase()
}

export function filterDltFrames(frames: readonly DltFrame[], direction: string, search: string): readonly DltFrame[] {
  const q = search.trim().toLowerCase()
  if (direction === 'all' && !q) return frames
  return frames.filter((f) => (direction === 'all' || f.direction === direction) && (!q || searchText(f).includes(q)))
}

/**
 * Whether a request the meter received was addressed to another meter, which the meter leaves
 * unanswered: `own` is the meter's fixed address (null when it answers any), and a request to all
 * 9s (broadcast) or all As (wildcard) is every meter's.
 */
export function forOtherMeter(f: Pick<DltFrame, 'direction' | 'meter' | 'control'>, own: string | null): boolean {
  if (own === null || f.direction !== 'recv' || !f.meter || f.control & 0x80) return false
  return f.meter.toUpperCase() !== own.toUpperCase() && !/^(9+|A+)$/i.test(f.meter)
}

export interface DltLayout {
  /** The control octet where the layout puts it. */
  control: number
  /** The DATA length octet. */
  dataLen: number
  /** The checksum octet, or null when the frame ends before it or its end mark. */
  cs: number | null
  startOk: boolean
  csOk: boolean
  endOk: boolean
}

/** Address octets: 4 for version "1997", 6 for any other. */
export function addressWidth(version: string): number {
  return version === '1997' ? 4 : 6
}

/** The frame's layout read from its octets, or null when it is too short to have one. */
export function frameLayout(raw: readonly number[], version: string): DltLayout | null {
  const w = addressWidth(version)
  if (raw.length < 6 + w) return null
  const control = raw[2 + w]
  const dataLen = raw[3 + w]
  const k = 4 + w + dataLen
  const tail = raw.length > k + 1
  let sum = 0
  for (let i = 0; i < k && i < raw.length; i++) sum = (sum + raw[i]) & 0xff
  return {
    control,
    dataLen,
    cs: tail ? raw[k] : null,
    startOk: raw[0] === 0x68 && raw[1 + w] === 0x68,
    csOk: tail && raw[k] === sum,
    endOk: tail && raw[k + 1] === 0x16,
  }
}
