// What every protocol's traffic store shares: its events declared as traffic, the records that
// never reached the list counted, bursts applied once per drawn frame, counters that are added
// per batch and cover every record (also those past the list's cap), ids that never restart.
import { reactive, ref, shallowRef, type UnwrapNestedRefs } from 'vue'
import { on } from '../bridge/events'
import { declareTraffic, onLost } from '../bridge/streamLoss'
import { FrameBatcher } from './batcher'
import { listenOnce } from './deviceProject'

/** The list with `added` appended, only its newest `cap` kept. */
export function appendCapped<T>(list: readonly T[], added: T[], cap: number): readonly T[] {
  if (added.length === 0) return list
  const next = list.concat(added)
  return next.length > cap ? next.slice(next.length - cap) : next
}

/** The first index of a batch whose records can still be among the newest `cap`. */
export function keptFrom(batchLength: number, cap: number): number {
  return Math.max(0, batchLength - cap)
}

export interface TrafficLogOptions<E, S extends { [K in keyof S]: number }> {
  /** Each traffic event with what a payload becomes in the batch. */
  events: Record<string, (payload: unknown) => E>
  /** The counters at zero. */
  stats: () => S
  /** Takes one batch: counts into `tally` (added to the counters afterwards), lists with `nextId`. */
  apply(batch: E[], tally: S, nextId: () => number): void
  /** Empties the store's own lists. */
  clearLists(): void
}

export function useTrafficLog<E, S extends { [K in keyof S]: number }>(opts: TrafficLogOptions<E, S>) {
  const names = Object.keys(opts.events)
  declareTraffic(names)
  const stats = reactive(opts.stats()) as UnwrapNestedRefs<S> & S
  // Records never listed (lost on the way, or too late to be current), since start or the last clear.
  const lost = ref(0)
  for (const name of names) onLost(name, (n) => (lost.value += n))
  let id = 1
  const nextId = () => id++

  const batcher = new FrameBatcher<E>((batch) => {
    const tally = opts.stats()
    opts.apply(batch, tally, nextId)
    for (const key of Object.keys(tally) as (keyof S)[]) (stats as S)[key] = ((stats as S)[key] + tally[key]) as S[keyof S]
  })

  const listen = listenOnce(() => {
    for (const [name, arrive] of Object.entries(opts.events)) on(name, (payload) => batcher.push(arrive(payload)))
  })

  function clear(): void {
    batcher.drop()
    opts.clearLists()
    lost.value = 0
    Object.assign(stats, opts.stats())
  }

  /** Applies records still waiting for the next drawn frame (tests). */
  function flush(): void {
    batcher.flush()
  }

  return { stats, lost, listen, clear, flush }
}

/** A listed frame: the event with its id and `ts`, the core's time or the page's clock when the core gave none. */
export type Stamped<E> = E & { id: number; ts: number }

export interface FrameLogOptions<E, S extends { [K in keyof S]: number }> {
  event: string
  /** The frames kept, the newest ones. */
  cap: number
  stats: () => S
  /** The core's time of the frame in epoch milliseconds; 0 or none means it gave none. */
  tsMs: (e: E) => number | undefined
  /** Adds one frame to the counters. */
  count: (e: E, tally: S) => void
}

/** A traffic store of one event: its frames, oldest first, and the counters of every frame since start or the last clear. */
export function useFrameLog<E extends object, S extends { [K in keyof S]: number }>(opts: FrameLogOptions<E, S>) {
  const frames = shallowRef<readonly Stamped<E>[]>([])
  const log = useTrafficLog<E, S>({
    events: { [opts.event]: (p) => p as E },
    stats: opts.stats,
    apply(batch, tally, nextId) {
      const now = Date.now()
      // A batch's frames pushed past the cap at once are only counted.
      const keepFrom = keptFrom(batch.length, opts.cap)
      const added: Stamped<E>[] = []
      for (let i = 0; i < batch.length; i++) {
        const e = batch[i]
        opts.count(e, tally)
        const id = nextId()
        if (i >= keepFrom) added.push({ ...e, id, ts: opts.tsMs(e) || now })
      }
      frames.value = appendCapped(frames.value, added, opts.cap)
    },
    clearLists: () => (frames.value = []),
  })
  return { frames, ...log }
}
