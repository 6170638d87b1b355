// The keyboard of the data grids and point tables: one Tab stop for the whole grid (the cell last
// focused keeps it), arrow keys between cells, Page Up and Page Down a screenful up or down, Home
// and End to a line's ends (with Ctrl, the grid's), Enter (or Space) on a cell doing what a click on it
// does. A cell is any element marked with `gridCell(line, pos)`: a line is a table's row, or one
// column of the Modbus grid, which fills column by column; pos is the place along the line.
// A cell holding a button or a field hands the focus to it, as the WAI-ARIA grid pattern does.
import { onBeforeUnmount, onUnmounted, watch, type Ref } from 'vue'

const LINE = 'data-grid-line'
const POS = 'data-grid-pos'
const CONTROL = 'button, input, select, textarea, a[href]'
const CONTROL_IN_CELL = CONTROL.split(', ').map((c) => `[${LINE}] ${c}`).join(', ')

/** The attributes that make an element a cell of the grid. */
export function gridCell(line: number, pos: number): Record<string, number> {
  return { [LINE]: line, [POS]: pos }
}

export interface GridKeysOptions {
  /** Which way the lines run: a table's lines are its rows, the Modbus grid's its columns. */
  lines: 'rows' | 'columns'
  /** Enter or Space on a cell without a control of its own; a click on the cell when not given. */
  activate?: (cell: HTMLElement) => void
  /** A cell took the focus, by the keyboard or a click. */
  focused?: (cell: HTMLElement) => void
  /**
   * What takes the focus when the focused cell went with the grid's last row (the grid may go with
   * it, for an empty state): else the focus would fall to the page's body.
   */
  emptied?: () => HTMLElement | null | undefined
}

interface Cell {
  el: HTMLElement
  line: number
  pos: number
}

function cellsOf(root: HTMLElement): Cell[] {
  return [...root.querySelectorAll<HTMLElement>(`[${LINE}]`)].map((el) => ({ el, line: Number(el.getAttribute(LINE)), pos: Number(el.getAttribute(POS)) }))
}

/** What takes the focus for a cell: the cell when it is a control or holds none, else its control. */
export function targetOf(cell: HTMLElement): HTMLElement {
  return cell.matches(CONTROL) ? cell : (cell.querySelector<HTMLElement>(CONTROL) ?? cell)
}

function cellOf(root: HTMLElement, el: EventTarget | null): HTMLElement | null {
  if (!(el instanceof HTMLElement)) return null
  const cell = el.closest<HTMLElement>(`[${LINE}]`)
  return cell && root.contains(cell) ? cell : null
}

const isText = (el: HTMLElement): el is HTMLInputElement | HTMLTextAreaElement =>
  el instanceof HTMLTextAreaElement || (el instanceof HTMLInputElement && !['checkbox', 'radio', 'button', 'submit'].includes(el.type))

/**
 * The cell a key moves to from `from`. Along a line it goes on past the places a line lacks (a row
 * without a Resume button); onto another line it takes the nearest place there (the grid's last,
 * shorter column), passing over lines without cells. A step of more than one (a page) goes as far
 * as it reaches, or to the last cell that way when the grid ends first.
 */
export function nextCell(cells: Cell[], from: Cell, step: { line: number; pos: number } | 'home' | 'end' | 'first' | 'last'): Cell | null {
  if (cells.length === 0) return null
  const byOrder = [...cells].sort((a, b) => a.line - b.line || a.pos - b.pos)
  if (step === 'first') return byOrder[0]
  if (step === 'last') return byOrder[byOrder.length - 1]
  const inLine = byOrder.filter((c) => c.line === from.line)
  if (step === 'home') return inLine[0] ?? null
  if (step === 'end') return inLine[inLine.length - 1] ?? null
  // Of the places ahead (nearest first), the farthest the step reaches, else the nearest.
  const reach = <T>(ahead: T[], at: (x: T) => number, to: number, forward: boolean): T | undefined => {
    const within = ahead.filter((x) => (forward ? at(x) <= to : at(x) >= to))
    return within[within.length - 1] ?? ahead[0]
  }
  if (step.pos !== 0) {
    const forward = step.pos > 0
    const ahead = inLine.filter((c) => (forward ? c.pos > from.pos : c.pos < from.pos))
    if (!forward) ahead.reverse()
    return reach(ahead, (c) => c.pos, from.pos + step.pos, forward) ?? null
  }
  const forward = step.line > 0
  const lines = [...new Set(byOrder.map((c) => c.line))].filter((l) => (forward ? l > from.line : l < from.line))
  if (!forward) lines.reverse()
  const line = reach(lines, (l) => l, from.line + step.line, forward)
  if (line === undefined) return null
  const there = byOrder.filter((c) => c.line === line)
  return there.reduce((best, c) => (Math.abs(c.pos - from.pos) < Math.abs(best.pos - from.pos) ? c : best))
}

