// The point simulation dialog: its fields, loading a point's stored simulation and the
// simulation entry it saves.
import { wholeFromZero } from '../lib/numbers'
import { exactWhole, ExactInteger, memberNumber, projectWhole, wholeOfText } from '../lib/exactJson'
import type { Area, DisplayFormat } from './values'
import { isBitArea, valueMisfit } from './values'

export type SimKind = 'none' | 'constant' | 'sine' | 'ramp' | 'random' | 'pulse' | 'random_walk'
export const SIM_KINDS: readonly { kind: SimKind; key: string }[] = [
  { kind: 'none', key: 'dev.simNone' },
  { kind: 'constant', key: 'dev.simConstant' },
  { kind: 'sine', key: 'dev.simSine' },
  { kind: 'ramp', key: 'dev.simRamp' },
  { kind: 'random', key: 'dev.simRandom' },
  { kind: 'pulse', key: 'dev.simPulse' },
  { kind: 'random_walk', key: 'dev.simRandomWalk' },
]

/**
 * A number field: a number, or its text. A whole number is kept as the text typed, or as the digits
 * a stored one beyond 2^53 has, since a JavaScript number would round it (18446744073709551615 shown
 * as 18446744073709552000, and saved as a number the program refuses).
 */
export type FieldNumber = number | string

export interface SimFields {
  kind: SimKind
  value: FieldNumber
  bit: boolean
  periodMs: FieldNumber
  amplitude: FieldNumber
  offset: FieldNumber
  min: FieldNumber
  max: FieldNumber
  step: FieldNumber
  seed: FieldNumber
  duty: FieldNumber
  on: FieldNumber
  off: FieldNumber
  onBit: boolean
  offBit: boolean
  maxStep: FieldNumber
}

export interface PointSimulation {
  area: Area
  address: number
  format?: string
  sim: Record<string, unknown>
}

export function defaultSimFields(): SimFields {
  return {
    kind: 'none', value: 0, bit: false, periodMs: 1000, amplitude: 1, offset: 0, min: 0, max: 100, step: 1,
    seed: 1, duty: 0.5, on: 1, off: 0, onBit: true, offBit: false, maxStep: 1,
  }
}

const TYPED_MEMBERS = ['U16', 'I16', 'F32', 'F64', 'I64', 'U64', 'I32', 'U32']

function typedNumber(v: unknown): FieldNumber | null {
  if (typeof v !== 'object' || v === null) return null
  for (const key of TYPED_MEMBERS) {
    const n = fieldOf((v as Record<string, unknown>)[key])
    if (n !== null) return n
  }
  return null
}

/** A stored member as a field holds it: a number, or an exact one's digits; null for anything else. */
function fieldOf(v: unknown): FieldNumber | null {
  return v instanceof ExactInteger ? v.digits : memberNumber(v)
}

function typedBool(v: unknown): boolean | null {
  if (typeof v !== 'object' || v === null) return null
  const b = (v as Record<string, unknown>).Bool
  return typeof b === 'boolean' ? b : null
}

function sameAddress(a: unknown, b: number): boolean {
  return typeof a === 'number' && a === b
}

export function findSimulation(simulations: readonly unknown[] | undefined, area: Area, address: number): PointSimulation | undefined {
  return (simulations ?? []).find(
    (s) => typeof s === 'object' && s !== null && (s as PointSimulation).area === area && sameAddress((s as PointSimulation).address, address),
  ) as PointSimulation | undefined
}

/** The dialog's fields for a point: defaults, then the stored simulation when there is one. */
export function loadSimFields(entry: PointSimulation | undefined): SimFields {
  const f = defaultSimFields()
  if (!entry || typeof entry.sim !== 'object' || entry.sim === null) return f
  const s = entry.sim
  const num = (key: string, into: keyof SimFields) => {
    const n = fieldOf(s[key])
    if (n !== null) (f as unknown as Record<string, unknown>)[into] = n
  }
  const kind = s.kind as SimKind
  if (!SIM_KINDS.some((k) => k.kind === kind)) return f
  f.kind = kind
  num('period_ms', 'periodMs'); num('amplitude', 'amplitude'); num('offset', 'offset')
  num('min', 'min'); num('max', 'max'); num('step', 'step'); num('seed', 'seed')
  num('duty', 'duty'); num('max_step', 'maxStep')
  if (kind === 'constant') {
    f.value = typedNumber(s.value) ?? f.value
    f.bit = typedBool(s.value) ?? f.bit
  }
  if (kind === 'pulse') {
    f.on = typedNumber(s.on) ?? f.on
    f.off = typedNumber(s.off) ?? f.off
    f.onBit = typedBool(s.on) ?? f.onBit
    f.offBit = typedBool(s.off) ?? f.offBit
  }
  return f
}

