// The combined project file: the Modbus project's members at the top level, then the optional
// `dlt`, `opcua` and `iec104` members. Two-space indentation, one line feed at the end.
import type { ModbusProject } from '../lib/modbus'

export const PROJECT_FILE_FILTER = [{ name: 'BraskOne Project', extensions: ['json'] }]
export const OTHER_MEMBERS = ['dlt', 'opcua', 'iec104'] as const
export type OtherMember = (typeof OTHER_MEMBERS)[number]

export function proposedFileName(project: { name?: unknown } | null): string {
  const name = typeof project?.name === 'string' ? project.name : ''
  return `${name || 'brask-one-project'}.json`
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

/**
 * The file text: the Modbus project with each device's `windows` replaced by `windowsOf`, then
 * each other member that is held, in the fixed order.
 */
export function composeProjectFile(
  project: ModbusProject,
  windowsOf: (deviceId: string) => unknown[],
  others: Partial<Record<OtherMember, unknown>>,
): string {
  const file: Record<string, unknown> = {}
  for (const [key, value] of Object.entries(project)) {
    if ((OTHER_MEMBERS as readonly string[]).includes(key)) continue
    file[key] = key === 'devices' && Array.isArray(value) ? value.map((d) => withWindows(d, windowsOf)) : value
  }
  for (const member of OTHER_MEMBERS) if (others[member] !== undefined && others[member] !== null) file[member] = others[member]
  return JSON.stringify(file, null, 2) + '\n'
}

function withWindows(device: unknown, windowsOf: (deviceId: string) => unknown[]): unknown {
  if (!isRecord(device) || typeof device.id !== 'string') return device
  const out: Record<string, unknown> = {}
  for (const [k, v] of Object.entries(device)) out[k] = k === 'windows' ? windowsOf(device.id) : v
  if (!('windows' in out)) out.windows = windowsOf(device.id)
  return out
}

export interface ParsedProjectFile {
  modbus: Record<string, unknown>
  others: Partial<Record<OtherMember, Record<string, unknown>>>
}

/** Why a member fails its shape test, or null when it passes. */
export function memberShapeError(member: 'modbus' | OtherMember, value: unknown): string | null {
  if (!isRecord(value)) return `${member}: not an object`
  if (member === 'modbus') {
    if (value.format_version !== 2) return 'modbus: format_version is not 2'
    if (!Array.isArray(value.devices)) return 'modbus: devices is not a list'
    return null
  }
  if (member === 'dlt' ? value.formatVersion !== 1 : typeof value.formatVersion !== 'number')
    return `${member}: formatVersion ${member === 'dlt' ? 'is not 1' : 'is not a number'}`
  if (!Array.isArray(value.devices)) return `${member}: devices is not a list`
  return null
}

/**
 * Parses a file and checks the shape of every member before anything goes to the core, so a
 * bad later member cannot leave the projects half replaced. Throws the reason.
 */
export function parseProjectFile(text: string): ParsedProjectFile {
  let file: unknown
  try {
    file = JSON.parse(text)
  } catch (e) {
    throw `not JSON: ${e instanceof Error ? e.message : String(e)}`
  }
  if (!isRecord(file)) throw 'modbus: not an object'
  const modbus: Record<string, unknown> = {}
  for (const [k, v] of Object.entries(file)) if (!(OTHER_MEMBERS as readonly string[]).includes(k)) modbus[k] = v
  const problem = memberShapeError('modbus', modbus)
  if (problem) throw problem
  const others: ParsedProjectFile['others'] = {}
  for (const member of OTHER_MEMBERS) {
    if (!(member in file)) continue
    const bad = memberShapeError(member, file[member])
    if (bad) throw bad
    others[member] = file[member] as Record<string, unknown>
  }
  return { modbus, others }
}

/** What the open sequence needs of one other protocol's store: `apply` sends and holds the member. */
export interface MemberTarget {
  member: OtherMember
  /** The member as the store holds it for saving, or null when it holds none. */
  held(): unknown
  apply(value: Record<string, unknown>): Promise<void>
}

/**
 * Keeps a member of a protocol whose store is not built yet exactly as read, so that a save
 * writes it back unchanged.
 */
export function passThroughTarget(member: OtherMember): MemberTarget & { value: unknown } {
  const target = {
    member,
    value: null as unknown,
    held: () => target.value,
    async apply(value: Record<string, unknown>) {
      target.value = value
    },
  }
  return target
}

export interface OpenOutcome {
  /** Protocols applied, in order ("modbus", then the other members). */
  applied: string[]
  /** The member that failed, with the core's text, when the sequence stopped early. */
  failed: { member: string; reason: string } | null
}

/**
 * Applies a checked file: the Modbus part through `applyModbus`, then each present other member
 * in order. A refusal stops the sequence; what was applied before it stays applied.
 */
export async function applyProjectFile(
  parsed: ParsedProjectFile,
  applyModbus: (modbus: Record<string, unknown>) => Promise<void>,
  targets: readonly MemberTarget[],
): Promise<OpenOutcome> {
  const applied: string[] = []
  try {
    await applyModbus(parsed.modbus)
  } catch (e) {
    return { applied, failed: { member: 'modbus', reason: String(e) } }
  }
  applied.push('modbus')
  for (const member of OTHER_MEMBERS) {
    const value = parsed.others[member]
    if (!value) continue
    const target = targets.find((t) => t.member === member)
    if (!target) continue
    try {
      await target.apply(value)
    } catch (e) {
      return { applied, failed: { member, reason: String(e) } }
    }
    applied.push(member)
  }
  return { applied, failed: null }
}
