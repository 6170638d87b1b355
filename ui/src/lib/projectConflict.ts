// Two pages may show one program (two browser tabs, or the desktop window and a tab), and each
// stores its whole project. Storing over a project another page stored since this one last saw it
// would drop that page's change unseen, while this page went on showing it: before a page stores,
// it reads the core's project, and when that is not the one it last saw, the user is asked. Two
// pages that press at once both read the old project and pass; so the store carries the base it
// was checked against, and the core refuses it when another store came between.
import { reactive } from 'vue'
import { nextTask } from './nextTask'
import { errorText, invoke } from '../bridge'
import { translate, useI18nStore } from '../stores/i18n'

/** The question on screen: the protocol whose project was changed elsewhere. */
export const projectConflict = reactive({ open: false, protocol: '' })

/** What a store gives `unlessDeletedElsewhere`. */
export interface HeldProject {
  nameOf(id: string): string | undefined
  /** Shows the project as the core holds it. */
  catchUp(): Promise<void>
  showError(text: string): void
}

// Per store, the devices whose deletion elsewhere is being caught up with: the reads and writes
// refused meanwhile for the same device say nothing more.
const catchingUp = new WeakMap<HeldProject, Set<string>>()

/**
 * A refusal's handler for a command on device `id` (a start or stop, a value written, a read),
 * `otherwise` unless the core refused it as a device it does not hold: another page or a script
 * deleted it since this page read the project. Then the page shows the project as the core holds
 * it, and says once why the device went.
 */
export function unlessDeletedElsewhere(id: string, otherwise: (e: string) => void, held: HeldProject): (e: string) => void {
  return (e) => {
    if (!deviceUnknown(e, id)) return otherwise(e)
    let going = catchingUp.get(held)
    if (!going) catchingUp.set(held, (going = new Set()))
    // A refusal that comes once the page shows the project without the device was said already.
    const name = held.nameOf(id)
    if (going.has(id) || name === undefined) return
    going.add(id)
    held
      .catchUp()
      .then(
        () => held.showError(translate(useI18nStore().locale, 'proj.deletedElsewhere', { name })),
        (failed: unknown) => held.showError(errorText(failed)),
      )
      .finally(() => going.delete(id))
  }
}

/** Whether the core refused a command as naming a device it does not hold. */
const deviceUnknown = (e: unknown, id: string): boolean => errorText(e) === `unknown device '${id}'`

/**
 * The base of a store, as the core computes it from the project text it holds: the 32-bit FNV-1a
 * hash of the text's UTF-8 bytes as 8 lower-case hex digits, a colon and the byte length.
 */
export function projectBase(text: string): string {
  return baseText(baseStep([FNV_OFFSET, 0], text, 0, text.length))
}

/**
 * The same base, hashed a piece at a time with the page's other work between the pieces: a project
 * of 25 MiB held the page for 0.3-0.5 s in one task. A piece never ends between the two halves of a
 * surrogate pair. (Handing the text to a worker instead costs the page about as much as hashing it:
 * the text is copied into the worker.)
 */
export async function projectBaseInSteps(text: string): Promise<string> {
  let state: [number, number] = [FNV_OFFSET, 0]
  for (let at = 0; ; ) {
    let end = Math.min(text.length, at + BASE_PIECE)
    const last = text.charCodeAt(end - 1)
    if (end < text.length && last >= 0xd800 && last < 0xdc00) end--
    state = baseStep(state, text, at, end)
    at = end
    if (at === text.length) return baseText(state)
    await nextTask()
  }
}

const FNV_OFFSET = 0x811c9dc5
// Characters per piece: 5-10 ms of the page's time while the hash's code is not yet optimised, far less after.
export const BASE_PIECE = 1 << 19
const baseText = ([h, n]: readonly [number, number]) => `${(h >>> 0).toString(16).padStart(8, '0')}:${n}`


/**
 * The hash and byte count of the base, carried on over `text` from `from` to `to`. The bytes are
 * hashed as they are encoded, a lone surrogate as U+FFFD as TextEncoder writes it: encoding a project
 * of tens of MiB first would take twice as long and as much memory again.
 */
