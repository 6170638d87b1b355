import { defineStore } from 'pinia'
import { shallowRef } from 'vue'
import { appendCapped, useTrafficLog } from '../lib/trafficLog'
import type { OpcuaCall, OpcuaCallEvent, OpcuaChunk, OpcuaFrameEvent } from './types'
import { CALL_CAP, CHUNK_CAP } from './wireRows'

type Arrival = { call: OpcuaCallEvent; ts: number } | { chunk: OpcuaFrameEvent }

/** The service calls and UA TCP chunks of every OPC UA server since start-up. */
export const useOpcuaFramesStore = defineStore('opcuaFrames', () => {
  const frames = shallowRef<readonly OpcuaCall[]>([])
  const wire = shallowRef<readonly OpcuaChunk[]>([])
  // One id counter for both lists, never reset, so a kept selection never names a later entry.
  const log = useTrafficLog<Arrival, { total: number; errors: number }>({
    events: {
      'brask:opcua:call': (call) => ({ call: call as OpcuaCallEvent, ts: Date.now() }),
      'brask:opcua:frame': (chunk) => ({ chunk: chunk as OpcuaFrameEvent }),
    },
    stats: () => ({ total: 0, errors: 0 }),
    apply(batch, tally, nextId) {
      const calls: OpcuaCall[] = []
      const chunks: OpcuaChunk[] = []
      for (const a of batch) {
        if ('call' in a) {
          calls.push({ ...a.call, id: nextId(), ts: a.ts })
          tally.total++
          if (!a.call.statusGood) tally.errors++
        } else {
          chunks.push({ ...a.chunk, id: nextId() })
        }
      }
      frames.value = appendCapped(frames.value, calls, CALL_CAP)
      wire.value = appendCapped(wire.value, chunks, CHUNK_CAP)
    },
    clearLists() {
      frames.value = []
      wire.value = []
    },
  })

  return { frames, wire, stats: log.stats, lost: log.lost, clear: log.clear, initListeners: log.listen, flush: log.flush }
})
