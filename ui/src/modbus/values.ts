// Register values of the Modbus data view: the twelve display formats, the grid cells and the
// parsing of a value the user writes. Pure functions, no store.

export type DisplayFormat =
  | 'bin' | 'hex' | 'uint' | 'dec' | 'float' | 'float_swap'
  | 'uint64' | 'uint64_swap' | 'int64' | 'int64_swap' | 'double' | 'double_swap'

export type Area = 'coils' | 'discrete_inputs' | 'holding_registers' | 'input_registers'
export type FunctionCode = 1 | 2 | 3 | 4

/** Menu order of the formats, with registers per value and the widest value text of the classic grid. */
export const FORMATS: readonly { format: DisplayFormat; registers: 1 | 2 | 4; width: number }[] = [
  { format: 'bin', registers: 1, width: 16 },
  { format: 'hex', registers: 1, width: 6 },
  { format: 'uint', registers: 1, width: 5 },
  { format: 'dec', registers: 1, width: 6 },
  { format: 'float', registers: 2, width: 10 },
  { format: 'float_swap', registers: 2, width: 10 },
  { format: 'uint64', registers: 4, width: 20 },
  { format: 'uint64_swap', registers: 4, width: 20 },
  { format: 'int64', registers: 4, width: 20 },
  { format: 'int64_swap', registers: 4, width: 20 },
  { format: 'double', registers: 4, width: 13 },
  { format: 'double_swap', registers: 4, width: 13 },
]

const FORMAT_INFO = new Map(FORMATS.map((f) => [f.format, f]))

export function isDisplayFormat(value: unknown): value is DisplayFormat {
  return typeof value === 'string' && FORMAT_INFO.has(value as DisplayFormat)
}

/** The functions of the data view: area name, display prefix digit, menu label, area title key. */
export const FUNCTIONS: readonly { code: FunctionCode; area: Area; prefix: number; label: string; titleKey: string }[] = [
  { code: 1, area: 'coils', prefix: 0, label: '0x01 Read Coils', titleKey: 'data.coil' },
  { code: 2, area: 'discrete_inputs', prefix: 1, label: '0x02 Read Discrete', titleKey: 'data.discrete' },
  { code: 3, area: 'holding_registers', prefix: 4, label: '0x03 Read Holding', titleKey: 'data.holding' },
  { code: 4, area: 'input_registers', prefix: 3, label: '0x04 Read Input', titleKey: 'data.input' },
]

export function functionInfo(code: number) {
  return FUNCTIONS.find((f) => f.code === code) ?? FUNCTIONS[2]
}

export function areaOf(code: number): Area {
  return functionInfo(code).area
}

export function codeOfArea(area: unknown): FunctionCode {
  return FUNCTIONS.find((f) => f.area === area)?.code ?? 3
}

export function isBitArea(area: Area): boolean {
  return area === 'coils' || area === 'discrete_inputs'
}

/** Registers one value takes: one bit for coils and discrete inputs, else by the format. */
export function registersPerValue(code: number, format: DisplayFormat): number {
  if (isBitArea(areaOf(code))) return 1
  return FORMAT_INFO.get(format)?.registers ?? 1
}

export function classicWidth(code: number, format: DisplayFormat): number {
  if (isBitArea(areaOf(code))) return 1
  return FORMAT_INFO.get(format)?.width ?? 6
}

/**
 * The grid's six-digit point number: the area digit, then address + 1 in five digits
 * (holding register 0 is 400001, coil 9 is 000010).
 */
export function pointNumber(code: number, address: number): string {
  return `${functionInfo(code).prefix}${String(address + 1).padStart(5, '0')}`
}

/** A cell's display address; a value of several registers adds " ~ " and its end (400001 ~ 2). */
export function displayAddress(code: number, address: number, registers: number): string {
  const first = pointNumber(code, address)
  return registers > 1 ? `${first} ~ ${address + registers}` : first
}

/** Key of a point's note: area name, colon, decimal address. */
export function pointKey(area: Area, address: number): string {
  return `${area}:${address}`
}

// ---- Reading ------------------------------------------------------------------------------

function wordsInOrder(words: readonly number[], format: DisplayFormat): number[] {
  return format.endsWith('_swap') ? [...words].reverse() : [...words]
}

