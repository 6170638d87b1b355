// Filtering, searching and the row texts of the OPC UA traffic view.
import { hexText } from '../lib/format'
import type { OpcuaCall, OpcuaChunk } from './types'

export const CALL_CAP = 1000
export const CHUNK_CAP = 1500

export function filterChunks(list: readonly OpcuaChunk[], direction: string, search: string): readonly OpcuaChunk[] {
  const q = search.trim().toLowerCase()
  const byDir = direction === 'all' ? list : list.filter((c) => c.direction === direction)
  if (!q) return byDir
  return byDir.filter((c) =>
    `${c.deviceId} ${c.summary.msgType} ${c.summary.service ?? ''} ${hexText(c.raw)} ${c.error ?? ''}`.toLowerCase().includes(q),
  )
}

export function filterCalls(list: readonly OpcuaCall[], status: string, search: string): readonly OpcuaCall[] {
  const q = search.trim().toLowerCase()
  const byStatus = status === 'good' ? list.filter((c) => c.statusGood) : status === 'bad' ? list.filter((c) => !c.statusGood) : list
  if (!q) return byStatus
  return byStatus.filter((c) => `${c.deviceId} ${c.service} ${c.channelId} 0x${c.status.toString(16)}`.toLowerCase().includes(q))
}

/** The chunk's own error, or the mark of a chunk whose header did not decode. */
export function invalidMark(c: OpcuaChunk): string | null {
  if (c.error) return c.error
  return c.summary.msgType === '?' ? 'not an OPC UA chunk' : null
}

/** The service, "—" for a plain chunk without one, the cipher text for an encrypted one. */
export function serviceText(c: OpcuaChunk, cipher: string): string {
  return c.summary.service ?? (c.summary.plain ? '—' : cipher)
}

/** A status code as eight lower-case hexadecimal digits after "0x". */
export function statusHex(code: number): string {
  return '0x' + (code >>> 0).toString(16).padStart(8, '0')
}
