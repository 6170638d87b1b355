// The keyboard of every row of tabs (the header's Data and Frames, a dialog's tabs, a traffic
// view's): one Tab stop, the tab shown; the arrow keys, Home and End choose among the tabs, as a
// screen reader announcing a tab list leads its user to expect.
import { nextTick } from 'vue'

/** The tab index of the tab at `at` in a row showing `current` (a row whose shown tab is not among its keys gives its first the stop). */
export function tabStop(keys: readonly string[], current: string, at: number): 0 | -1 {
  return at === Math.max(0, keys.indexOf(current)) ? 0 : -1
}

/** Handles a key pressed in a row of tabs: chooses the tab it leads to and puts the focus on it. */
export function onTabRowKey(event: KeyboardEvent, keys: readonly string[], current: string, choose: (key: string) => void): void {
  const n = keys.length
  if (n === 0 || event.altKey || event.ctrlKey || event.metaKey) return
  const at = Math.max(0, keys.indexOf(current))
  const next = { ArrowRight: (at + 1) % n, ArrowLeft: (at - 1 + n) % n, Home: 0, End: n - 1 }[event.key]
  if (next === undefined) return
  event.preventDefault()
  const row = event.currentTarget as HTMLElement | null
  choose(keys[next])
  void nextTick(() => row?.querySelectorAll<HTMLElement>('[role="tab"]')[next]?.focus())
}
