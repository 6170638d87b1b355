import { computed, nextTick, onBeforeUnmount, onMounted, ref, type Ref } from 'vue'
import { pageOf, targetOf } from './gridKeys'

export interface RowWindowOptions {
  /** How many rows the list has. */
  count: () => number
  rowHeight: () => number
  /** Rows drawn beyond each edge of the view, so that a scroll shows drawn rows before the next update. */
  overscan: () => number
  /** The scroller changed size; measuring again when not given. */
  resized?: () => void
}

/**
 * The rows of a long list of equal-height rows that are in view of `scroller`, with a margin: a list
 * draws only those, so that it costs what a screenful costs however many rows it has.
 */
export function useRowWindow(scroller: Ref<HTMLElement | null>, opts: RowWindowOptions) {
  const scrollTop = ref(0)
  // A hidden scroller measures 0: the last height it had stands meanwhile, so that a list drawn while
  // hidden is not cut to its margin.
  const viewHeight = ref(400)

  // Never past a screenful from the end: a list that shrank under a deep scroll draws its last rows
  // (which lets the browser pull the scroll back) rather than nothing below a tall spacer.
  const first = computed(() => {
    const fromEnd = opts.count() - Math.ceil(viewHeight.value / opts.rowHeight()) - opts.overscan()
    return Math.max(0, Math.min(Math.floor(scrollTop.value / opts.rowHeight()) - opts.overscan(), fromEnd))
  })
  const last = computed(() => Math.min(opts.count(), Math.ceil((scrollTop.value + viewHeight.value) / opts.rowHeight()) + opts.overscan()))

  function measure(): void {
    const el = scroller.value
    if (!el) return
    scrollTop.value = el.scrollTop
    if (el.clientHeight > 0) viewHeight.value = el.clientHeight
  }

  /**
   * Takes the window at the list's end, as a scroller scrolled to its end shows it, without asking
   * the page where the scroller is (a question that lays the page out anew).
   */
  function atEnd(): void {
    scrollTop.value = Math.max(0, opts.count() * opts.rowHeight() - viewHeight.value)
  }

  /** Where the list is scrolled to, as last measured or set. */
  const top = () => scrollTop.value

  /** Scrolls to `to` pixels: the window is taken there at once, the scroller moved after the next drawing. */
  function scrollTo(to: number): void {
    scrollTop.value = to
    void nextTick(() => {
      if (scroller.value) scroller.value.scrollTop = to
    })
  }

  /** Scrolls the least that brings row `index` wholly into view, below a header `above` pixels tall. */
  function reveal(index: number, above = 0): void {
    const el = scroller.value
    if (!el) return
    const top = index * opts.rowHeight()
    if (top < el.scrollTop) el.scrollTop = top
    else if (top + above + opts.rowHeight() > el.scrollTop + el.clientHeight) el.scrollTop = top + above + opts.rowHeight() - el.clientHeight
    measure()
  }

  // A list mounted while hidden measures 0; draw again once it gets its size.
  let resize: ResizeObserver | null = null
  onMounted(() => {
    measure()
    if (typeof ResizeObserver === 'function' && scroller.value) {
      resize = new ResizeObserver(() => (opts.resized ? opts.resized() : measure()))
      resize.observe(scroller.value)
    }
  })
  onBeforeUnmount(() => resize?.disconnect())

  return { first, last, measure, reveal, atEnd, top, scrollTo }
}

/**
 * The keys of a grid (`table`, its cells placed with `gridCell`) whose rows are drawn through a row
 * window over `scroller`, as a keydown handler to attach in the capture phase: Ctrl+Home and Ctrl+End
 * go to the first and last row of the whole list, Page Up and Page Down a screenful up or down. When
 * that row is not drawn, the list scrolls to it first (below the table's heading) and then gives its
 * cell (in the same column; the first or last for Ctrl+Home and Ctrl+End) the focus. Any other key,
 * and a row already drawn, is left to the grid's own keys.
 */
export function jumpsPastWindow(
  scroller: Ref<HTMLElement | null>,
  table: Ref<HTMLElement | null>,
  count: () => number,
  win: Pick<ReturnType<typeof useRowWindow>, 'first' | 'last' | 'measure' | 'reveal'>,
): (event: KeyboardEvent) => Promise<void> {
  return async (event) => {
    const el = scroller.value
    const grid = table.value
    const cell = (event.target as HTMLElement).closest<HTMLElement>('[data-grid-line]')
    if (!el || !grid || !cell || event.altKey || event.metaKey) return
    const from = Number(cell.getAttribute('data-grid-line'))
    const end = count() - 1
    let line: number
    if (event.ctrlKey && (event.key === 'Home' || event.key === 'End')) line = event.key === 'Home' ? 0 : end
    else if (event.key === 'PageUp') line = Math.max(0, from - pageOf(grid, cell))
    else if (event.key === 'PageDown') line = Math.min(end, from + pageOf(grid, cell))
    else return
    if (line >= win.first.value && line < win.last.value) return
    event.preventDefault()
    event.stopPropagation()
    if (event.key === 'Home') el.scrollTop = 0
    else if (event.key === 'End') el.scrollTop = el.scrollHeight
    else win.reveal(line, grid.querySelector('thead')?.getBoundingClientRect().height ?? 0)
    win.measure()
    await nextTick()
    const cells = el.querySelectorAll<HTMLElement>(`[data-grid-line="${line}"]`)
    const pos = cell.getAttribute('data-grid-pos')
    const to = event.key === 'Home' ? cells[0] : event.key === 'End' ? cells[cells.length - 1] : [...cells].find((c) => c.getAttribute('data-grid-pos') === pos)
    if (to) targetOf(to).focus()
  }
}