function bytesOf(words: readonly number[]): DataView {
  const view = new DataView(new ArrayBuffer(words.length * 2))
  words.forEach((w, i) => view.setUint16(i * 2, w & 0xffff))
  return view
}

/** Shortest text of a value rounded to the given significant digits (plain from 1e-6 to below 1e21). */
export function floatText(value: number, digits: number): string {
  if (Number.isNaN(value)) return 'NaN'
  if (value === Infinity) return 'Infinity'
  if (value === -Infinity) return '-Infinity'
  // Negative zero is its own bit pattern (0x8000 0x0000): shown as 0, a write of the text shown back
  // would change it.
  if (Object.is(value, -0)) return '-0'
  const rounded = value.toPrecision(digits)
  const back = Number(rounded)
  // Number's own text is plain within [1e-6, 1e21) and exponent outside, as the grid wants.
  if (Number.isFinite(back)) return String(back)
  // The largest doubles round up past the largest double (to ±1.797693135e+308): shown as rounded,
  // not as the infinity a number would make of it.
  return rounded
}

/** The text of one value: the registers of the cell in address order (or one bit). */
export function valueText(code: number, format: DisplayFormat, raw: readonly number[]): string {
  if (isBitArea(areaOf(code))) return raw[0] ? '1' : '0'
  const words = wordsInOrder(raw, format)
  const v = bytesOf(words)
  switch (format) {
    case 'bin': return (words[0] & 0xffff).toString(2).padStart(16, '0')
    case 'hex': return '0x' + (words[0] & 0xffff).toString(16).toUpperCase().padStart(4, '0')
    case 'uint': return String(words[0] & 0xffff)
    case 'dec': return String(v.getInt16(0))
    case 'float': case 'float_swap': return floatText(v.getFloat32(0), 8)
    case 'double': case 'double_swap': return floatText(v.getFloat64(0), 10)
    case 'uint64': case 'uint64_swap': return v.getBigUint64(0).toString()
    case 'int64': case 'int64_swap': return v.getBigInt64(0).toString()
  }
}

export interface Cell {
  index: number
  address: number
  registers: number
  display: string
  text: string
  hasData: boolean
  first: number
  writable: boolean
}

/** The cells of a window: floor(count / registers per value); surplus registers are not shown. */
export function buildCells(
  code: number,
  start: number,
  count: number,
  format: DisplayFormat,
  values: readonly (number | boolean)[] | null,
): Cell[] {
  const n = registersPerValue(code, format)
  const total = Math.floor(Math.max(0, count) / n)
  const cells: Cell[] = []
  for (let i = 0; i < total; i++) {
    const address = start + i * n
    let raw: number[] | null = null
    if (values) {
      const slice = values.slice(i * n, i * n + n)
      if (slice.length === n && slice.every((x) => x !== undefined && x !== null)) raw = slice.map((x) => (x === true ? 1 : x === false ? 0 : Number(x)))
    }
    cells.push({
      index: i,
      address,
      registers: n,
      display: displayAddress(code, address, n),
      text: raw ? valueText(code, format, raw) : '',
      hasData: raw !== null,
      first: raw ? raw[0] : 0,
      writable: code === 1 || code === 3,
    })
  }
  return cells
}

// ---- Writing ------------------------------------------------------------------------------

function swapIfNeeded(words: number[], format: DisplayFormat): number[] {
  return format.endsWith('_swap') ? words.reverse() : words
}

function wholeBigInt(text: string): bigint | null {
  if (text === '') return 0n
  if (/^-?\d+$/.test(text)) return BigInt(text)
  if (/^0x[0-9a-f]+$/i.test(text) || /^0o[0-7]+$/i.test(text) || /^0b[01]+$/i.test(text)) return BigInt(text.toLowerCase())
  return null
}

function floatNumber(text: string): number | null {
  if (text === '') return 0
  let n: number
  if (/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(text)) n = Number(text)
  else if (/^0x[0-9a-f]+$/i.test(text) || /^0o[0-7]+$/i.test(text) || /^0b[01]+$/i.test(text)) n = Number(BigInt(text.toLowerCase()))
  else return null
  return Number.isFinite(n) ? n : null
}

