// Traffic records the page never lists: those the core could not hand over in time (it marks the
// next record it sends with how many it lost), those the event stream thinned out for a page that
// is behind, and those that arrived too late to be shown as current. Each traffic view counts its
// own; the health chip says while the page is losing any.
import { ref } from 'vue'

/** A traffic record older than this on arrival is not listed: a list showing it would lie about now. */
export const STALE_MS = 3000
/** How long after the last loss the page still reports that it is behind. */
export const BEHIND_FOR_MS = 10_000

// The events that carry traffic records, as the protocols declare them.
const TRAFFIC_EVENTS = new Set<string>()

/** Marks events as traffic: thinned for a page that is behind, counted when lost, dropped when stale. */
export function declareTraffic(events: readonly string[]): void {
  for (const e of events) TRAFFIC_EVENTS.add(e)
}

export function isTrafficEvent(event: string): boolean {
  return TRAFFIC_EVENTS.has(event)
}

export function trafficEvents(): string[] {
  return [...TRAFFIC_EVENTS]
}

type LossHandler = (n: number) => void
const handlers = new Map<string, LossHandler[]>()
let behindTimer: ReturnType<typeof setTimeout> | null = null

/** True while records were lost within the last BEHIND_FOR_MS; `lostRecently` counts them. */
export const streamBehind = ref(false)
export const lostRecently = ref(0)

export function noteLost(event: string, n: number): void {
  if (!(n > 0)) return
  for (const h of [...(handlers.get(event) ?? [])]) h(n)
  lostRecently.value += n
  streamBehind.value = true
  if (behindTimer !== null) clearTimeout(behindTimer)
  behindTimer = setTimeout(() => {
    behindTimer = null
    streamBehind.value = false
    lostRecently.value = 0
  }, BEHIND_FOR_MS)
}

/** Calls `handler` with each count of lost records of the event; answers the function that stops it. */
export function onLost(event: string, handler: LossHandler): () => void {
  const list = handlers.get(event) ?? []
  list.push(handler)
  handlers.set(event, list)
  return () => {
    const at = list.indexOf(handler)
    if (at >= 0) list.splice(at, 1)
  }
}

/** The record's own time (the core's clock), or 0 when it carries none. */
function recordTime(payload: unknown): number {
  if (!payload || typeof payload !== 'object') return 0
  const p = payload as { ts_ms?: unknown; tsMs?: unknown }
  const ts = p.ts_ms ?? p.tsMs
  return typeof ts === 'number' ? ts : 0
}

// A record's delay is measured against the quickest record of the last minute or so (two windows
// of 30 s), not against the page's clock alone: what the core's clock and the page's differ by, and
// the stream's own delay, are then no lateness.
const WINDOW_MS = 30_000
let windowStart = 0
let windowMin = Infinity
let previousMin = Infinity

function lateness(ts: number, now: number): number {
  if (now - windowStart > WINDOW_MS) {
    previousMin = windowMin
    windowMin = Infinity
    windowStart = now
  }
  const offset = now - ts
  if (offset < windowMin) windowMin = offset
  return offset - Math.min(windowMin, previousMin)
}

/**
 * Takes what a traffic record says about losses before it; answers false when the record itself
 * is too late to be listed (it is then counted as lost).
 */
export function admitTraffic(event: string, payload: unknown, now = Date.now()): boolean {
  const before = payload && typeof payload === 'object' ? (payload as { lost?: unknown }).lost : undefined
  let lost = typeof before === 'number' && before > 0 ? before : 0
  const ts = recordTime(payload)
  const stale = ts > 0 && lateness(ts, now) > STALE_MS
  if (stale) lost += 1
  if (lost > 0) noteLost(event, lost)
  return !stale
}

/** Forgets every handler and the state (tests only). */
export function resetStreamLossForTests(): void {
  handlers.clear()
  windowStart = 0
  windowMin = Infinity
  previousMin = Infinity
  if (behindTimer !== null) clearTimeout(behindTimer)
  behindTimer = null
  streamBehind.value = false
  lostRecently.value = 0
}
