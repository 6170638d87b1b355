import { defineStore } from 'pinia'
import { shallowRef } from 'vue'
import { appendCapped, keptFrom, useTrafficLog } from '../lib/trafficLog'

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

interface ModbusFrameStats {
  rx: number
  tx: number
  rxBytes: number
  txBytes: number
  exceptions: number
  garbage: number
}

/** Every Modbus frame the core reports, for all devices; the newest 1000 kept, counters unbounded. */
export const useModbusFramesStore = defineStore('frames', () => {
  const frames = shallowRef<readonly ModbusFrame[]>([])
  const log = useTrafficLog<ModbusFrameEvent, ModbusFrameStats>({
    events: { 'brask:frame': (p) => p as ModbusFrameEvent },
    stats: () => ({ rx: 0, tx: 0, rxBytes: 0, txBytes: 0, exceptions: 0, garbage: 0 }),
    apply(batch, tally, nextId) {
      const now = Date.now()
      const added: ModbusFrame[] = []
      const keepFrom = keptFrom(batch.length, MODBUS_FRAME_CAP)
      for (let i = 0; i < batch.length; i++) {
        const e = batch[i]
        const len = e.raw?.length ?? 0
        if (e.direction === 'recv') { tally.rx++; tally.rxBytes += len } else { tally.tx++; tally.txBytes += len }
        if (e.is_exception) tally.exceptions++
        if (e.kind === 'undecodable') tally.garbage++
        const id = nextId()
        if (i >= keepFrom) added.push({ ...e, id, ts: e.ts_ms ? e.ts_ms : now })
      }
      frames.value = appendCapped(frames.value, added, MODBUS_FRAME_CAP)
    },
    clearLists: () => (frames.value = []),
  })

  return { frames, stats: log.stats, lost: log.lost, clear: log.clear, initListeners: log.listen, flush: log.flush }
})