const SIXTEEN_BIT: Partial<Record<DisplayFormat, { prefix: RegExp | null; digits: RegExp; radix: number }>> = {
  hex: { prefix: /^0x/i, digits: /^[+-]?[0-9a-f]+$/i, radix: 16 },
  bin: { prefix: /^0b/i, digits: /^[+-]?[01]+$/, radix: 2 },
  dec: { prefix: null, digits: /^[+-]?\d+$/, radix: 10 },
  uint: { prefix: null, digits: /^[+-]?\d+$/, radix: 10 },
}

/**
 * The whole number a 16-bit text reads as, before it is cut to a register; null refuses.
 * The text must be digits only (after an optional sign and prefix): a trailing stray character
 * refuses rather than writing whatever its leading digits happen to say.
 */
function sixteenBitNumber(format: DisplayFormat, text: string): bigint | null {
  const sixteen = SIXTEEN_BIT[format]
  if (!sixteen) return null
  const body = sixteen.prefix ? text.replace(sixteen.prefix, '') : text
  if (!sixteen.digits.test(body)) return null
  const digits = body.replace(/^[+-]/, '')
  const magnitude = BigInt(sixteen.radix === 10 ? digits : (sixteen.radix === 16 ? '0x' : '0b') + digits)
  return body.startsWith('-') ? -magnitude : magnitude
}

/** The registers a written value text gives in a format, first register first; null refuses. */
export function parseWrite(format: DisplayFormat, input: string): number[] | null {
  const text = input.trim()
  if (SIXTEEN_BIT[format]) {
    const n = sixteenBitNumber(format, text)
    return n === null ? null : [Number(BigInt.asUintN(16, n))]
  }
  const view = new DataView(new ArrayBuffer(8))
  switch (format) {
    case 'int64': case 'int64_swap': case 'uint64': case 'uint64_swap': {
      const n = wholeBigInt(text)
      if (n === null) return null
      if (n < 0n && format.startsWith('uint64')) return null
      view.setBigUint64(0, BigInt.asUintN(64, n))
      return swapIfNeeded([0, 1, 2, 3].map((i) => view.getUint16(i * 2)), format)
    }
    case 'float': case 'float_swap': {
      const n = floatNumber(text)
      if (n === null) return null
      view.setFloat32(0, n)
      if (!Number.isFinite(view.getFloat32(0))) return null
      return swapIfNeeded([view.getUint16(0), view.getUint16(2)], format)
    }
    case 'double': case 'double_swap': {
      const n = floatNumber(text)
      if (n === null) return null
      view.setFloat64(0, n)
      return swapIfNeeded([0, 1, 2, 3].map((i) => view.getUint16(i * 2)), format)
    }
  }
  return null
}

// ---- Ranges -------------------------------------------------------------------------------

// The whole numbers a register format holds; the float formats take any finite number.
const I64: readonly [bigint, bigint] = [-(2n ** 63n), 2n ** 63n - 1n]
const U64: readonly [bigint, bigint] = [0n, 2n ** 64n - 1n]
const INTEGER_RANGES: Partial<Record<DisplayFormat, readonly [bigint, bigint]>> = {
  dec: [-32768n, 32767n], uint: [0n, 65535n], hex: [0n, 65535n], bin: [0n, 65535n],
  int64: I64, int64_swap: I64, uint64: U64, uint64_swap: U64,
}

/**
 * The format's range when a value falls outside it, else null. Such a value is not refused:
 * a written one is cut to its low bits, so the fields say so rather than let 70000 become 4464
 * unnoticed.
 */
export function valueMisfit(format: DisplayFormat, n: number | bigint): readonly [bigint, bigint] | null {
  const range = INTEGER_RANGES[format]
  if (!range || (typeof n === 'number' && !Number.isFinite(n))) return null
  // Whole numbers compare exactly: 2^63 is past the int64 range though the range's end rounds to it.
  const out = typeof n === 'bigint' || Number.isInteger(n)
    ? BigInt(n) < range[0] || BigInt(n) > range[1]
    : n < Number(range[0]) || n > Number(range[1])
  return out ? range : null
}

/** The format's range when a text for the write dialog reads as a number it cannot hold, else null. */
export function writeMisfit(format: DisplayFormat, input: string): readonly [bigint, bigint] | null {
  const text = input.trim()
  let n: bigint | null = null
  if (SIXTEEN_BIT[format]) n = sixteenBitNumber(format, text)
  else if (INTEGER_RANGES[format]) n = wholeBigInt(text)
  return n === null ? null : valueMisfit(format, n)
}
