// The combined project file: the members of one protocol's project at the top level, then one
// optional member per other protocol, in the protocols' order (their bindings name the members and
// say which protocol is the top level). Two-space indentation, one line feed at the end.

import { parseExact, stringifyExact } from './exactJson'
import { nextTask } from './nextTask'

export const PROJECT_FILE_FILTER = [{ name: 'BraskOne Project', extensions: ['json'] }]

/**
 * Why the page's own checks refuse a file, as a text key and its values, so that it is said in the
 * page's language (the core's refusals arrive as the core's texts).
 */
export class FileProblem {
  constructor(
    readonly key: string,
    readonly params: Record<string, string | number> = {},
  ) {}
}

/** The member's version field does not hold `wanted` (a number of any value when undefined). */
export function versionProblem(member: string, field: string, wanted?: number): FileProblem {
  return wanted === undefined
    ? new FileProblem('proj.fileVersionNaN', { member, field })
    : new FileProblem('proj.fileVersion', { member, field, v: wanted })
}

export const devicesProblem = (member: string): FileProblem => new FileProblem('proj.fileDevices', { member })

/** One other protocol's member of the file: its key, and the `formatVersion` it must have when only one is read. */
export interface FileMember {
  member: string
  formatVersion?: number
}

/** What the open and save sequences need of one other protocol's store: `apply` sends and holds the member. */
export interface MemberTarget extends FileMember {
  /** The member as the store holds it for saving, or null when it holds none. */
  held(): unknown
  /** Brings the member held up to what the core holds, should another page have changed it; throws when it cannot tell. */
  catchUp?(): Promise<void>
  apply(value: Record<string, unknown>): Promise<void>
}

/** What they need of the store of the protocol whose project is the file's top level. */
export interface TopTarget {
  /** Its name in failure texts and in the list of what an open applied. */
  member: string
  /** The project held, whose `name` names the file; null when there is nothing to save. */
  held(): { name?: unknown } | null
  /** As a member's `catchUp`. */
  catchUp(): Promise<void>
  /** The project as the file writes it (asked once a path is chosen). */
  forFile(): Record<string, unknown>
  /** Why a file's top level is refused, or null when it passes. */
  shapeError(value: Record<string, unknown>): FileProblem | null
  apply(value: Record<string, unknown>): Promise<void>
  /** Brings its state up to date after an open, applied or not, and answers its project's name. */
  opened(): Promise<string>
}

export function proposedFileName(project: { name?: unknown } | null): string {
  // A separator in the name ("Line 3/4") would make the proposal a path into a folder that is not there.
  const name = typeof project?.name === 'string' ? project.name.replace(/[/\\]/g, '-') : ''
  return `${name || 'brask-one-project'}.json`
}

export function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

function isMember(members: readonly FileMember[], key: string): boolean {
  return members.some((m) => m.member === key)
}

/** The file text: the top-level project's members, then each other member that is held, in the order of `members`. */
export async function composeProjectFile(top: Record<string, unknown>, others: Record<string, unknown>, members: readonly FileMember[]): Promise<string> {
  const file: Record<string, unknown> = {}
  for (const [key, value] of Object.entries(top)) if (!isMember(members, key)) file[key] = value
  for (const { member } of members) if (others[member] !== undefined && others[member] !== null) file[member] = others[member]
  return (await prettyJsonInSteps(file)) + '\n'
}

// A list longer than this is written entry by entry; what holds none is written in one go.
const LONG_LIST = 256
// The page's time one step of writing may take before the page's other work runs.
const STEP_MS = 16
const JOIN_EVERY = 4096

function holdsLongList(v: unknown): boolean {
  if (typeof v !== 'object' || v === null) return false
  if (Array.isArray(v)) return v.length > LONG_LIST || v.some(holdsLongList)
  for (const k in v) if (Object.prototype.hasOwnProperty.call(v, k) && holdsLongList((v as Record<string, unknown>)[k])) return true
  return false
}

const skipped = (v: unknown) => v === undefined || typeof v === 'function' || typeof v === 'symbol'

