import { defineStore } from 'pinia'
import { reactive, ref, shallowRef } from 'vue'
import { initBridge, on } from '../bridge/events'
import { onLost } from '../bridge/streamLoss'
import { FrameBatcher } from '../lib/batcher'

/** "brask:frame" payload. */
export interface ModbusFrameEvent {
  device_id: string
  direction: 'recv' | 'send'
  unit_id: number
  transaction_id: number
  function: number
  is_exception: boolean
  raw: number[]
  kind: 'decoded' | 'undecodable'
  error?: string
  ts_ms: number
}

export interface ModbusFrame extends ModbusFrameEvent {
  id: number
  ts: number
}

export const MODBUS_FRAME_CAP = 1000

/** Every Modbus frame the core reports, for all devices; the newest 1000 kept, counters unbounded. */
export const useFramesStore = defineStore('frames', () => {
  const frames = shallowRef<readonly ModbusFrame[]>([])
  const stats = reactive({ rx: 0, tx: 0, rxBytes: 0, txBytes: 0, exceptions: 0, garbage: 0 })
  // Frames never listed (lost on the way, or too late to be current), since start or the last clear.
  const lost = ref(0)
  onLost('brask:frame', (n) => (lost.value += n))
  let nextId = 1
  let listening: Promise<void> | null = null

  const batcher = new FrameBatcher<ModbusFrameEvent>((batch) => {
    let rx = 0, tx = 0, rxBytes = 0, txBytes = 0, exceptions = 0, garbage = 0
    const now = Date.now()
    const added: ModbusFrame[] = []
    // Only the newest records can survive the cap, so older ones of a large batch are only counted.
    const keepFrom = Math.max(0, batch.length - MODBUS_FRAME_CAP)
    for (let i = 0; i < batch.length; i++) {
      const e = batch[i]
      const len = e.raw?.length ?? 0
      if (e.direction === 'recv') { rx++; rxBytes += len } else { tx++; txBytes += len }
      if (e.is_exception) exceptions++
      if (e.kind === 'undecodable') garbage++
      const id = nextId++
      if (i >= keepFrom) added.push({ ...e, id, ts: e.ts_ms ? e.ts_ms : now })
    }
    const merged = frames.value.concat(added)
    frames.value = merged.length > MODBUS_FRAME_CAP ? merged.slice(merged.length - MODBUS_FRAME_CAP) : merged
    stats.rx += rx; stats.tx += tx; stats.rxBytes += rxBytes; stats.txBytes += txBytes
    stats.exceptions += exceptions; stats.garbage += garbage
  })

  function clear(): void {
    batcher.drop()
    frames.value = []
    lost.value = 0
    Object.assign(stats, { rx: 0, tx: 0, rxBytes: 0, txBytes: 0, exceptions: 0, garbage: 0 })
  }

  function initListeners(): Promise<void> {
    if (!listening) {
      listening = initBridge().then(() => {
        on<ModbusFrameEvent>('brask:frame', (payload) => batcher.push(payload))
      })
      listening.catch(() => (listening = null))
    }
    return listening
  }

  /** Applies frames still waiting for the next animation frame (tests). */
  function flush(): void {
    batcher.flush()
  }

  return { frames, stats, lost, clear, initListeners, flush }
})
