// The information objects of an APDU as the frame detail lists them: read from the frame's octets
// for the type ids a tester meets most (process information with and without time tags, commands,
// interrogations and clock syncs). A type it does not know, or octets that do not add up, give none.
import { valueText } from './points'

export interface IecObject {
  ioa: number
  /** The value as the point table writes it; null for an element that carries none (a read). */
  value: string | null
  /** The quality or qualifier bits when any is set. */
  quality: number | null
  /** A command's select bit (select before execute). */
  select: boolean
  /** The time tag, or a clock sync's time, as local calendar text ("…IV" when marked invalid). */
  time: string | null
  /** A time whose fields are out of their ranges, as its octets in hex: the frame carried one all the same. */
  badTime: string | null
  /** A step position's transient bit: the equipment is between positions. */
  transient: boolean
}

// The element of a type id: its size in octets and how it reads from where it begins.
interface ElementRead {
  size: number
  read(o: number[], at: number): { value: string | null; quality?: number; select?: boolean; time?: Time; transient?: boolean }
}
type Time = { time: string | null; badTime: string | null }

const le16 = (o: number[], at: number) => o[at] | (o[at + 1] << 8)
const i16 = (o: number[], at: number) => (le16(o, at) << 16) >> 16
const le32 = (o: number[], at: number) => (o[at] | (o[at + 1] << 8) | (o[at + 2] << 16) | (o[at + 3] << 24)) >>> 0
const i32 = (o: number[], at: number) => le32(o, at) | 0
const f32 = (o: number[], at: number) => new DataView(Uint8Array.from(o.slice(at, at + 4)).buffer).getFloat32(0, true)

const TIME_SIZE = 7
const two = (n: number) => String(n).padStart(2, '0')

/** A seven-octet time (CP56Time2a) as 2026-12-18 10:20:25.123; null when a field is out of its range. */
function cp56Text(o: number[], at: number): string | null {
  const ms = le16(o, at)
  const minute = o[at + 2] & 0x3f
  const hour = o[at + 3] & 0x1f
  const day = o[at + 4] & 0x1f
  const month = o[at + 5] & 0x0f
  const year = 2000 + (o[at + 6] & 0x7f)
  if (ms > 59999 || minute > 59 || hour > 23 || day === 0 || month < 1 || month > 12) return null
  const sec = Math.floor(ms / 1000)
  const text = `${year}-${two(month)}-${two(day)} ${two(hour)}:${two(minute)}:${two(sec)}.${String(ms % 1000).padStart(3, '0')}`
  return o[at + 2] & 0x80 ? `${text} IV` : text
}

const hex = (o: number[], at: number, n: number) => o.slice(at, at + n).map((b) => b.toString(16).toUpperCase().padStart(2, '0')).join(' ')
const timeAt = (o: number[], at: number): Time => {
  const time = cp56Text(o, at)
  return { time, badTime: time === null ? hex(o, at, TIME_SIZE) : null }
}

