import type { Translate } from './display'

const FUNCTION_NAMES: Record<number, string> = {
  1: 'Read Coils',
  2: 'Read Discrete Inputs',
  3: 'Read Holding Registers',
  4: 'Read Input Registers',
  5: 'Write Single Coil',
  6: 'Write Single Register',
  15: 'Write Multiple Coils',
  16: 'Write Multiple Registers',
  22: 'Mask Write Register',
  23: 'Read/Write Multiple Registers',
}

const EXCEPTION_NAMES: Record<number, string> = {
  1: 'Illegal Function',
  2: 'Illegal Data Address',
  3: 'Illegal Data Value',
  4: 'Slave Device Failure',
  5: 'Acknowledge',
  6: 'Slave Device Busy',
  8: 'Memory Parity Error',
  10: 'Gateway Path Unavailable',
  11: 'Gateway Target No Response',
}

export function functionName(code: number): string {
  const base = code & 0x7f
  return FUNCTION_NAMES[base] ?? `Unknown (0x${base.toString(16).toUpperCase()})`
}

export interface FrameLike {
  direction: string
  unit_id: number
  function: number
  is_exception: boolean
  raw: readonly number[]
  kind: string
  error?: string
}

/** Whether the last two octets of `r` are the CRC-16 of the others, low octet first, as RTU framing ends. */
function crcEnds(r: readonly number[]): boolean {
  if (r.length < 4) return false
  let crc = 0xffff
  for (let i = 0; i < r.length - 2; i++) {
    crc ^= r[i]
    for (let bit = 0; bit < 8; bit++) crc = crc & 1 ? (crc >>> 1) ^ 0xa001 : crc >>> 1
  }
  return r[r.length - 2] === (crc & 0xff) && r[r.length - 1] === crc >> 8
}

/** Where the PDU starts: after an MBAP header, after a leading unit address, or at 0. */
function pduOffset(frame: FrameLike): number {
  const r = frame.raw
  // An RTU frame (over TCP or a serial line) led by its unit and closed by its CRC. Register 0 gives a
  // request the two zero octets at 2 and 3 that mark an MBAP header, and "01 03 00 00 00 04" read as
  // one showed Qty=0.
  if (r[0] === frame.unit_id && crcEnds(r)) return 1
  if (r.length >= 8 && r[2] === 0 && r[3] === 0) return 7
  if (r.length >= 2 && r[0] === frame.unit_id) return 1
  return 0
}

const HEX_DIGIT = /^[0-9A-Fa-f]$/

/**
 * Whether the octets are a whole Modbus ASCII frame: ":", an even number of hex digits, CR LF. A
 * device of another transport cannot decode one, and a master set to ASCII is the usual reason.
 */
export function isAsciiFrame(raw: readonly number[]): boolean {
  const n = raw.length
  if (n < 9 || raw[0] !== 0x3a || raw[n - 2] !== 0x0d || raw[n - 1] !== 0x0a || (n - 3) % 2 !== 0) return false
  for (let i = 1; i < n - 2; i++) if (!HEX_DIGIT.test(String.fromCharCode(raw[i]))) return false
  return true
}

/**
 * The octets a frame's fields are read from, and where its PDU starts in them. An ASCII frame comes
 * as the characters on the line: its fields are in the unit, PDU and LRC that its hex digits spell,
 * and read from the characters a read of register 0 showed Addr=12340 Qty=12339.
 */
export function framePdu(frame: FrameLike): { octets: readonly number[]; at: number } {
  const r = frame.raw
  if (!isAsciiFrame(r)) return { octets: r, at: pduOffset(frame) }
  const octets: number[] = []
  for (let i = 1; i < r.length - 2; i += 2) octets.push(parseInt(String.fromCharCode(r[i], r[i + 1]), 16))
  return { octets, at: 1 }
}

/** The short decoded text of a frame row. */
export function frameSummary(frame: FrameLike, t: Translate): string {
  if (frame.kind === 'undecodable') return t('frame.garbageSummary', { error: frame.error ?? 'malformed frame', n: frame.raw.length })
  const { octets: r, at: p } = framePdu(frame)
  const octet = (i: number) => r[i] ?? 0
  const word = (i: number) => octet(i) * 256 + octet(i + 1)
  const hex = (v: number) => v.toString(16).toUpperCase()
  if (frame.is_exception) {
    const c = r[p + 1]
    const name = c === undefined ? '0x' : (EXCEPTION_NAMES[c] ?? `0x${c.toString(16)}`)
    return t('frame.decException', { name })
  }
  switch (frame.function) {
    case 1: case 2: case 3: case 4:
      return frame.direction === 'recv'
        ? t('frame.decReadReq', { a: word(p + 1), q: word(p + 3) })
        : t('frame.decReadResp', { n: octet(p + 1) })
    case 5: case 6:
      return t('frame.decWrite', { a: word(p + 1), v: hex(word(p + 3)) })
    case 15: case 16:
      return t('frame.decReadReq', { a: word(p + 1), q: word(p + 3) })
    case 22:
      return t('frame.decMaskWrite', { a: word(p + 1), and: hex(word(p + 3)), or: hex(word(p + 5)) })
    default:
      return t('frame.decBytes', { n: frame.raw.length })
  }
}
