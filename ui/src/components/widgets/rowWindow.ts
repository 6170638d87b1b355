import { computed, nextTick, onBeforeUnmount, onMounted, ref, type Ref } from 'vue'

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
