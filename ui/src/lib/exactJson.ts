// Project text with its whole numbers kept exact. A 64-bit value, seed or bound may lie beyond
// 2^53, where a JavaScript number is not exact: read with JSON.parse and written back,
// 18446744073709551615 became 18446744073709552000, which the program refuses, so no change of any
// device could be stored, and 1311768467463790320 became 1311768467463790300, which it takes, so a
// stored value changed without a word.

// How many have been made: while none has, a project is written by JSON.stringify alone.
let made = 0

/** A whole number of the project text that a JavaScript number cannot hold exactly: its digits. */
export class ExactInteger {
  constructor(readonly digits: string) {
    made++
    // Frozen, so the page's reactive state keeps it as it is rather than wrapping it.
    Object.freeze(this)
  }

  /** A plain JSON.stringify (a store that sends its part as it is) gets the digits where the engine can write them raw, else the nearest number, as before. */
  toJSON(): unknown {
    const raw = (JSON as { rawJSON?: (text: string) => unknown }).rawJSON
    return raw ? raw(this.digits) : Number(this.digits)
  }
}

/** A member read as a number: a plain number, or the nearest number to an exact one; null for anything else. */
export function memberNumber(v: unknown): number | null {
  if (typeof v === 'number') return v
  return v instanceof ExactInteger ? Number(v.digits) : null
}

/**
 * A whole number as the project takes it: beyond 2^53 as its exact digits, since JSON.stringify
 * writes -2^63 as -9223372036854776000, which the program refuses as a floating-point number.
 */
export function projectWhole(n: number): number | ExactInteger {
  return Number.isInteger(n) && !Number.isSafeInteger(n) ? new ExactInteger(BigInt(n).toString()) : n
}

/** What a form field shows of a member: an exact number as its digits, anything else as it is. */
export function fieldShown(v: unknown): unknown {
  return v instanceof ExactInteger ? v.digits : v
}

/** A whole number as the project takes it, beyond 2^53 as its exact digits. */
export function exactWhole(b: bigint): number | ExactInteger {
  const n = Number(b)
  return Number.isSafeInteger(n) ? n : new ExactInteger(b.toString())
}

/** A text that is a whole number (a sign and blanks around it allowed) as that number exactly; null for anything else. */
export function wholeOfText(v: unknown): bigint | null {
  return typeof v === 'string' && /^\s*[+-]?\d+\s*$/.test(v) ? BigInt(v.trim()) : null
}

/**
 * A field's entry for a whole number from 0, taken exactly when it is one: an exact number, or the
 * digits of one (shown by `fieldShown` and left unchanged, or typed), beyond 2^53 as those digits.
 * Null for anything else, which the caller reads as a number.
 */
export function exactWholeEntry(raw: unknown): number | ExactInteger | null {
  if (raw instanceof ExactInteger) return raw
  const whole = wholeOfText(raw)
  return whole === null || whole < 0n ? null : exactWhole(whole)
}

/**
 * A number field's text as a form holds it: a whole number as its digits, since a JavaScript number
 * rounds one beyond 2^53 (18446744073709551614 typed became 18446744073709551616, which the program
 * refuses), anything else as v-model.number reads it.
 */
export function enteredNumber(text: string): number | string {
  if (wholeOfText(text) !== null) return text
  const n = parseFloat(text)
  return Number.isNaN(n) ? text : n
}

/** A copy of a value read from JSON, its exact numbers kept (they are frozen, so shared). */
export function exactCopy<T>(value: T): T {
  return parseExact<T>(stringifyExact(value))
}

// Stands in for the digits between parsing and reviving, and between the replacer and the final
// text; the random part keeps any text a user wrote from being taken for it.
const MARK = `\u0000exact:${Math.random().toString(36).slice(2)}:`
const MARKED = new RegExp(`"\\\\u0000${MARK.slice(1)}(-?\\d+)"`, 'g')
// A 16-digit run is the shortest that can exceed 2^53; a text without one is read by JSON.parse alone.
const LONG_DIGITS = /\d{16}/

/** Whether the octet can continue a JSON number: a digit, ".", "e", "E", "+" or "-". */
function inNumber(c: number): boolean {
  return (c >= 48 && c <= 57) || c === 46 || c === 101 || c === 69 || c === 43 || c === 45
}

/** Reads a JSON text as JSON.parse does, except that whole numbers beyond 2^53 become `ExactInteger`. */
export function parseExact<T>(text: string): T {
  if (!LONG_DIGITS.test(text)) return JSON.parse(text) as T
  let marked = ''
  let copied = 0
  for (let i = 0; i < text.length; ) {
    const c = text.charCodeAt(i)
    if (c === 34) {
      // A string, skipped whole with its escapes.
      i = text.indexOf('"', i + 1)
      while (i > 0 && backslashesBefore(text, i) % 2 === 1) i = text.indexOf('"', i + 1)
      if (i < 0) break
      i++
    } else if (c === 45 || (c >= 48 && c <= 57)) {
      let end = i + 1
      while (end < text.length && inNumber(text.charCodeAt(end))) end++
      if (end - i >= 16) {
        const token = text.slice(i, end)
        // Only a whole number JSON allows: one with a leading zero stays for JSON.parse to refuse.
        if (/^-?[1-9]\d*$/.test(token) && !Number.isSafeInteger(Number(token))) {
          marked += text.slice(copied, i) + JSON.stringify(MARK + token)
          copied = end
        }
      }
      i = end
    } else {
      i++
    }
  }
  if (copied === 0) return JSON.parse(text) as T
  marked += text.slice(copied)
  let parsed: unknown
  try {
    parsed = JSON.parse(marked)
  } catch (e) {
    // The marked text's positions are not the user's: the text's own refusal says where it is wrong.
    JSON.parse(text)
    throw e
  }
  // Revived by a walk of the parsed value: a reviver, called for every member, cost four times the parse.
  return revived(parsed) as T
}

/** The value with every stand-in replaced by its `ExactInteger`, in place. */
function revived(v: unknown): unknown {
  if (typeof v === 'string') return v.startsWith(MARK) ? new ExactInteger(v.slice(MARK.length)) : v
  if (typeof v !== 'object' || v === null) return v
  if (Array.isArray(v)) {
    for (let i = 0; i < v.length; i++) {
      const e = v[i]
      const r = revived(e)
      if (r !== e) v[i] = r
    }
  } else {
    const o = v as Record<string, unknown>
    for (const key in o) {
      const e = o[key]
      const r = revived(e)
      if (r !== e) o[key] = r
    }
  }
  return v
}

function backslashesBefore(text: string, at: number): number {
  let n = 0
  while (text.charCodeAt(at - 1 - n) === 92) n++
  return n
}

/** Writes a value as JSON.stringify does (with `space` as its third argument), with every `ExactInteger` as its digits. */
export function stringifyExact(value: unknown, space?: number): string {
  if (made === 0) return JSON.stringify(value, null, space)
  let found = false
  const text = JSON.stringify(value, function (this: Record<string, unknown>, key: string, v: unknown) {
    const held = this[key]
    if (!(held instanceof ExactInteger)) return v
    found = true
    return MARK + held.digits
  }, space)
  return found ? text.replace(MARKED, '$1') : text
}
