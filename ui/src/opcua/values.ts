// How a point value is shown, and how a typed text becomes the JSON value a write sends.
import { ExactInteger, wholeOfText } from '../lib/exactJson'
import type { OpcuaValue } from './types'

/** "—" when absent; "" for the null value; the one member's content for a tagged value. */
export function valueText(value: OpcuaValue): string {
  if (value === undefined) return '—'
  if (value === 'null') return ''
  // A configured initial value beyond 2^53, as the project holds it.
  if (value instanceof ExactInteger) return value.digits
  if (typeof value === 'object' && value !== null && !Array.isArray(value)) {
    const first = Object.entries(value)[0]
    if (!first) return ''
    const [tag, content] = first
    if (tag === 'bytes' && Array.isArray(content)) return content.map((b) => Number(b).toString(16).padStart(2, '0')).join(' ')
    if (tag === 'array' && Array.isArray(content)) return content.map((e) => valueText(e)).join(', ')
    // A client may write negative zero to a float point: it is not the zero the point started with.
    return Object.is(content, -0) ? '-0' : String(content)
  }
  return String(value)
}

/** The JSON value sent for a typed text; the core converts it to the point's type or refuses it. */
export function typedValue(text: string, dataType: string): boolean | number | string {
  if (dataType === 'boolean') return ['true', '1', 'on'].includes(text.toLowerCase())
  if (dataType === 'string') return text
  const n = Number(text)
  // A whole number a double cannot hold exactly goes as its digits: the core reads them exactly.
  if (dataType === 'int64' && wholeOfText(text) !== null && !Number.isSafeInteger(n)) return text.trim()
  return text.trim() !== '' && Number.isFinite(n) ? n : text
}
