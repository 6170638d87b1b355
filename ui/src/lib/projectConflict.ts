// Two pages may show one program (two browser tabs, or the desktop window and a tab), and each
// stores its whole project. Storing over a project another page stored since this one last saw it
// would drop that page's change unseen, while this page went on showing it: before a page stores,
// it reads the core's project, and when that is not the one it last saw, the user is asked.
import { reactive } from 'vue'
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

/**
 * A refusal's handler for a command on device `id`, `otherwise` unless the core refused it as a
 * device it does not hold: another page or a script deleted it since this page read the project.
 * Then the page shows the project as the core holds it, and says why the device went.
 */
export function unlessDeletedElsewhere(id: string, otherwise: (e: string) => void, held: HeldProject): (e: string) => void {
  return (e) => {
    if (e !== `unknown device '${id}'`) return otherwise(e)
    const name = held.nameOf(id) ?? id
    held.catchUp().then(
      () => held.showError(translate(useI18nStore().locale, 'proj.deletedElsewhere', { name })),
      (failed: unknown) => held.showError(errorText(failed)),
    )
  }
}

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
 * still `seen`, the text this page last took from or gave to the core, or else the user chose to
 * store over it. When the user takes the core's project instead, `take` shows it and the answer is
 * false, as when the question is closed. A failed read goes to `failed`: the page cannot tell, and
 * does not store.
 */
export async function mayStore(
  reading: Promise<string>,
  seen: string | null,
  protocol: string,
  take: (text: string) => Promise<void>,
  failed: (error: string) => void,
): Promise<boolean> {
  try {
    const current = await reading
    if (current === seen) return true
    const choice = await ask(protocol)
    if (choice === 'store') return true
    if (choice === 'reload') await take(current)
  } catch (e) {
    failed(errorText(e))
  }
  return false
}