/** A register value typed by the view's format. */
export function typedValue(format: DisplayFormat, value: number | bigint): Record<string, number | ExactInteger> {
  const n = Number(value)
  const whole64 = () => (typeof value === 'bigint' ? exactWhole(value) : projectWhole(Math.trunc(n)))
  switch (format) {
    case 'dec': return { I16: Math.trunc(n) }
    case 'float': case 'float_swap': return { F32: n }
    case 'double': case 'double_swap': return { F64: n }
    case 'int64': case 'int64_swap': return { I64: whole64() }
    case 'uint64': case 'uint64_swap': return { U64: whole64() }
    default: return { U16: Math.trunc(n) & 0xffff }
  }
}

const FORMAT_NAMES: Record<DisplayFormat, string> = {
  dec: 'signed', uint: 'unsigned', hex: 'hex', bin: 'binary',
  float: 'float', float_swap: 'float_swap', double: 'double', double_swap: 'double_swap',
  int64: 'int64', int64_swap: 'int64_swap', uint64: 'uint64', uint64_swap: 'uint64_swap',
}

type NumberField = { [K in keyof SimFields]: SimFields[K] extends FieldNumber ? (K extends 'kind' ? never : K) : never }[keyof SimFields]

/**
 * A number field as the entry takes it: a field left empty (the number input then holds "") or not
 * a number takes its default, as the dialog opens with; taken as 0, an emptied Max made a ramp from
 * 0 to 0.
 */
function numberOf(f: SimFields, field: NumberField): number {
  const v = f[field]
  const n = typeof v === 'string' && v.trim() !== '' ? Number(v) : v
  return typeof n === 'number' && Number.isFinite(n) ? n : (defaultSimFields()[field] as number)
}

const FLOAT_FORMATS: readonly DisplayFormat[] = ['float', 'float_swap', 'double', 'double_swap']
const isFloatFormat = (format: DisplayFormat) => FLOAT_FORMATS.includes(format)

/**
 * Whether a sine saved from this view lands where the view cannot show it: a sine is saved as a
 * float, a 32-bit one over this register and the next unless the view already reads a float or a
 * double, and a view in whole numbers then shows two meaningless halves.
 */
export function sineAsFloat(area: Area, format: DisplayFormat, f: SimFields): boolean {
  return f.kind === 'sine' && !isBitArea(area) && !isFloatFormat(format)
}

/** The simulation entry saved for the point, or null for the kind "none". */
export function buildSimulation(area: Area, address: number, format: DisplayFormat, f: SimFields): PointSimulation | null {
  const bits = isBitArea(area)
  const n = (field: NumberField) => numberOf(f, field)
  const whole = (field: NumberField) => {
    const digits = wholeOfText(f[field])
    return digits === null ? projectWhole(n(field)) : exactWhole(digits)
  }
  const typed = (field: NumberField, b: boolean) => (bits ? { Bool: b } : typedValue(format, wholeOfText(f[field]) ?? n(field)))
  const period = wholeFromZero(n('periodMs'))
  const seedDigits = wholeOfText(f.seed)
  const seed = seedDigits !== null && seedDigits >= 0n ? exactWhole(seedDigits) : projectWhole(wholeFromZero(n('seed')))
  let sim: Record<string, unknown>
  switch (f.kind) {
    case 'none': return null
    case 'constant': sim = { kind: 'constant', value: typed('value', f.bit) }; break
    case 'sine': sim = { kind: 'sine', period_ms: period, amplitude: n('amplitude'), offset: n('offset') }; break
    case 'ramp': sim = { kind: 'ramp', min: whole('min'), max: whole('max'), step: whole('step'), period_ms: period }; break
    case 'random': sim = { kind: 'random', seed, min: whole('min'), max: whole('max') }; break
    case 'pulse': sim = { kind: 'pulse', on: typed('on', f.onBit), off: typed('off', f.offBit), period_ms: period, duty: n('duty') }; break
    // The random walk's step is a whole number too (of either sign).
    case 'random_walk': sim = { kind: 'random_walk', seed, min: whole('min'), max: whole('max'), max_step: projectWhole(Math.round(n('maxStep'))) }; break
  }
  if (bits) return { area, address, sim }
  const simFormat = f.kind === 'sine' ? (isFloatFormat(format) ? format : 'float') : FORMAT_NAMES[format]
  return { area, address, format: simFormat, sim }
}

/**
 * The format's range when the whole numbers a ramp, random or random walk draws from its Min to Max
 * can fall outside it, else null. The project takes such a range, and the device then leaves the
 * register unwritten at every tick whose number does not fit, so the dialog says so at the fields.
 */
export function rangeMisfit(area: Area, format: DisplayFormat, f: SimFields): readonly [bigint, bigint] | null {
  if (isBitArea(area) || !['ramp', 'random', 'random_walk'].includes(f.kind)) return null
  const bound = (field: NumberField) => valueMisfit(format, wholeOfText(f[field]) ?? numberOf(f, field))
  return bound('min') ?? bound('max')
}

