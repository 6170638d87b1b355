import { defineStore } from 'pinia'
import { useFrameLog } from '../lib/trafficLog'
import { isErrorFrame, type IecFrameEvent } from './points'

export const IEC_FRAME_CAP = 1500

/** Every APDU of every IEC 104 station since start-up: the newest 1500 kept, counters since the last clearing. */
export const useIecFramesStore = defineStore('iecFrames', () => {
  const log = useFrameLog<IecFrameEvent, { rx: number; tx: number; errors: number }>({
    event: 'brask:iec:frame',
    cap: IEC_FRAME_CAP,
    stats: () => ({ rx: 0, tx: 0, errors: 0 }),
    tsMs: (e) => e.tsMs,
    count(e, tally) {
      if (e.direction === 'rx') tally.rx++
      else tally.tx++
      if (isErrorFrame(e)) tally.errors++
    },
  })

  return { frames: log.frames, stats: log.stats, lost: log.lost, clear: log.clear, initListeners: log.listen, flush: log.flush }
})