/**
 * The text of `JSON.stringify(value, null, 2)` for values read from JSON, written a part at a time
 * with the page's other work between the steps: a project of hundreds of thousands of points took
 * the page 0.7 s in one go. Parts that hold no long list are written by JSON.stringify, their lines
 * indented to where they stand.
 */
export async function prettyJsonInSteps(value: unknown): Promise<string> {
  // Texts written, joined a few thousand at a time: one join of a million at the end held the page.
  const done: string[] = []
  const out: string[] = []
  const put = (text: string) => {
    if (out.push(text) >= JOIN_EVERY) done.push(out.splice(0).join(''))
  }
  let stepFrom = performance.now()
  // A part with no long list in one go; a part with one, a member or an entry at a time (awaiting
  // only where the step's time is up).
  function write(v: unknown, indent: string): Promise<void> | undefined {
    if (holdsLongList(v)) return writeParts(v as object, indent)
    const text = stringifyExact(v, 2)
    put(indent && text.includes('\n') ? text.replaceAll('\n', '\n' + indent) : text)
  }
  async function writeParts(v: object, indent: string): Promise<void> {
    const inner = indent + '  '
    const list = Array.isArray(v)
    const parts: [string, unknown][] = list ? [] : Object.entries(v).filter(([, e]) => !skipped(e))
    const n = list ? (v as unknown[]).length : parts.length
    if (n === 0) return put(list ? '[]' : '{}')
    for (let i = 0; i < n; i++) {
      const e = list ? (v as unknown[])[i] : parts[i][1]
      put((i ? ',\n' : list ? '[\n' : '{\n') + inner + (list ? '' : JSON.stringify(parts[i][0]) + ': '))
      const written = write(list && skipped(e) ? null : e, inner)
      if (written) await written
      if (performance.now() - stepFrom > STEP_MS) {
        await nextTask()
        stepFrom = performance.now()
      }
    }
    put('\n' + indent + (list ? ']' : '}'))
  }
  await write(value, '')
  return done.join('') + out.join('')
}

export interface ParsedProjectFile {
  /** The top-level project: every member of the file but the other protocols'. */
  top: Record<string, unknown>
  /** The other members present, in the order of the members read. */
  others: Record<string, Record<string, unknown>>
}

/** Why another protocol's member fails its shape test, or null when it passes. */
export function memberShapeError({ member, formatVersion }: FileMember, value: unknown): FileProblem | null {
  if (!isRecord(value)) return new FileProblem('proj.fileNotObject', { member })
  if (formatVersion !== undefined ? value.formatVersion !== formatVersion : typeof value.formatVersion !== 'number')
    return versionProblem(member, 'formatVersion', formatVersion)
  if (!Array.isArray(value.devices)) return devicesProblem(member)
  return null
}

/**
 * Parses a file and checks the shape of every member before anything goes to the core, so a
 * bad later member cannot leave the projects half replaced. Throws the reason as a FileProblem.
 */
export function parseProjectFile(
  text: string,
  top: Pick<TopTarget, 'member' | 'shapeError'>,
  members: readonly FileMember[],
): ParsedProjectFile {
  // An empty file is what a save cut short by a full disk or a killed editor leaves.
  if (text.trim() === '') throw new FileProblem('proj.fileEmpty')
  let file: unknown
  try {
    // Editors on Windows may begin the text with a byte-order mark, which JSON readers may skip (RFC 8259).
    // Whole numbers beyond 2^53 (a 64-bit value) are kept as their digits, not rounded.
    file = parseExact(text.startsWith('\uFEFF') ? text.slice(1) : text)
  } catch (e) {
    throw new FileProblem('proj.fileNotJson', { e: e instanceof Error ? e.message : String(e) })
  }
  if (!isRecord(file)) throw new FileProblem('proj.fileNotObject', { member: top.member })
  const own: Record<string, unknown> = {}
  for (const [k, v] of Object.entries(file)) if (!isMember(members, k)) own[k] = v
  const problem = top.shapeError(own)
  if (problem) throw problem
  const others: ParsedProjectFile['others'] = {}
  for (const m of members) {
    if (!(m.member in file)) continue
    const bad = memberShapeError(m, file[m.member])
    if (bad) throw bad
    others[m.member] = file[m.member] as Record<string, unknown>
  }
  return { top: own, others }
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
  /** Protocols applied, in order (the top level's, then the other members). */
  applied: string[]
  /** The member that failed, with the core's text, when the sequence stopped early. */
  failed: { member: string; reason: string } | null
}

