import { defineStore } from 'pinia'
import { shallowRef } from 'vue'
import { appendCapped, keptFrom, useTrafficLog } from '../lib/trafficLog'
import { isErrorFrame, type IecFrame, type IecFrameEvent } from './points'

export const IEC_FRAME_CAP = 1500

/** Every APDU of every IEC 104 station since start-up: the newest 1500 kept, counters since the last clearing. */
export const useIecFramesStore = defineStore('iecFrames', () => {
  const frames = shallowRef<readonly IecFrame[]>([])
  const log = useTrafficLog<IecFrameEvent, { rx: number; tx: number; errors: number }>({
    events: { 'brask:iec:frame': (p) => p as IecFrameEvent },
    stats: () => ({ rx: 0, tx: 0, errors: 0 }),
    apply(batch, tally, nextId) {
      const now = Date.now()
      const keepFrom = keptFrom(batch.length, IEC_FRAME_CAP)
      const added: IecFrame[] = []
      batch.forEach((e, i) => {
        if (e.direction === 'rx') tally.rx++
        else tally.tx++
        if (isErrorFrame(e)) tally.errors++
        const id = nextId()
        if (i >= keepFrom) added.push({ ...e, id, ts: e.tsMs ? e.tsMs : now })
      })
      frames.value = appendCapped(frames.value, added, IEC_FRAME_CAP)
    },
    clearLists: () => (frames.value = []),
  })

  return { frames, stats: log.stats, lost: log.lost, clear: log.clear, initListeners: log.listen, flush: log.flush }
})
