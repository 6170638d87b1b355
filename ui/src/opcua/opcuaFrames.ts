import { defineStore } from 'pinia'
import { reactive, ref, shallowRef } from 'vue'
import { initBridge, on } from '../bridge/events'
import { onLost } from '../bridge/streamLoss'
import { FrameBatcher } from '../lib/batcher'
import type { OpcuaCall, OpcuaCallEvent, OpcuaChunk, OpcuaFrameEvent } from './types'
import { CALL_CAP, CHUNK_CAP } from './wireRows'

type Arrival = { call: OpcuaCallEvent; ts: number } | { chunk: OpcuaFrameEvent }

function appendCapped<T>(list: readonly T[], added: T[], cap: number): readonly T[] {
  if (added.length === 0) return list
  const next = list.concat(added)
  return next.length > cap ? next.slice(next.length - cap) : next
}

/** The service calls and UA TCP chunks of every OPC UA server since start-up. */
export const useOpcuaFramesStore = defineStore('opcuaFrames', () => {
  const frames = shallowRef<readonly OpcuaCall[]>([])
  const wire = shallowRef<readonly OpcuaChunk[]>([])
  const stats = reactive({ total: 0, errors: 0 })
  // Calls and chunks never listed (lost on the way), since the last clearing.
  const lost = ref(0)
  onLost('brask:opcua:call', (n) => (lost.value += n))
  onLost('brask:opcua:frame', (n) => (lost.value += n))
  // One counter for both lists, never reset, so a kept selection never names a later entry.
  let nextId = 1
  let listening: Promise<void> | null = null

  // Bursts of traffic cost one reactive update per drawn frame.
  const batcher = new FrameBatcher<Arrival>((batch) => {
    const calls: OpcuaCall[] = []
    const chunks: OpcuaChunk[] = []
    for (const a of batch) {
      if ('call' in a) {
        calls.push({ ...a.call, id: nextId++, ts: a.ts })
        stats.total++
        if (!a.call.statusGood) stats.errors++
      } else {
        chunks.push({ ...a.chunk, id: nextId++ })
      }
    }
    frames.value = appendCapped(frames.value, calls, CALL_CAP)
    wire.value = appendCapped(wire.value, chunks, CHUNK_CAP)
  })

  function clear(): void {
    batcher.drop()
    frames.value = []
    wire.value = []
    lost.value = 0
    Object.assign(stats, { total: 0, errors: 0 })
  }

  function initListeners(): Promise<void> {
    if (!listening) {
      listening = initBridge().then(() => {
        on<OpcuaCallEvent>('brask:opcua:call', (call) => batcher.push({ call, ts: Date.now() }))
        on<OpcuaFrameEvent>('brask:opcua:frame', (chunk) => batcher.push({ chunk }))
      })
      listening.catch(() => (listening = null))
    }
    return listening
  }

  /** Applies arrivals still waiting for the next animation frame (tests). */
  function flush(): void {
    batcher.flush()
  }

  return { frames, wire, stats, lost, clear, initListeners, flush }
})
