// Traffic records the page never lists: those the core could not hand over in time (it marks the
// next record it sends with how many it lost), and those the event stream thinned out for a page
// that is behind. Records that arrive too late to be shown as current are held back instead, the
// newest of them kept, and listed once the page has caught up, so that a page that fell behind
// ends on the newest traffic rather than on what it managed to list before it fell behind. Each
// traffic view counts what it lost; the health chip says while the page is behind.
import { computed, ref } from 'vue'

/** A traffic record older than this on arrival is held back: a list showing it at once would lie about now. */
export const STALE_MS = 3000
/** How long after the last loss the page still reports that it was behind. */
export const BEHIND_FOR_MS = 10_000
/** The page has caught up when no late record came for this long (or a current one came). */
export const CATCH_UP_MS = 300
/** Late records held per event at most: more than any list keeps. */
export const HOLD_MAX = 2000

// The events that carry traffic records, as the protocols declare them.
const TRAFFIC_EVENTS = new Set<string>()

/** Marks events as traffic: thinned for a page that is behind, counted when lost, held back when late. */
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
let lossTimer: ReturnType<typeof setTimeout> | null = null

const lostLately = ref(false)
/** Records lost within the last BEHIND_FOR_MS. */
export const lostRecently = ref(0)
/** Late records wait for the page to catch up. */
const holding = ref(false)
/** True while the page holds late records or lost some within the last BEHIND_FOR_MS. */
export const streamBehind = computed(() => holding.value || lostLately.value)

export function noteLost(event: string, n: number): void {
  if (!(n > 0)) return
  for (const h of [...(handlers.get(event) ?? [])]) h(n)
  lostRecently.value += n
  lostLately.value = true
  if (lossTimer !== null) clearTimeout(lossTimer)
  lossTimer = setTimeout(() => {
    lossTimer = null
    lostLately.value = false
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

type Deliver = (event: string, payload: unknown) => void

// Late records per event, oldest first, with where they go once the page has caught up.
const held = new Map<string, unknown[]>()
let deliverHeld: Deliver | null = null
let lastHeldAt = 0
let catchUpTimer: ReturnType<typeof setTimeout> | null = null

/** Keeps the newest HOLD_MAX of an event's late records; the older ones are lost. */
function trim(event: string, list: unknown[]): void {
  if (list.length <= HOLD_MAX) return
  const drop = list.length - HOLD_MAX
  list.splice(0, drop)
  noteLost(event, drop)
}

function release(event: string): void {
  const list = held.get(event)
  if (!list) return
  held.delete(event)
  trim(event, list)
  holding.value = held.size > 0
  for (const payload of list) deliverHeld?.(event, payload)
}

function releaseAll(): void {
  for (const event of [...held.keys()]) release(event)
}

function watchCatchUp(wait: number): void {
  if (catchUpTimer !== null) return
  catchUpTimer = setTimeout(() => {
    catchUpTimer = null
    const quiet = Date.now() - lastHeldAt
    if (quiet >= CATCH_UP_MS) releaseAll()
    else watchCatchUp(CATCH_UP_MS - quiet)
  }, wait)
}

/**
 * Takes one traffic record: what it says about losses before it is counted; a current record goes
 * to `deliver` at once, after the late records of its event that were held back; a late one is
 * held back until the page has caught up. Answers whether it was delivered now.
 */
export function admitTraffic(event: string, payload: unknown, deliver: Deliver, now = Date.now()): boolean {
  const before = payload && typeof payload === 'object' ? (payload as { lost?: unknown }).lost : undefined
  if (typeof before === 'number' && before > 0) noteLost(event, before)
  const ts = recordTime(payload)
  if (ts > 0 && lateness(ts, now) > STALE_MS) {
    deliverHeld = deliver
    let list = held.get(event)
    if (!list) held.set(event, (list = []))
    list.push(payload)
    // Trimmed in steps, so that a long backlog costs no splice per record.
    if (list.length >= 2 * HOLD_MAX) trim(event, list)
    holding.value = true
    lastHeldAt = Date.now()
    watchCatchUp(CATCH_UP_MS)
    return false
  }
  release(event)
  deliver(event, payload)
  return true
}

/** Forgets every handler and the state (tests only). */
export function resetStreamLossForTests(): void {
  handlers.clear()
  held.clear()
  holding.value = false
  deliverHeld = null
  windowStart = 0
  windowMin = Infinity
  previousMin = Infinity
  if (lossTimer !== null) clearTimeout(lossTimer)
  lossTimer = null
  if (catchUpTimer !== null) clearTimeout(catchUpTimer)
  catchUpTimer = null
  lostLately.value = false
  lostRecently.value = 0
}
