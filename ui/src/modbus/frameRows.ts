// The Modbus traffic view's text: filtering, the row summary, the detail's exception name and
// the CSV export. The decoded text itself is lib/modbusFrame's.
import { hexText, timeText } from '../lib/format'
import type { Translate } from '../lib/display'
import { framePdu, frameSummary, functionName, type FrameLike } from '../lib/modbusFrame'

export interface FrameRecord extends FrameLike {
  id: number
  device_id: string
  transaction_id: number
  ts: number
}

const EXCEPTION_NAMES: Record<number, string> = {
  1: 'Illegal Function', 2: 'Illegal Data Address', 3: 'Illegal Data Value', 4: 'Slave Device Failure',
  5: 'Acknowledge', 6: 'Slave Device Busy', 8: 'Memory Parity Error', 10: 'Gateway Path Unavailable',
  11: 'Gateway Target No Response',
}

/** The detail pane's exception text: the name, "Unknown (n)", or "" when the octet is missing. */
export function exceptionDetail(frame: FrameLike): string {
  const { octets, at } = framePdu(frame)
  const c = octets[at + 1]
  if (c === undefined) return ''
  return EXCEPTION_NAMES[c] ?? `Unknown (${c})`
}

export function passesFilter(frame: FrameRecord, direction: string, search: string): boolean {
  if (direction !== 'all' && frame.direction !== direction) return false
  const q = search.trim().toLowerCase()
  if (!q) return true
  return (
    hexText(frame.raw).toLowerCase().includes(q) ||
    functionName(frame.function).toLowerCase().includes(q) ||
    frame.device_id.toLowerCase().includes(q) ||
    String(frame.unit_id).includes(q) ||
    String(frame.transaction_id).includes(q)
  )
}

export function filterFrames<F extends FrameRecord>(frames: readonly F[], direction: string, search: string): readonly F[] {
  if (direction === 'all' && !search.trim()) return frames
  return frames.filter((f) => passesFilter(f, direction, search))
}

/** The row summary: "Tx:12 U:1 FC:3 Read Holding Registers · Addr=0 Qty=10", or the decoded text alone for garbage. */
export function rowSummary(frame: FrameRecord, t: Translate): string {
  const decoded = frameSummary(frame, t)
  if (frame.kind === 'undecodable') return decoded
  return `Tx:${frame.transaction_id} U:${frame.unit_id} FC:${frame.function} ${functionName(frame.function)} · ${decoded}`
}

export const CSV_HEADER = '#,Time,Device,Direction,TransactionId,UnitId,FunctionCode,FunctionName,Exception,Decoded,Summary,Hex'

function quote(field: string | number): string {
  return `"${String(field).replace(/"/g, '""')}"`
}

/** The CSV text of the frames: byte order mark, header, one line per frame, final line feed. */
export function framesCsv(frames: readonly FrameRecord[], t: Translate): string {
  const lines = frames.map((f, i) => {
    const garbage = f.kind === 'undecodable'
    return [
      i + 1,
      timeText(f.ts),
      f.device_id,
      f.direction === 'recv' ? 'RECV' : 'SEND',
      garbage ? '-' : f.transaction_id,
      garbage ? '-' : f.unit_id,
      garbage ? '-' : f.function,
      garbage ? '-' : functionName(f.function),
      f.is_exception ? 'YES' : 'NO',
      frameSummary(f, t),
      rowSummary(f, t),
      hexText(f.raw),
    ].map(quote).join(',')
  })
  return '\uFEFF' + CSV_HEADER + '\n' + lines.join('\n') + '\n'
}
