// The IEC 104 point model of the interface: kinds, their type ids and range hints, value
// curves with their parameters, value texts, and the one-line summary of an APDU.
import { exactCopy, exactWholeEntry, fieldShown, projectWhole, type ExactInteger } from '../lib/exactJson'
import { wholeFromZero } from '../lib/numbers'
import { causeNameEn, typeNameEn } from './names'

export type IecKind = 'single' | 'double' | 'step' | 'normalized' | 'scaled' | 'float' | 'bitstring' | 'counter'
export type SimKind = 'constant' | 'sine' | 'ramp' | 'pulse' | 'random' | 'randomWalk'

export interface IecSimulation {
  kind: SimKind
  // A period or seed beyond 2^53 is held as its digits.
  [param: string]: number | string | ExactInteger
}

export interface IecPoint {
  ioa: number
  kind: IecKind
  value: number
  writable: boolean
  simulation?: IecSimulation
}

export interface IecStation {
  id: string
  name: string
  port: number
  commonAddr: number
  points: IecPoint[]
}

export interface IecProject {
  formatVersion: number
  name?: string
  tickIntervalMs?: number
  devices: IecStation[]
}

/** A live point row as `iec_points` and `iec_set_value` answer it. */
export interface IecPointRow {
  ioa: number
  kind: IecKind
  ti: number
  value: number | null
  writable: boolean
  simulate: boolean
  quality: number
}

export const KINDS: readonly { kind: IecKind; label: string; range: string; ti: number }[] = [
  { kind: 'single', label: 'iec.kindSingle', range: 'iec.rangeSingle', ti: 1 },
  { kind: 'double', label: 'iec.kindDouble', range: 'iec.rangeDouble', ti: 3 },
  { kind: 'step', label: 'iec.kindStep', range: 'iec.rangeStep', ti: 5 },
  { kind: 'normalized', label: 'iec.kindNormalized', range: 'iec.rangeI16', ti: 9 },
  { kind: 'scaled', label: 'iec.kindScaled', range: 'iec.rangeI16', ti: 11 },
  { kind: 'float', label: 'iec.kindFloat', range: 'iec.rangeFloat', ti: 13 },
  { kind: 'bitstring', label: 'iec.kindBitstring', range: 'iec.rangeU32', ti: 7 },
  { kind: 'counter', label: 'iec.kindCounter', range: 'iec.rangeI32', ti: 15 },
]

export function kindInfo(kind: string) {
  return KINDS.find((k) => k.kind === kind) ?? KINDS[0]
}

/**
 * The kind a live value is shown as: the one its type id names (the time-tagged ids too). A master's
 * command may turn a point into another kind, a float set-point on a single point making it a
 * float, and the station then holds 0.25 where the configured kind would show 0.
 */
export function liveKind(kind: string, ti: number | undefined): string {
  if (ti === undefined) return kind
  const base = ti >= 30 && ti <= 37 ? [1, 3, 5, 7, 9, 11, 13, 15][ti - 30] : ti
  return KINDS.find((k) => k.ti === base)?.kind ?? kind
}

/** The curves in list order: label key, parameters with their label keys, new-kind defaults and fallbacks. */
export const SIM_KINDS: readonly { kind: SimKind; label: string; params: readonly { name: string; label: string }[]; defaults: number[]; fallback: number[] }[] = [
  { kind: 'constant', label: 'dev.simConstant', params: [{ name: 'value', label: 'iec.pValue' }], defaults: [0], fallback: [0] },
  {
    kind: 'sine', label: 'dev.simSine',
    params: [{ name: 'periodMs', label: 'iec.pPeriod' }, { name: 'amplitude', label: 'iec.pAmplitude' }, { name: 'offset', label: 'iec.pOffset' }],
    defaults: [4000, 10, 0], fallback: [4000, 1, 0],
  },
  {
    kind: 'ramp', label: 'iec.simRamp',
    params: [{ name: 'min', label: 'iec.pMin' }, { name: 'max', label: 'iec.pMax' }, { name: 'step', label: 'iec.pStep' }, { name: 'periodMs', label: 'iec.pPeriod' }],
    defaults: [0, 1000, 10, 10000], fallback: [0, 100, 1, 10000],
  },
  {
    kind: 'pulse', label: 'dev.simPulse',
    params: [{ name: 'on', label: 'iec.pOn' }, { name: 'off', label: 'iec.pOff' }, { name: 'periodMs', label: 'iec.pPeriod' }, { name: 'duty', label: 'iec.pDuty' }],
    defaults: [1, 0, 2000, 0.5], fallback: [1, 0, 2000, 0.5],
  },
  {
    kind: 'random', label: 'iec.simRandom',
    params: [{ name: 'seed', label: 'iec.pSeed' }, { name: 'min', label: 'iec.pMin' }, { name: 'max', label: 'iec.pMax' }],
    defaults: [7, 0, 100], fallback: [1, 0, 100],
  },
  {
    kind: 'randomWalk', label: 'iec.simRandomWalk',
    params: [{ name: 'seed', label: 'iec.pSeed' }, { name: 'min', label: 'iec.pMin' }, { name: 'max', label: 'iec.pMax' }, { name: 'maxStep', label: 'iec.pMaxStep' }],
    defaults: [7, 0, 100, 1], fallback: [1, 0, 100, 1],
  },
]