/**
 * Applies a checked file: the top level first, then each present other member in order. A
 * refusal stops the sequence; what was applied before it stays applied.
 */
export async function applyProjectFile(
  parsed: ParsedProjectFile,
  top: Pick<TopTarget, 'member' | 'apply'>,
  targets: readonly MemberTarget[],
): Promise<OpenOutcome> {
  const applied: string[] = []
  try {
    await top.apply(parsed.top)
  } catch (e) {
    return { applied, failed: { member: top.member, reason: String(e) } }
  }
  applied.push(top.member)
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

const AT_COLUMN = / at line 1 column (\d+)$/

/**
 * A refusal of a project sent as the one-line `sent` (the text of `value`), with the core's
 * position in that text, which the user never saw, turned into the member it stands at:
 * "… at line 1 column 140" becomes "… at devices[0].port (device "iec-1")". Other texts are
 * answered unchanged.
 */
export function locateRefusal(reason: string, sent: string, value: unknown): string {
  const at = AT_COLUMN.exec(reason)
  const path = at ? pathAt(sent, Number(at[1])) : null
  if (!at || !path) return reason
  const [first, index] = path
  const device = first === 'devices' && typeof index === 'number' && isRecord(value) && Array.isArray(value.devices) ? value.devices[index] : null
  const id = isRecord(device) && typeof device.id === 'string' && device.id !== '' ? ` (device ${JSON.stringify(device.id)})` : ''
  const text = path.map((k, i) => (typeof k === 'number' ? `[${k}]` : i ? `.${k}` : k)).join('')
  return `${reason.slice(0, at.index)} at ${text}${id}`
}

/**
 * The keys and indexes leading to where the 1-based byte `column` of the one-line JSON `text`
 * stands (the core's readers count UTF-8 bytes): the member whose key or value holds it, or the
 * object or list whose closing bracket it is. Null when it stands outside every member.
 */
export function pathAt(text: string, column: number): (string | number)[] | null {
  // One frame per open object or list: the key last read, or the index of the entry.
  const frames: { key: string | number | null }[] = []
  const lists: boolean[] = []
  let bytes = 0
  let i = 0
  let keyStart = -1
  let inString = false
  for (; i < text.length; i++) {
    const c = text.charCodeAt(i)
    const width = c < 0x80 ? 1 : c < 0x800 ? 2 : c >= 0xd800 && c <= 0xdbff ? 4 : c >= 0xdc00 && c <= 0xdfff ? 0 : 3
    if (bytes + width >= column && width > 0) break
    bytes += width
    const ch = text[i]
    if (inString) {
      if (ch === '\\') {
        bytes += 1
        i++
      } else if (ch === '"') {
        inString = false
        const top = frames.length - 1
        // A string read where an object expects its key is the key.
        if (keyStart >= 0) frames[top].key = JSON.parse(text.slice(keyStart, i + 1)) as string
        keyStart = -1
      }
      continue
    }
    const top = frames.length - 1
    if (ch === '"') {
      inString = true
      if (top >= 0 && !lists[top] && frames[top].key === null) keyStart = i
    } else if (ch === '{' || ch === '[') {
      frames.push({ key: ch === '[' ? 0 : null })
      lists.push(ch === '[')
    } else if (ch === '}' || ch === ']') {
      frames.pop()
      lists.pop()
    } else if (ch === ',' && top >= 0) {
      frames[top].key = lists[top] ? (frames[top].key as number) + 1 : null
    }
  }
  if (i >= text.length) return null
  // At a closing bracket the container itself is meant (a member missing from it).
  const closing = !inString && (text[i] === '}' || text[i] === ']')
  const held = closing ? frames.slice(0, -1) : frames
  const path = held.map((f) => f.key).filter((k): k is string | number => k !== null)
  return path.length ? path : null
}
