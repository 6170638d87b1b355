// The focus rules of the modal dialogs: which elements take the focus, Tab kept inside the dialog
// on top, and which Escape closes it; the dialogs' return of the focus for editors shown inline; and
// where a dialog stands while its content changes.
import { nextTick, watch, type Ref } from 'vue'

/** The open dialogs' panels, the top one last. */
export const openDialogs: HTMLElement[] = []

export const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])'

/** The elements of `root` that Tab reaches: a control taken out of the Tab order (tabindex -1) is left. */
function tabStops(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.getAttribute('tabindex') !== '-1')
}

/** What takes the focus inside `root`, in Tab order: the body's fields first, the heading's close button last. */
export function focusables(root: HTMLElement): HTMLElement[] {
  const all = tabStops(root).filter((el) => el.getClientRects().length > 0 || el === document.activeElement)
  const inHeader = (el: HTMLElement) => el.closest('header') !== null && root.contains(el.closest('header'))
  return [...all.filter((el) => !inHeader(el)), ...all.filter(inHeader)]
}

/** Where the focus begins in a dialog: its first field to type into or choose from, else its first control. */
export function firstFocus(root: HTMLElement): HTMLElement | undefined {
  const all = focusables(root)
  return all.find((el) => el.matches('input, select, textarea')) ?? all[0]
}

/**
 * Puts the focus where a dialog or an inline editor begins, its proposed text selected, so that typing
 * replaces it (a value to write, a name to change) instead of being added to its end.
 */
export function beginAt(root: HTMLElement): void {
  const at = firstFocus(root) ?? root
  at.focus()
  if (at instanceof HTMLInputElement && !NOT_A_LINE.has(at.type)) at.select()
}

/** Moves a Tab that would leave `root` round to its other end; one from outside it goes to where the dialog begins. */
export function keepFocusIn(root: HTMLElement, event: KeyboardEvent): void {
  const list = tabStops(root).filter((el) => el.getClientRects().length > 0)
  if (list.length === 0) {
    event.preventDefault()
    root.focus()
    return
  }
  const first = list[0]
  const last = list[list.length - 1]
  const at = document.activeElement
  if (!(at instanceof HTMLElement) || !root.contains(at) || at === root) {
    event.preventDefault()
    ;(event.shiftKey ? last : (firstFocus(root) ?? first)).focus()
  } else if (event.shiftKey && at === first) {
    event.preventDefault()
    last.focus()
  } else if (!event.shiftKey && at === last) {
    event.preventDefault()
    first.focus()
  }
}

/** Whether an Escape closes the dialog: not one a field used already (a search box clearing its text, an input method). */
export function closeOnEscape(event: KeyboardEvent): boolean {
  if (event.key !== 'Escape' || event.defaultPrevented || event.isComposing) return false
  const target = event.target
  if (target instanceof HTMLInputElement && target.hasAttribute('data-resource-filter') && target.value !== '') return false
  return true
}

/** Inputs where Enter has no line of text to end: it toggles, picks or presses them instead. */
const NOT_A_LINE = new Set(['button', 'checkbox', 'color', 'file', 'image', 'radio', 'range', 'reset', 'submit'])

/**
 * Whether an Enter submits the dialog, as it does a form: pressed in a one-line field, not on a
 * button (which Enter presses), a list, a text area, nor while an input method composes.
 */
export function submitOnEnter(event: KeyboardEvent): boolean {
  if (event.key !== 'Enter' || event.defaultPrevented || event.isComposing || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return false
  const target = event.target
  return target instanceof HTMLInputElement && !NOT_A_LINE.has(target.type)
}

/**
 * An inline editor gives the focus back as a dialog does: `editing` names what it edits (null while
 * closed), and when it closes with the focus inside `panel`, the element that had the focus when it
 * opened (the row clicked, the add button) takes it again instead of the page.
 */
export function returnFocusOnClose(editing: () => unknown, panel: Ref<HTMLElement | null>): void {
  let opener: HTMLElement | null = null
  // A cell of a table opened it: its row is drawn anew when its entry is saved under another name,
  // and the cell then in its place takes the focus, rather than the page's body.
  let openerCell: { grid: HTMLElement; selector: string } | null = null
  // Before the editor's removal is drawn: the focus is still inside it.
  watch(editing, (now, was) => {
    if (now !== null && now !== undefined) {
      if (was === null || was === undefined || !panel.value?.contains(document.activeElement)) {
        opener = document.activeElement instanceof HTMLElement ? document.activeElement : null
        const grid = opener?.closest<HTMLElement>('[role="grid"]')
        const line = opener?.getAttribute('data-grid-line')
        const pos = opener?.getAttribute('data-grid-pos')
        openerCell = grid && line != null && pos != null ? { grid, selector: `[data-grid-line="${line}"][data-grid-pos="${pos}"]` } : null
      }
      return
    }
    const back = opener
    const cell = openerCell
    opener = openerCell = null
    if (!back || !panel.value?.contains(document.activeElement)) return
    void nextTick(() => {
      if (back.isConnected) back.focus()
      else if (cell?.grid.isConnected) cell.grid.querySelector<HTMLElement>(cell.selector)?.focus()
    })
  })
}

/**
 * An editor drawn inside a view (`panel`, null while closed): it gives the focus back when it closes
 * (see returnFocusOnClose), and through the handler returned for its keydown closes on Escape and,
 * given `submit`, takes Enter in a one-line field as a dialog does (`submit` sees the field).
 */
export function inlineEditor(
  editing: () => unknown,
  panel: Ref<HTMLElement | null>,
  close: () => void,
  submit?: (field: HTMLInputElement) => void,
): (event: KeyboardEvent) => void {
  returnFocusOnClose(editing, panel)
  return (event) => {
    if (submit && submitOnEnter(event)) {
      event.preventDefault()
      submit(event.target as HTMLInputElement)
      return
    }
    if (!closeOnEscape(event)) return
    event.preventDefault()
    close()
  }
}

/**
 * Puts the focus where an editor opened by a button begins, as a dialog begins, once it is drawn.
 * Left on the button, what the user typed went nowhere and Escape did not close the editor.
 */
export function focusWhenDrawn(panel: Ref<HTMLElement | null>): void {
  void nextTick(() => {
    if (panel.value) beginAt(panel.value)
  })
}

/** The room a dialog leaves above and below it, as a share of the window's height (its panel is at most 88 % of it). */
export const DIALOG_MARGIN = 0.06

/**
 * Where a dialog's top stands in a window `viewport` pixels high, its panel `height` pixels high:
 * centred when it opens (`previous` null); afterwards where it was, so that a change of content (a
 * tab, a simulation kind) leaves the control just used under the pointer. It moves up only as far
 * as a taller content needs to stay inside the window, and never down.
 */
export function dialogTop(previous: number | null, height: number, viewport: number): number {
  const margin = Math.round(viewport * DIALOG_MARGIN)
  const centred = Math.max(margin, Math.round((viewport - height) / 2))
  if (previous === null) return centred
  return Math.max(margin, Math.min(previous, viewport - margin - height))
}