export function simInfo(kind: string | undefined) {
  return SIM_KINDS.find((s) => s.kind === kind)
}

// The parameters the station's project holds as whole numbers from 0.
const WHOLE_PARAMS = new Set(['periodMs', 'seed'])

/** The parameter list of a curve, in the order the editor shows them: a whole number beyond 2^53 as its digits. */
export function simParams(sim: IecSimulation | undefined): (number | string)[] {
  const info = simInfo(sim?.kind)
  if (!info || !sim) return []
  return info.params.map((p, i) => {
    const v = fieldShown(sim[p.name])
    return typeof v === 'number' || (WHOLE_PARAMS.has(p.name) && typeof v === 'string') ? v : info.defaults[i]
  })
}

/**
 * A curve from its kind and the parameter fields; a field that is not a finite number takes its
 * fallback, a period or seed is rounded to a whole number from 0, its digits kept when it is given
 * as digits (a number a double cannot hold left unchanged).
 */
export function buildSimulation(kind: string, fields: readonly unknown[]): IecSimulation | undefined {
  const info = simInfo(kind)
  if (!info) return undefined
  const sim: IecSimulation = { kind: info.kind }
  info.params.forEach((p, i) => {
    const raw = fields[i]
    const n = typeof raw === 'string' ? (raw.trim() === '' ? NaN : Number(raw)) : Number(raw)
    const value = raw !== null && raw !== undefined && Number.isFinite(n) ? n : info.fallback[i]
    sim[p.name] = WHOLE_PARAMS.has(p.name) ? exactWholeEntry(raw) ?? projectWhole(wholeFromZero(value)) : value
  })
  return sim
}

export const MAX_IOA = 16777215

/**
 * The address the add form proposes after `added`: the first free one above it, else the lowest free
 * one from 1 (0 marks an address that does not matter), never one past MAX_IOA; null when none is free.
 */
export function nextFreeIoa(used: readonly number[], added: number): number | null {
  const taken = new Set(used)
  for (let ioa = added + 1; ioa <= MAX_IOA; ioa++) if (!taken.has(ioa)) return ioa
  for (let ioa = 1; ioa <= Math.min(added, MAX_IOA); ioa++) if (!taken.has(ioa)) return ioa
  return null
}

/** A text key with the text keys of the values it names. */
export interface Refusal {
  key: string
  args?: Record<string, string>
}

const F32_MAX = 3.4028234663852886e38
const whole = (v: number, lo: number, hi: number) => Number.isInteger(v) && v >= lo && v <= hi

/** Whether the station takes this value for a point of the kind (its wire type's range). */
export function valueFits(kind: IecKind, v: number): boolean {
  switch (kind) {
    case 'single': return v === 0 || v === 1
    case 'double': return v === 1 || v === 2
    case 'step': return whole(v, -64, 63)
    case 'normalized': case 'scaled': return whole(v, -32768, 32767)
    case 'float': return Math.abs(v) <= F32_MAX
    case 'bitstring': return whole(v, 0, 4294967295)
    case 'counter': return whole(v, -2147483648, 2147483647)
  }
}

/**
 * Why the program will refuse the point as Apply or Add builds it from these fields, else null. The
 * list is only checked when it is saved, and the refusal then names one point in the program's words
 * while the others wait, so the edit bar says so at the fields first.
 */
export function pointRefusal(kind: IecKind, value: unknown, simKind = 'none', params: readonly unknown[] = []): Refusal | null {
  if (!valueFits(kind, numberOr(value, 0))) {
    const info = kindInfo(kind)
    return { key: 'iec.valueRefused', args: { kind: info.label, range: info.range } }
  }
  const sim = buildSimulation(simKind, params)
  if (!sim) return null
  const n = (name: string) => sim[name] as number
  const minBelowMax = n('min') < n('max')
  switch (sim.kind) {
    case 'ramp':
      if (!minBelowMax) return { key: 'iec.simMinNotBelowMax' }
      if (!(n('step') > 0 && n('step') <= n('max') - n('min'))) return { key: 'iec.simRampStep' }
      break
    case 'random': case 'randomWalk':
      if (!minBelowMax) return { key: 'iec.simMinNotBelowMax' }
      if (sim.kind === 'randomWalk' && !(n('maxStep') > 0)) return { key: 'iec.simMaxStepPositive' }
      break
    case 'pulse':
      if (!(n('duty') >= 0 && n('duty') <= 1)) return { key: 'dev.simDutyRange' }
      break
  }
  if (['sine', 'ramp', 'pulse'].includes(sim.kind) && n('periodMs') === 0) return { key: 'dev.simPeriodZero' }
  return null
}

