// The point editor's rules: a new point's name, switching the value source, and storing the list.
import { memberNumber } from '../lib/exactJson'
import type { OpcuaPoint, SimKind } from './types'

const SUGGESTED_NAMES = ['Temperature', 'Pressure', 'Count', 'Running', 'Setpoint', 'Level'] as const

export function newPointName(points: readonly OpcuaPoint[]): string {
  const used = new Set(points.map((p) => p.name))
  return SUGGESTED_NAMES.find((n) => !used.has(n)) ?? `Point${points.length + 1}`
}

export function newPoint(points: readonly OpcuaPoint[]): OpcuaPoint {
  return {
    name: newPointName(points), dataType: 'double', writable: false, historizing: false,
    simulation: { kind: 'sine', min: 0, max: 100, periodS: 4 },
  }
}

/** The initial value read as a number; 0 when empty or not a number. */
function initialNumber(initial: unknown): number {
  if (initial === undefined || initial === null || initial === '') return 0
  const n = memberNumber(initial) ?? Number(initial)
  return Number.isFinite(n) ? n : 0
}

/** A new value source replaces the whole simulation; pulse points are boolean, boolean points leave pulse as doubles. */
export function switchKind(point: OpcuaPoint, kind: SimKind): OpcuaPoint {
  const x = initialNumber(point.initial)
  const simulation: OpcuaPoint['simulation'] = {
    constant: { kind: 'constant', value: x },
    sine: { kind: 'sine', min: 0, max: 100, periodS: 4 },
    gradient: { kind: 'gradient', min: 0, max: x || 100, ratePerS: 2 },
    noise: { kind: 'noise', min: 0, max: x || 100, periodS: 8 },
    pulse: { kind: 'pulse', onS: 2, offS: 1 },
  }[kind] as OpcuaPoint['simulation']
  let dataType = point.dataType
  if (kind === 'pulse') dataType = 'boolean'
  else if (dataType === 'boolean') dataType = 'double'
  return { ...point, simulation, dataType }
}

/** The numeric fields of each value source, with the input hint of each. */
export const SIM_FIELDS: Record<SimKind, { key: string; label: string; min?: number }[]> = {
  constant: [{ key: 'value', label: 'dev.value' }],
  sine: [{ key: 'min', label: 'dev.min' }, { key: 'max', label: 'dev.max' }, { key: 'periodS', label: 'opcua.periodS', min: 0.1 }],
  gradient: [{ key: 'min', label: 'dev.min' }, { key: 'max', label: 'dev.max' }, { key: 'ratePerS', label: 'opcua.ratePerS', min: 0.01 }],
  noise: [{ key: 'min', label: 'dev.min' }, { key: 'max', label: 'dev.max' }, { key: 'periodS', label: 'opcua.periodS', min: 0.1 }],
  pulse: [{ key: 'onS', label: 'opcua.onS', min: 0.01 }, { key: 'offS', label: 'opcua.offS', min: 0 }],
}

export const SIM_LABELS: Record<string, string> = {
  constant: 'dev.simConstant',
  sine: 'dev.simSine',
  gradient: 'opcua.simGradient',
  noise: 'opcua.simNoise',
  pulse: 'dev.simPulse',
}

/** A typed number is kept only when finite and the simulation already has that member. */
export function setSimField(point: OpcuaPoint, key: string, text: string | number): void {
  const n = Number(text)
  const sim = point.simulation as Record<string, unknown>
  if (String(text).trim() !== '' && Number.isFinite(n) && key in sim) sim[key] = n
}

export type SaveOutcome = { ok: true; points: OpcuaPoint[] } | { ok: false; error: 'opcua.nameBad' | 'opcua.nameDup'; name: string }

/**
 * The point list after saving `edited`: appended when new (`formerName` null), else in place of the
 * point of its former name. The name is trimmed and an empty `initial` left out.
 */
export function savePointList(points: readonly OpcuaPoint[], formerName: string | null, edited: OpcuaPoint): SaveOutcome {
  const name = edited.name.trim()
  if (name === '') return { ok: false, error: 'opcua.nameBad', name }
  if (points.some((p) => p.name === name && p.name !== formerName)) return { ok: false, error: 'opcua.nameDup', name }
  const point: OpcuaPoint = { ...edited, name }
  if (point.initial === undefined || point.initial === null || point.initial === '') delete point.initial
  if (formerName === null) return { ok: true, points: [...points, point] }
  return { ok: true, points: points.map((p) => (p.name === formerName ? point : p)) }
}
