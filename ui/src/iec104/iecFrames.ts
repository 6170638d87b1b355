import { defineStore } from 'pinia'
import { reactive, ref, shallowRef } from 'vue'
import { initBridge, on } from '../bridge/events'
import { onLost } from '../bridge/streamLoss'
import { FrameBatcher } from '../lib/batcher'
import { isErrorFrame, type IecFrame, type IecFrameEvent } from './points'

export const IEC_FRAME_CAP = 1500

/** Every APDU of every IEC 104 station since start-up: the newest 1500 kept, counters since the last clearing. */
export const useIecFramesStore = defineStore('iecFrames', () => {
  const frames = shallowRef<readonly IecFrame[]>([])
  const stats = reactive({ rx: 0, tx: 0, errors: 0 })
  // APDUs never listed (lost on the way, or too late to be current), since the last clearing.
  const lost = ref(0)
  onLost('brask:iec:frame', (n) => (lost.value += n))
  let nextId = 1
  let listening: Promise<void> | null = null

  const batcher = new FrameBatcher<IecFrameEvent>((batch) => {
    const now = Date.now()
    const keepFrom = Math.max(0, batch.length - IEC_FRAME_CAP)
    const added: IecFrame[] = []
    batch.forEach((e, i) => {
      if (e.direction === 'rx') stats.rx++
      else stats.tx++
      if (isErrorFrame(e)) stats.errors++
      const id = nextId++
      if (i >= keepFrom) added.push({ ...e, id, ts: e.tsMs ? e.tsMs : now })
    })
    const merged = frames.value.concat(added)
    frames.value = merged.length > IEC_FRAME_CAP ? merged.slice(merged.length - IEC_FRAME_CAP) : merged
  })

  function clear(): void {
    batcher.drop()
    frames.value = []
    lost.value = 0
    Object.assign(stats, { rx: 0, tx: 0, errors: 0 })
  }

  function initListeners(): Promise<void> {
    if (!listening) {
      listening = initBridge().then(() => {
        on<IecFrameEvent>('brask:iec:frame', (payload) => batcher.push(payload))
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