/** A typed number limited to lo..hi; `fallback` when it is not a number. */
export function clampNumber(raw: unknown, lo: number, hi: number, fallback = lo): number {
  const n = typeof raw === 'string' ? (raw.trim() === '' ? NaN : Number(raw)) : Number(raw)
  if (raw === null || raw === undefined || !Number.isFinite(n)) return fallback
  return Math.min(hi, Math.max(lo, Math.trunc(n)))
}

export function numberOr(raw: unknown, fallback: number): number {
  const n = typeof raw === 'string' ? (raw.trim() === '' ? NaN : Number(raw)) : Number(raw)
  return raw !== null && raw !== undefined && Number.isFinite(n) ? n : fallback
}

/** How a value of a kind is shown: bitstrings in hexadecimal, floats with up to three decimals, others whole. */
export function valueText(kind: string, value: number): string {
  if (kind === 'bitstring') return '0x' + (Math.round(value) >>> 0).toString(16).toUpperCase()
  if (kind === 'float') {
    // From 1e21 up toFixed answers the exponent form, whose last zeros are the exponent's own.
    const t = value.toFixed(3)
    return t.includes('.') && !t.includes('e') ? t.replace(/0+$/, '').replace(/\.$/, '') : t
  }
  return String(Math.round(value))
}

export const DEFAULT_POINTS: readonly IecPoint[] = [
  { ioa: 1, kind: 'double', value: 2, writable: true },
  { ioa: 2, kind: 'single', value: 0, writable: false },
  { ioa: 16, kind: 'float', value: 60, writable: false, simulation: { kind: 'sine', periodMs: 8000, amplitude: 25, offset: 60 } },
]

// ---- the traffic ----

export interface IecAsduSummary {
  typeId: number
  typeName: string
  cause: number
  causeName: string
  negative: boolean
  test: boolean
  sq: boolean
  commonAddr: number
  objects: number
  firstIoa?: number
  decoded: boolean
}

export interface IecFrameSummary {
  format: string
  sendSeq?: number
  recvSeq?: number
  uCommand?: string
  asdu?: IecAsduSummary
  error?: string
}

/** "brask:iec:frame" payload. */
export interface IecFrameEvent {
  deviceId: string
  direction: 'rx' | 'tx'
  raw: number[]
  summary: IecFrameSummary
  error?: string
  tsMs?: number
}

export interface IecFrame extends IecFrameEvent {
  id: number
  ts: number
}

export function firstWord(text: string | undefined): string {
  if (!text) return ''
  const at = text.indexOf(' ')
  return at >= 0 ? text.slice(0, at) : text
}

/** The one-line summary of an APDU, as the list and the search read it; `nameOf` names its type. */
export function frameLine(s: IecFrameSummary, nameOf: (a: IecAsduSummary) => string = (a) => a.typeName): string {
  if (s.format === 'U') return s.uCommand ?? 'U'
  if (s.format === 'S') return `S · NR ${s.recvSeq ?? 0}`
  if (s.format === 'BAD') return 'BAD'
  let line = `I · NS ${s.sendSeq ?? 0} NR ${s.recvSeq ?? 0}`
  if (s.asdu) {
    const a = s.asdu
    line += ` · TI${a.typeId} ${firstWord(nameOf(a))} COT${a.cause}`
    if (a.negative) line += ' \u2212'
    if (a.firstIoa !== undefined) line += ` @${a.firstIoa}`
  }
  return line
}

/** Whether a frame counts as an error: a link error, a decode error or a negative confirmation. */
export function isErrorFrame(f: IecFrameEvent): boolean {
  return Boolean(f.error || f.summary?.error || f.summary?.asdu?.negative)
}

// ---- the station dialog ----

export interface StationForm {
  name: string
  port: unknown
  commonAddr: unknown
}

/** The station a dialog saves: name trimmed (or the default), port 0..65535, common address 1..65534. */
export function stationFromForm(form: StationForm, id: string, defaultName: string, points: readonly IecPoint[]): IecStation {
  const name = form.name.trim() || defaultName
  const port = clampNumber(form.port, 0, 65535, 0)
  const ca = clampNumber(form.commonAddr, 0, 65534, 1)
  return { id, name, port, commonAddr: ca === 0 ? 1 : ca, points: exactCopy(points as IecPoint[]) }
}

/** The frames passing the direction filter and the search (device, summary line, names, hex). */
export function filterIecFrames<F extends IecFrameEvent>(frames: readonly F[], direction: string, search: string): readonly F[] {
  const q = search.trim().toLowerCase()
  if (direction === 'all' && !q) return frames
  return frames.filter((f) => {
    if (direction !== 'all' && f.direction !== direction) return false
    if (!q) return true
    const s = f.summary ?? { format: 'BAD' }
    const hex = (f.raw ?? []).map((b) => b.toString(16).toUpperCase().padStart(2, '0')).join(' ')
    // The names of both interfaces: a search finds a frame by the name either shows.
    const a = s.asdu
    const names = a ? [a.typeName, a.causeName, typeNameEn(a.typeId), causeNameEn(a.cause)] : []
    const text = [f.deviceId, frameLine(s), ...names, s.uCommand ?? '', hex].join(' ')
    return text.toLowerCase().includes(q)
  })
}
