import { defineStore } from 'pinia'
import { useFrameLog } from '../lib/trafficLog'
import type { DltFrameEvent, DltFrameStats } from './types'

export const DLT_FRAME_CAP = 1000

/**
 * A good frame's only note: how many refused frames the program left out just before it (it lists at
 * most ten a second of those a meter sees). None when the frame carries a reason of its own.
 */
export function droppedBefore(error: string | null | undefined): number | null {
  const m = /^\[dropped (\d+)\]$/.exec(error ?? '')
  return m ? Number(m[1]) : null
}

/** The reason a frame is shown as illegal: none for a good frame that carries only that note. */
export function illegalReason(error: string | null | undefined): string | null {
  return error && droppedBefore(error) === null ? error : null
}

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
      // The refused frames left out are counted; the good frame that tells of them is not.
      const dropped = droppedBefore(e.error)
      if (dropped !== null) tally.errors += dropped
      else if (e.error) tally.errors++
    },
  })

  return { frames: log.frames, stats: log.stats, lost: log.lost, clear: log.clear, initListeners: log.listen, flush: log.flush }
})
