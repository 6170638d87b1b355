import { defineStore } from 'pinia'
import { useFrameLog } from '../lib/trafficLog'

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
  const log = useFrameLog<ModbusFrameEvent, ModbusFrameStats>({
    event: 'brask:frame',
    cap: MODBUS_FRAME_CAP,
    stats: () => ({ rx: 0, tx: 0, rxBytes: 0, txBytes: 0, exceptions: 0, garbage: 0 }),
    tsMs: (e) => e.ts_ms,
    count(e, tally) {
      const len = e.raw?.length ?? 0
      if (e.direction === 'recv') { tally.rx++; tally.rxBytes += len } else { tally.tx++; tally.txBytes += len }
      if (e.is_exception) tally.exceptions++
      if (e.kind === 'undecodable') tally.garbage++
    },
  })

  return { frames: log.frames, stats: log.stats, lost: log.lost, clear: log.clear, initListeners: log.listen, flush: log.flush }
})
