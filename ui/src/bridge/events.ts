import { listen } from './index'
import { admitTraffic, isTrafficEvent, resetStreamLossForTests } from './streamLoss'

// The core's event names the interface subscribes at start-up, in subscription order.
export const BRIDGE_EVENTS = [
  'brask:frame',
  'brask:state',
  'brask:data',
  'brask:clients',
  'brask:dlt:frame',
  'brask:dlt:state',
  'brask:dlt:data',
  'brask:dlt:clients',
  'brask:opcua:frame',
  'brask:opcua:call',
  'brask:opcua:state',
  'brask:opcua:data',
  'brask:opcua:clients',
  'brask:iec:frame',
  'brask:iec:state',
  'brask:iec:data',
  'brask:iec:clients',
  'diag:update',
] as const

export type BridgeEvent = (typeof BRIDGE_EVENTS)[number]
export type BridgeHandler<T = unknown> = (payload: T) => void

const handlers = new Map<string, BridgeHandler[]>(BRIDGE_EVENTS.map((name) => [name, []]))
let subscription: Promise<void> | null = null
let unlisten: (() => void)[] = []

function dispatch(name: string, payload: unknown): void {
  if (isTrafficEvent(name) && !admitTraffic(name, payload)) return
  for (const handler of [...(handlers.get(name) ?? [])]) {
    try {
      handler(payload)
    } catch (error) {
      console.error('Bridge handler for ' + name + ' failed', error)
    }
  }
}

/** Subscribes all bridge events once; concurrent callers share the one attempt, a failure lets the next call retry. */
export function initBridge(): Promise<void> {
  if (!subscription) {
    subscription = Promise.all(BRIDGE_EVENTS.map((name) => listen(name, (payload) => dispatch(name, payload)))).then(
      (offs) => {
        unlisten = offs
      },
      (error) => {
        subscription = null
        throw error
      },
    )
  }
  return subscription
}

export function on<T = unknown>(name: BridgeEvent, handler: BridgeHandler<T>): () => void {
  const list = handlers.get(name)!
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
  for (const list of handlers.values()) list.length = 0
  resetStreamLossForTests()
}