const whole = (n: number) => String(n)
const quality = (o: number[], at: number, mask = 0xff) => o[at] & mask
const MONITOR: Record<number, ElementRead> = {
  1: { size: 1, read: (o, at) => ({ value: whole(o[at] & 1), quality: quality(o, at, 0xf0) }) },
  3: { size: 1, read: (o, at) => ({ value: whole(o[at] & 3), quality: quality(o, at, 0xf0) }) },
  5: { size: 2, read: (o, at) => ({ value: whole(((o[at] & 0x7f) << 25) >> 25), quality: quality(o, at + 1), transient: (o[at] & 0x80) !== 0 }) },
  7: { size: 5, read: (o, at) => ({ value: valueText('bitstring', le32(o, at)), quality: quality(o, at + 4) }) },
  9: { size: 3, read: (o, at) => ({ value: whole(i16(o, at)), quality: quality(o, at + 2) }) },
  11: { size: 3, read: (o, at) => ({ value: whole(i16(o, at)), quality: quality(o, at + 2) }) },
  13: { size: 5, read: (o, at) => ({ value: valueText('float', f32(o, at)), quality: quality(o, at + 4) }) },
  15: { size: 5, read: (o, at) => ({ value: whole(i32(o, at)), quality: quality(o, at + 4, 0xe0) }) },
  21: { size: 2, read: (o, at) => ({ value: whole(i16(o, at)) }) },
}
const command = (size: number, value: (o: number[], at: number) => string): ElementRead => ({
  size,
  read: (o, at) => ({ value: value(o, at), select: (o[at + size - 1] & 0x80) !== 0 }),
})
const COMMANDS: Record<number, ElementRead> = {
  45: command(1, (o, at) => whole(o[at] & 1)),
  46: command(1, (o, at) => whole(o[at] & 3)),
  47: command(1, (o, at) => whole(o[at] & 3)),
  48: command(3, (o, at) => whole(i16(o, at))),
  49: command(3, (o, at) => whole(i16(o, at))),
  50: command(5, (o, at) => valueText('float', f32(o, at))),
  51: { size: 4, read: (o, at) => ({ value: valueText('bitstring', le32(o, at)) }) },
}
const ELEMENTS: Record<number, ElementRead> = {
  ...MONITOR,
  ...COMMANDS,
  100: { size: 1, read: (o, at) => ({ value: whole(o[at]) }) },
  101: { size: 1, read: (o, at) => ({ value: whole(o[at]) }) },
  102: { size: 0, read: () => ({ value: null }) },
  103: { size: TIME_SIZE, read: (o, at) => ({ value: null, time: timeAt(o, at) }) },
}
// The time-tagged types: the element of the untagged one, then a time tag.
const TAGGED: Record<number, number> = { 30: 1, 31: 3, 32: 5, 33: 7, 34: 9, 35: 11, 36: 13, 37: 15, 58: 45, 59: 46, 60: 47, 61: 48, 62: 49, 63: 50, 64: 51 }

function elementOf(ti: number): { element: ElementRead; tagged: boolean } | null {
  if (ELEMENTS[ti]) return { element: ELEMENTS[ti], tagged: false }
  if (TAGGED[ti] !== undefined) return { element: ELEMENTS[TAGGED[ti]], tagged: true }
  return null
}

// Start octet, length, four control octets; then type id, qualifier, two octets of cause, two of common address.
const ASDU_AT = 6
const OBJECTS_AT = ASDU_AT + 6
const IOA_SIZE = 3

/**
 * The first `max` information objects of an I frame's octets and how many more it carries; null for
 * a frame that is not an I frame, a type id not read here, or octets that do not add up to the
 * objects the qualifier counts.
 */
export function decodeObjects(raw: readonly number[], max: number): { objects: IecObject[]; more: number } | null {
  const o = [...raw]
  if (o.length < OBJECTS_AT || o[0] !== 0x68 || (o[2] & 1) !== 0 || o[1] + 2 !== o.length) return null
  const known = elementOf(o[ASDU_AT])
  if (!known) return null
  const sq = (o[ASDU_AT + 1] & 0x80) !== 0
  const count = o[ASDU_AT + 1] & 0x7f
  const size = known.element.size + (known.tagged ? TIME_SIZE : 0)
  const body = o.length - OBJECTS_AT
  if (count === 0 || body !== (sq ? IOA_SIZE + count * size : count * (IOA_SIZE + size))) return null
  const ioaAt = (at: number) => o[at] | (o[at + 1] << 8) | (o[at + 2] << 16)
  const first = sq ? ioaAt(OBJECTS_AT) : 0
  const objects: IecObject[] = []
  for (let i = 0; i < Math.min(count, max); i++) {
    const at = sq ? OBJECTS_AT + IOA_SIZE + i * size : OBJECTS_AT + i * (IOA_SIZE + size)
    const elementAt = sq ? at : at + IOA_SIZE
    const read = known.element.read(o, elementAt)
    const { time, badTime } = known.tagged ? timeAt(o, elementAt + known.element.size) : (read.time ?? { time: null, badTime: null })
    objects.push({
      ioa: sq ? first + i : ioaAt(at), value: read.value, quality: read.quality ? read.quality : null, select: read.select ?? false,
      time, badTime, transient: read.transient ?? false,
    })
  }
  return { objects, more: count - objects.length }
}