function baseStep([hash, bytes]: readonly [number, number], text: string, from: number, to: number): [number, number] {
  let h = hash
  let n = bytes
  const byte = (b: number) => {
    h = Math.imul(h ^ b, 0x01000193)
  }
  for (let i = from; i < to; i++) {
    let c = text.charCodeAt(i)
    if (c < 0x80) {
      byte(c)
      n += 1
      continue
    }
    if (c < 0x800) {
      byte(0xc0 | (c >> 6))
      byte(0x80 | (c & 0x3f))
      n += 2
      continue
    }
    const low = c < 0xdc00 && c >= 0xd800 && i + 1 < to ? text.charCodeAt(i + 1) : 0
    if (low >= 0xdc00 && low < 0xe000) {
      i++
      c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00)
      byte(0xf0 | (c >> 18))
      byte(0x80 | ((c >> 12) & 0x3f))
      byte(0x80 | ((c >> 6) & 0x3f))
      byte(0x80 | (c & 0x3f))
      n += 4
      continue
    }
    if (c >= 0xd800 && c < 0xe000) c = 0xfffd
    byte(0xe0 | (c >> 12))
    byte(0x80 | ((c >> 6) & 0x3f))
    byte(0x80 | (c & 0x3f))
    n += 3
  }
  return [h, n]
}

/** The core's refusal of a store whose base is no longer the project it holds. */
export const CHANGED_ELSEWHERE = 'the project was changed by another page since this one read it'

/** What a store adds to its arguments: the base it was checked against, or none when the user chose to store over another page's project. */
export type StoreBase = { base?: string }

/** What the user chose: take the other page's project, store this page's anyway, or neither (closed). */
export type ConflictChoice = 'reload' | 'store' | null

let answer: ((choice: ConflictChoice) => void) | null = null
// Stores of two protocols can meet a changed project at once: their questions come one after the other.
let asked: Promise<unknown> = Promise.resolve()

function ask(protocol: string): Promise<ConflictChoice> {
  const next = asked.then(
    () =>
      new Promise<ConflictChoice>((resolve) => {
        projectConflict.protocol = protocol
        projectConflict.open = true
        answer = resolve
      }),
  )
  asked = next
  return next
}

export function answerConflict(choice: ConflictChoice): void {
  const resolve = answer
  answer = null
  projectConflict.open = false
  resolve?.(choice)
}

/**
 * Starts the read of the core's project (`getCommand`) that a store checks: started before the page
 * copies and writes its own project, the core answers meanwhile. A refusal waits for `mayStore`.
 */
export function readProject(getCommand: string): Promise<string> {
  const reading = invoke<string>(getCommand)
  reading.catch(() => {})
  return reading
}

/**
 * Whether this page may store its project: the core's project (`reading`, from `readProject`) is
 * still `seen`, the text this page last took from or gave to the core (the store then carries its
 * base), or else the user chose to store over it (no base). When the user takes the core's project
 * instead, `take` shows it and the answer is null, as when the question is closed. A failed read
 * goes to `failed`: the page cannot tell, and does not store.
 */
export async function mayStore(
  reading: Promise<string>,
  seen: string | null,
  protocol: string,
  take: (text: string) => Promise<void>,
  failed: (error: string) => void,
): Promise<StoreBase | null> {
  try {
    const current = await reading
    if (current === seen) return { base: await projectBaseInSteps(current) }
    const choice = await ask(protocol)
    if (choice === 'store') return {}
    if (choice === 'reload') await take(current)
  } catch (e) {
    failed(errorText(e))
  }
  return null
}

/**
 * Stores once `allowed` lets it (see `mayStore`) for `reading`: `send` stores with the base and
 * answers whether it stored, or 'changed' for the core's refusal as changed elsewhere (having put
 * back what it changed, without a word). Then another page stored between this page's check and
 * its store, and the question is asked as for a check that did not pass, on the project read anew.
 */
export async function storeChecked(
  reading: Promise<string>,
  read: () => Promise<string>,
  allowed: (reading: Promise<string>) => Promise<StoreBase | null>,
  send: (base: StoreBase) => Promise<boolean | 'changed'>,
): Promise<boolean> {
  let base = await allowed(reading)
  while (base) {
    const sent = await send(base)
    if (sent !== 'changed') return sent
    base = await allowed(read())
  }
  return false
}

/** Whether a refused store was refused as changed by another page since this one read the project. */
export const changedElsewhere = (e: unknown): boolean => errorText(e) === CHANGED_ELSEWHERE
