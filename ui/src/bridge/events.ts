import { listenAll, stopWatchingForTests } from './index'
import { admitTraffic, isTrafficEvent, resetStreamLossForTests } from './streamLoss'

// The page takes every event the core pushes; each store registers handlers for the event names
// it knows (the protocols' own names come with their bindings), so this layer names none.
export type BridgeHandler<T = unknown> = (payload: T) => void

const handlers = new Map<string, BridgeHandler[]>()
let subscription: Promise<void> | null = null
let unlisten: (() => void)[] = []

function dispatch(name: string, payload: unknown): void {
  if (isTrafficEvent(name)) admitTraffic(name, payload, deliver)
  else deliver(name, payload)
}

function deliver(name: string, payload: unknown): void {
  for (const handler of [...(handlers.get(name) ?? [])]) {
    try {
      handler(payload)
    } catch (error) {
      console.error('Bridge handler for ' + name + ' failed', error)
    }
  }
}

/** Subscribes the event stream once; concurrent callers share the one attempt, a failure lets the next call retry. */
export function initBridge(): Promise<void> {
  if (!subscription) {
    subscription = listenAll(dispatch).then(
      (off) => {
        unlisten = [off]
      },
      (error) => {
        subscription = null
        throw error
      },
    )
  }
  return subscription
}

export function on<T = unknown>(name: string, handler: BridgeHandler<T>): () => void {
  let list = handlers.get(name)
  if (!list) handlers.set(name, (list = []))
  list.push(handler as BridgeHandler)
  return () => {
    const at = list.indexOf(handler as BridgeHandler)
    if (at >= 0) list.splice(at, 1)
  }
}

/** Forgets the subscription (tests only). */
export function resetBridgeForTests(): void {
  for (const off of unlisten) off()
  unlisten = []
  subscription = null
  handlers.clear()
  resetStreamLossForTests()
  stopWatchingForTests()
}
