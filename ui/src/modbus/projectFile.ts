// The combined project file: the Modbus project's members at the top level, then one optional
// member per other protocol, in the protocols' order (their bindings name the members). Two-space
// indentation, one line feed at the end.
import type { ModbusProject } from '../lib/modbus'

export const PROJECT_FILE_FILTER = [{ name: 'BraskOne Project', extensions: ['json'] }]

/** One other protocol's member of the file: its key, and the `formatVersion` it must have when only one is read. */
export interface FileMember {
  member: string
  formatVersion?: number
}

export function proposedFileName(project: { name?: unknown } | null): string {
  const name = typeof project?.name === 'string' ? project.name : ''
  return `${name || 'brask-one-project'}.json`
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

function isMember(members: readonly FileMember[], key: string): boolean {
  return members.some((m) => m.member === key)
}

/**
 * The file text: the Modbus project with each device's `windows` replaced by `windowsOf`, then
 * each other member that is held, in the order of `members`.
 */
export function composeProjectFile(
  project: ModbusProject,
  windowsOf: (deviceId: string) => unknown[],
  others: Record<string, unknown>,
  members: readonly FileMember[],
): string {
  const file: Record<string, unknown> = {}
  for (const [key, value] of Object.entries(project)) {
    if (isMember(members, key)) continue
    file[key] = key === 'devices' && Array.isArray(value) ? value.map((d) => withWindows(d, windowsOf)) : value
  }
  for (const { member } of members) if (others[member] !== undefined && others[member] !== null) file[member] = others[member]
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
  /** The other members present, in the order of the members read. */
  others: Record<string, Record<string, unknown>>
}

function modbusShapeError(value: Record<string, unknown>): string | null {
  if (value.format_version !== 2) return 'modbus: format_version is not 2'
  if (!Array.isArray(value.devices)) return 'modbus: devices is not a list'
  return null
}

/** Why another protocol's member fails its shape test, or null when it passes. */
export function memberShapeError({ member, formatVersion }: FileMember, value: unknown): string | null {
  if (!isRecord(value)) return `${member}: not an object`
  if (formatVersion !== undefined ? value.formatVersion !== formatVersion : typeof value.formatVersion !== 'number')
    return `${member}: formatVersion ${formatVersion !== undefined ? `is not ${formatVersion}` : 'is not a number'}`
  if (!Array.isArray(value.devices)) return `${member}: devices is not a list`
  return null
}

/**
 * Parses a file and checks the shape of every member before anything goes to the core, so a
 * bad later member cannot leave the projects half replaced. Throws the reason.
 */
export function parseProjectFile(text: string, members: readonly FileMember[]): ParsedProjectFile {
  let file: unknown
  try {
    file = JSON.parse(text)
  } catch (e) {
    throw `not JSON: ${e instanceof Error ? e.message : String(e)}`
  }
  if (!isRecord(file)) throw 'modbus: not an object'
  const modbus: Record<string, unknown> = {}
  for (const [k, v] of Object.entries(file)) if (!isMember(members, k)) modbus[k] = v
  const problem = modbusShapeError(modbus)
  if (problem) throw problem
  const others: ParsedProjectFile['others'] = {}
  for (const m of members) {
    if (!(m.member in file)) continue
    const bad = memberShapeError(m, file[m.member])
    if (bad) throw bad
    others[m.member] = file[m.member] as Record<string, unknown>
  }
  return { modbus, others }
}

/** What the open sequence needs of one other protocol's store: `apply` sends and holds the member. */
export interface MemberTarget extends FileMember {
  /** The member as the store holds it for saving, or null when it holds none. */
  held(): unknown
  apply(value: Record<string, unknown>): Promise<void>
}

/**
 * Keeps a member of a protocol whose store is not built yet exactly as read, so that a save
 * writes it back unchanged.
 */
export function passThroughTarget(member: string): MemberTarget & { value: unknown } {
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
  for (const [member, value] of Object.entries(parsed.others)) {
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
