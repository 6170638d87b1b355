// The pure parts of the data items view: how an item's format is described and sized, how
// identifiers are normalised and proposed, what an inline entry writes, and what the editor stores.
import { enteredNumber, exactWholeEntry, fieldShown, projectWhole } from '../lib/exactJson'
import { wholeFromZero } from '../lib/numbers'
import type { DltFormat, DltItem } from './types'

export type DltVersion = '1997' | '2007'
export type SimKind = 'none' | 'constant' | 'sine' | 'ramp' | 'random' | 'random_walk' | 'pulse'

/** The simulation kinds in the editor's order, with their text keys. */
export const SIM_KINDS: readonly { kind: SimKind; key: string }[] = [
  { kind: 'none', key: 'dlt.simNone' },
  { kind: 'constant', key: 'dev.simConstant' },
  { kind: 'sine', key: 'dev.simSine' },
  { kind: 'ramp', key: 'dev.simRamp' },
  { kind: 'random', key: 'dev.simRandom' },
  { kind: 'random_walk', key: 'dev.simRandomWalk' },
  { kind: 'pulse', key: 'dev.simPulse' },
]

/** The members each simulation kind edits, with their labels and the entry's range. */
export const SIM_FIELDS: Record<SimKind, readonly { key: string; label: string; min?: number; max?: number; step?: number }[]> = {
  none: [],
  constant: [{ key: 'value', label: 'dev.value' }],
  sine: [{ key: 'amplitude', label: 'dev.amplitude' }, { key: 'offset', label: 'dev.offset' }, { key: 'period_ms', label: 'dev.periodMs', min: 1 }],
  ramp: [{ key: 'min', label: 'dev.min' }, { key: 'max', label: 'dev.max' }, { key: 'step', label: 'dev.step' }, { key: 'period_ms', label: 'dev.periodMs', min: 1 }],
  pulse: [{ key: 'on', label: 'dev.on' }, { key: 'off', label: 'dev.off' }, { key: 'duty', label: 'dev.duty', min: 0, max: 1, step: 0.05 }, { key: 'period_ms', label: 'dev.periodMs', min: 1 }],
  random: [{ key: 'min', label: 'dev.min' }, { key: 'max', label: 'dev.max' }, { key: 'seed', label: 'dev.seed', min: 0 }],
  random_walk: [{ key: 'min', label: 'dev.min' }, { key: 'max', label: 'dev.max' }, { key: 'max_step', label: 'dev.maxStep' }, { key: 'seed', label: 'dev.seed', min: 0 }],
}

/** Hex digits of an identifier: 6 for 1997, 8 for 2007. */
export function diDigits(version: string): number {
  return version === '1997' ? 6 : 8
}

/** The normal form of an identifier: trimmed, upper case. */
export function normalDi(di: string): string {
  return di.trim().toUpperCase()
}

export function formatText(f: DltFormat): string {
  if (f.kind === 'bcd') return `BCD ${f.int_digits}.${f.frac_digits}${f.signed ? '±' : ''}`
  if (f.kind === 'bin') return `BIN ${f.bytes}B.${f.frac_digits}${f.signed ? '±' : ''}`
  return 'Float'
}

export function formatOctets(f: DltFormat): number {
  if (f.kind === 'bcd') return Math.ceil((f.int_digits + f.frac_digits) / 2)
  if (f.kind === 'bin') return f.bytes
  return 4
}

export function formatDecimals(f: DltFormat): number {
  return f.kind === 'float' ? 3 : Math.max(0, Math.min(20, Math.trunc(f.frac_digits) || 0))
}

export function valueText(value: number, f: DltFormat): string {
  return value.toFixed(formatDecimals(f))
}

/** The identifier as the meter's version writes it (see `proposeDi`). */
export function versionForm(di: string, version: string): string {
  const n = diDigits(version)
  const t = di.replace(/[\s,]/g, '').toUpperCase()
  if (t.length <= n) return t.padStart(n, '0')
  return version === '1997' ? t.slice(0, n) : t.slice(t.length - n)
}

// Phase A voltage, phase A current, total active power, forward active energy, grid frequency
// and reverse active energy.
const PROPOSED_DIS = ['02010100', '02020100', '02030000', '00010000', '02800002', '00020000']

/** A new item's identifier: the first common one whose version form is not yet a row; empty when all are. */
export function proposeDi(version: string, keys: readonly string[]): string {
  const taken = new Set(keys)
  for (const di of PROPOSED_DIS) {
    const form = versionForm(di, version)
    if (!taken.has(form)) return form
  }
  return ''
}

export function newItem(version: string, keys: readonly string[]): DltItem {
  return { di: proposeDi(version, keys), format: { kind: 'bcd', int_digits: 3, frac_digits: 1, signed: false }, value: 0, writable: false, simulation: null }
}