/** The format's range when the constant's value or the pulse's ON or OFF, as saved, is outside it, else null. */
export function typedMisfit(area: Area, format: DisplayFormat, f: SimFields): readonly [bigint, bigint] | null {
  if (isBitArea(area)) return null
  const fields: NumberField[] = f.kind === 'constant' ? ['value'] : f.kind === 'pulse' ? ['on', 'off'] : []
  for (const field of fields) {
    const range = valueMisfit(format, wholeOfText(f[field]) ?? Math.trunc(numberOf(f, field)))
    if (range) return range
  }
  return null
}

/**
 * The text key of the check the program refuses a saved entry by, in the order it checks them, else
 * null. The dialog closes on Save and the refusal comes back as a message, the typed fields gone, so
 * the dialog says so at the fields first.
 */
export function simRefusal(entry: PointSimulation | null): string | null {
  const sim = entry?.sim
  if (!sim) return null
  const kind = sim.kind as SimKind
  const n = (key: string) => memberNumber(sim[key]) ?? NaN
  // Compared exactly where both are whole: 9223372036854775807 and its neighbours are one number to JavaScript.
  const exact = (key: string): bigint | null => {
    const v = sim[key]
    return v instanceof ExactInteger ? BigInt(v.digits) : Number.isInteger(v) ? BigInt(v as number) : null
  }
  const above = (a: string, b: string) => {
    const [x, y] = [exact(a), exact(b)]
    return x !== null && y !== null ? x > y : n(a) > n(b)
  }
  if ((kind === 'sine' || kind === 'ramp' || kind === 'pulse') && n('period_ms') === 0) return 'dev.simPeriodZero'
  if ((kind === 'ramp' || kind === 'random' || kind === 'random_walk') && above('min', 'max')) return 'dev.simMinAboveMax'
  if (kind === 'ramp' && n('step') < 1) return 'dev.simStepBelowOne'
  if (kind === 'pulse' && !(n('duty') >= 0 && n('duty') <= 1)) return 'dev.simDutyRange'
  if (kind === 'random_walk' && n('max_step') < 1) return 'dev.simMaxStepBelowOne'
  // The project holds these as signed 64-bit integers: a fraction or a larger number is refused as
  // unreadable, before any rule of the curve is looked at.
  const whole = kind === 'ramp' ? ['min', 'max', 'step'] : kind === 'random' || kind === 'random_walk' ? ['min', 'max'] : []
  if (whole.some((key) => !isInt64(exact(key)))) return 'dev.simWholeNumbers'
  return null
}

// Whole numbers beyond 2^53 are saved as their digits, -2^63 and 2^63 - 1 among them.
const INT64_END = 2n ** 63n
const isInt64 = (v: bigint | null) => v !== null && v >= -INT64_END && v < INT64_END

/** Registers a simulation of each project format writes; the others (and bits) take one. */
const SIM_REGISTERS: Record<string, number> = {
  long: 2, long_swap: 2, unsigned_long: 2, unsigned_long_swap: 2, float: 2, float_swap: 2,
  double: 4, double_swap: 4, int64: 4, int64_swap: 4, uint64: 4, uint64_swap: 4,
}

/**
 * The addresses of the area that the device's simulations write at every tick: a float or wider
 * value covers the registers after its own too, which a master's write does not keep either.
 */
export function simulatedAddresses(simulations: readonly unknown[] | undefined, area: Area): Set<number> {
  const out = new Set<number>()
  for (const [from, width] of simulatedRanges(simulations, area)) {
    for (let i = 0; i < width && from + i <= 0xffff; i++) out.add(from + i)
  }
  return out
}

/** The address of another point whose simulation writes this register as part of its value, else null. */
export function coveringSimulation(simulations: readonly unknown[] | undefined, area: Area, address: number): number | null {
  for (const [from, width] of simulatedRanges(simulations, area)) if (from < address && address < from + width) return from
  return null
}

/** Each simulation of the area as its first address and the registers (or bits) it writes. */
function simulatedRanges(simulations: readonly unknown[] | undefined, area: Area): [number, number][] {
  const out: [number, number][] = []
  for (const s of simulations ?? []) {
    if (typeof s !== 'object' || s === null) continue
    const entry = s as PointSimulation
    if (entry.area !== area || typeof entry.address !== 'number') continue
    out.push([entry.address, isBitArea(area) ? 1 : (SIM_REGISTERS[entry.format ?? ''] ?? 1)])
  }
  return out
}

/** The device's simulations with the point's entry replaced (or removed for "none"), the new one last. */
export function replaceSimulation(simulations: readonly unknown[] | undefined, area: Area, address: number, entry: PointSimulation | null): unknown[] {
  const rest = (simulations ?? []).filter(
    (s) => !(typeof s === 'object' && s !== null && (s as PointSimulation).area === area && sameAddress((s as PointSimulation).address, address)),
  )
  return entry ? [...rest, entry] : rest
}