/** The element that scrolls the grid under `root` up and down: itself or its nearest such ancestor. */
function scrollerOf(root: HTMLElement): HTMLElement | null {
  for (let el: HTMLElement | null = root; el; el = el.parentElement) {
    const overflow = getComputedStyle(el).overflowY
    if (overflow === 'auto' || overflow === 'scroll') return el
  }
  return null
}

/**
 * How many cells Page Up and Page Down move by: those of `cell`'s height in the grid's view, one
 * kept for the header and one for context (10 while nothing is laid out).
 */
export function pageOf(root: HTMLElement, cell: HTMLElement): number {
  const height = cell.getBoundingClientRect().height
  const view = scrollerOf(root)?.clientHeight ?? window.innerHeight
  return height > 0 && view > 0 ? Math.max(1, Math.floor(view / height) - 2) : 10
}

/** Gives the grid under `root` (shown or not, replaced or not) its keyboard. */
export function useGridKeys(root: Ref<HTMLElement | null>, opts: GridKeysOptions): void {
  // Where the Tab stop is: the place of the cell last focused, kept while the rows change.
  let at: { line: number; pos: number } | null = null

  // The control last focused in the grid: when a change removes it (its row deleted), the focus
  // would fall to the page; the cell now at its place takes it instead.
  let focusedTarget: HTMLElement | null = null

  /**
   * One target takes Tab: the cell at the place last focused, else the one before it (the last row
   * went), else the selected cell, else the first. The others take -1.
   */
  function sync(el: HTMLElement): void {
    const cells = cellsOf(el)
    const before = at ? cells.filter((c) => c.line < at!.line || (c.line === at!.line && c.pos <= at!.pos)) : []
    const current =
      cells.find((c) => at && c.line === at.line && c.pos === at.pos) ??
      before.sort((a, b) => a.line - b.line || a.pos - b.pos)[before.length - 1] ??
      cells.find((c) => c.el.closest('[aria-selected="true"]')) ??
      cells[0]
    // One query for the controls inside cells, not one per cell: the Modbus grid has 2000 cells.
    const stop = current ? targetOf(current.el) : null
    for (const c of cells) if (c.el !== stop && c.el.getAttribute('tabindex') !== '-1') c.el.tabIndex = -1
    for (const control of el.querySelectorAll<HTMLElement>(CONTROL_IN_CELL)) if (control !== stop && control.getAttribute('tabindex') !== '-1') control.tabIndex = -1
    if (stop && stop.getAttribute('tabindex') !== '0') stop.tabIndex = 0
    const lost = focusLost()
    // Without scrolling: in a table that draws only the rows in view, the focused row goes when it
    // scrolls out, and the replacement must not pull the view back to it.
    if (lost && stop) {
      focusedTarget = stop
      stop.focus({ preventScroll: true })
    } else if (lost) handOff()
  }

  function focusLost(): boolean {
    return focusedTarget !== null && !focusedTarget.isConnected && (document.activeElement === document.body || document.activeElement === null)
  }

  function handOff(): void {
    focusedTarget = null
    opts.emptied?.()?.focus()
  }

  function move(el: HTMLElement, to: Cell): void {
    at = { line: to.line, pos: to.pos }
    sync(el)
    targetOf(to.el).focus()
  }

  function onKeydown(event: KeyboardEvent): void {
    const el = root.value
    const target = event.target as HTMLElement
    const cellEl = el && cellOf(el, target)
    if (!el || !cellEl || event.altKey || event.metaKey || event.defaultPrevented) return
    const cells = cellsOf(el)
    const from = cells.find((c) => c.el === cellEl)
    if (!from) return
    const along = opts.lines === 'rows' ? { back: 'ArrowLeft', on: 'ArrowRight' } : { back: 'ArrowUp', on: 'ArrowDown' }
    const across = opts.lines === 'rows' ? { back: 'ArrowUp', on: 'ArrowDown' } : { back: 'ArrowLeft', on: 'ArrowRight' }
    // A text field keeps the keys it edits with: left and right leave it only from its ends.
    if (isText(target)) {
      const start = target.selectionStart ?? 0
      const end = target.selectionEnd ?? 0
      const leaves = (event.key === 'ArrowLeft' && start === 0 && end === 0) || (event.key === 'ArrowRight' && start === target.value.length && end === start)
      const vertical = ['ArrowUp', 'ArrowDown', 'PageUp', 'PageDown'].includes(event.key)
      if (!leaves && !vertical) return
    }
    let step: Parameters<typeof nextCell>[2] | null = null
    if (event.key === along.back) step = { line: 0, pos: -1 }
    else if (event.key === along.on) step = { line: 0, pos: 1 }
    else if (event.key === across.back) step = { line: -1, pos: 0 }
    else if (event.key === across.on) step = { line: 1, pos: 0 }
    else if (event.key === 'PageUp' || event.key === 'PageDown') {
      // Up and down the screen: across the rows of a table, along the columns of the Modbus grid.
      const by = pageOf(el, cellEl) * (event.key === 'PageUp' ? -1 : 1)
      step = opts.lines === 'rows' ? { line: by, pos: 0 } : { line: 0, pos: by }
    }
    else if (event.key === 'Home' && !isText(target)) step = event.ctrlKey ? 'first' : 'home'
    else if (event.key === 'End' && !isText(target)) step = event.ctrlKey ? 'last' : 'end'
    else if ((event.key === 'Enter' || event.key === ' ') && target === cellEl && !cellEl.matches(CONTROL)) {
      event.preventDefault()
      if (opts.activate) opts.activate(cellEl)
      else cellEl.click()
      return
    }
    if (step === null) return
    event.preventDefault()
    const to = nextCell(cells, from, step)
    if (to) move(el, to)
  }

  function onFocusin(event: FocusEvent): void {
    const el = root.value
    const cellEl = el && cellOf(el, event.target)
    if (!el || !cellEl) return
    at = { line: Number(cellEl.getAttribute(LINE)), pos: Number(cellEl.getAttribute(POS)) }
    focusedTarget = event.target as HTMLElement
    sync(el)
    opts.focused?.(cellEl)
  }

  // Rows come and go with the data: the Tab stop is set again after each change of the cells.
  let observer: MutationObserver | null = null
  const stop = watch(
    root,
    (el, was) => {
      observer?.disconnect()
      observer = null
      was?.removeEventListener('keydown', onKeydown)
      was?.removeEventListener('focusin', onFocusin)
      if (!el) {
        if (focusLost()) handOff()
        return
      }
      el.addEventListener('keydown', onKeydown)
      el.addEventListener('focusin', onFocusin)
      sync(el)
      if (typeof MutationObserver === 'function') {
        observer = new MutationObserver(() => sync(el))
        observer.observe(el, { childList: true, subtree: true, attributeFilter: [LINE, POS, 'aria-selected'] })
      }
    },
    { immediate: true, flush: 'post' },
  )
  // A grid that goes as a whole with its last row (its owner gives way to an empty state) takes the
  // focus with it.
  let focusedAtUnmount = false
  onBeforeUnmount(() => {
    stop()
    observer?.disconnect()
    focusedAtUnmount = root.value?.contains(document.activeElement) ?? false
    root.value?.removeEventListener('keydown', onKeydown)
    root.value?.removeEventListener('focusin', onFocusin)
  })
  onUnmounted(() => {
    if (focusedAtUnmount && (document.activeElement === document.body || document.activeElement === null)) handOff()
  })
}