/** The whole format a choice in the editor gives. */
export function formatFor(kind: DltFormat['kind']): DltFormat {
  if (kind === 'bcd') return { kind: 'bcd', int_digits: 6, frac_digits: 2, signed: false }
  if (kind === 'bin') return { kind: 'bin', bytes: 2, frac_digits: 1, signed: false }
  return { kind: 'float' }
}

/** The whole simulation a choice in the editor gives, derived from the initial value v. */
export function simulationFor(kind: SimKind, v: number): Record<string, unknown> | null {
  switch (kind) {
    case 'constant': return { kind, value: v }
    case 'sine': return { kind, period_ms: 2000, amplitude: Math.max(1, Math.abs(v) * 0.1), offset: v }
    case 'ramp': return { kind, min: v, max: v + 1000, step: 0.5, period_ms: 1000 }
    case 'random': return { kind, seed: 1, min: 0, max: Math.max(1, v * 2) }
    case 'random_walk': return { kind, seed: 1, min: 0, max: Math.max(1, v * 2), max_step: 0.5 }
    case 'pulse': return { kind, on: Math.max(1, v), off: 0, period_ms: 2000, duty: 0.5 }
    default: return null
  }
}

export function simKindOf(sim: Record<string, unknown> | null | undefined): SimKind {
  const k = sim?.kind
  return SIM_KINDS.some((s) => s.kind === k && k !== 'none') ? (k as SimKind) : 'none'
}

/** An entered number: a decimal with optional sign, fraction and exponent, or an integer after 0x, 0o or 0b; null otherwise. */
export function parseNumber(text: string): number | null {
  const t = text.trim()
  let n: number
  if (/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(t)) n = Number(t)
  else if (/^0x[0-9a-f]+$/i.test(t) || /^0o[0-7]+$/i.test(t) || /^0b[01]+$/i.test(t)) n = Number(BigInt(t.toLowerCase()))
  else return null
  return Number.isFinite(n) ? n : null
}

/** The octets of a raw entry, or null when it is not `count` octets of hex. */
export function parseRaw(text: string, count: number): number[] | null {
  let hex = text.trim().replace(/[\s,_-]/g, '')
  if (!/^[0-9a-fA-F]+$/.test(hex)) return null
  if (hex.length % 2) hex = '0' + hex
  const octets = hex.match(/../g)!.map((h) => parseInt(h, 16))
  return octets.length === count ? octets : null
}

/** The item the editor stores: identifier in normal form, the initial value's text as a number (0 when it is none), members in order. */
export function editedItem(draft: DltItem, initial: string): DltItem {
  return {
    di: normalDi(draft.di),
    format: draft.format,
    value: parseNumber(initial) ?? 0,
    writable: !!draft.writable,
    simulation: draft.simulation ? wholeMembers(draft.simulation) : null,
  }
}

// The members of a curve the project holds as whole numbers from 0.
const WHOLE_MEMBERS = ['period_ms', 'seed']

/** The curve with its period and seed as the whole numbers from 0 the project holds, digits given kept exact. */
function wholeMembers(sim: Record<string, unknown>): Record<string, unknown> {
  const out = { ...sim }
  for (const key of WHOLE_MEMBERS) {
    const v = out[key]
    const n = typeof v === 'string' && v.trim() !== '' ? Number(v) : v
    out[key] = exactWholeEntry(v) ?? (typeof n === 'number' && !Number.isNaN(n) ? projectWhole(wholeFromZero(n)) : v)
  }
  return out
}

/** A curve field's text as the editor holds it: a period or seed typed as its digits, anything else as a number. */
export function simFieldEntry(key: string, text: string): number | string {
  if (WHOLE_MEMBERS.includes(key)) return enteredNumber(text)
  const n = parseFloat(text)
  return Number.isNaN(n) ? text : n
}

/** The curve as the editor's number fields show it: a period or seed beyond 2^53 as its digits. */
export function shownSimulation(sim: Record<string, unknown> | null): Record<string, unknown> | null {
  if (!sim) return sim
  const out = { ...sim }
  for (const key of WHOLE_MEMBERS) if (key in out) out[key] = fieldShown(out[key])
  return out
}

/** Why the editor cannot store the item, as a text key with its parameters; null when it can. */
export function itemProblem(item: DltItem, version: string, editingKey: string | null, keys: readonly string[]): [string, Record<string, string>] | null {
  const n = diDigits(version)
  if (!new RegExp(`^[0-9A-F]{${n}}$`).test(item.di)) return ['dlt.diBad', { n: String(n) }]
  if (keys.some((k) => k === item.di && k !== editingKey)) return ['dlt.diDup', { di: item.di }]
  return null
}

/** The meter's items after the editor stored `item`: appended when new, in place of the edited key otherwise. */
export function itemsAfterSave(items: readonly DltItem[], editingKey: string | null, item: DltItem): DltItem[] {
  if (editingKey === null) return [...items, item]
  return items.map((it) => (normalDi(it.di) === editingKey ? item : it))
}
