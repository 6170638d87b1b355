import { defineStore } from 'pinia'
import { useFrameLog } from '../lib/trafficLog'
import type { DltFrameEvent, DltFrameStats } from './types'

export const DLT_FRAME_CAP = 1000

/** Every DL/T 645 frame the core reports, for all meters: the newest 1000 kept, counters unbounded. */
export const useDltFramesStore = defineStore('dltFrames', () => {
  const log = useFrameLog<DltFrameEvent, DltFrameStats>({
    event: 'brask:dlt:frame',
    cap: DLT_FRAME_CAP,
    stats: () => ({ rx: 0, tx: 0, errors: 0, rxBytes: 0, txBytes: 0 }),
    tsMs: (e) => e.tsMs,
    count(e, tally) {
      const len = e.raw?.length ?? 0
      if (e.direction === 'recv') { tally.rx++; tally.rxBytes += len } else { tally.tx++; tally.txBytes += len }
      if (e.error) tally.errors++
    },
  })

  return { frames: log.frames, stats: log.stats, lost: log.lost, clear: log.clear, initListeners: log.listen, flush: log.flush }
})
