import { defineStore } from 'pinia'
import { reactive, ref, shallowRef } from 'vue'
import { errorText, invoke } from '../bridge'
import { on } from '../bridge/events'
import { deepCopy, listenOnce, loadProjectText } from '../lib/deviceProject'
import { appendCapped, keptFrom, useTrafficLog } from '../lib/trafficLog'
import { writeKey } from '../lib/storage'
import { useTimedError } from '../lib/timedError'
import { translate, useI18nStore } from '../stores/i18n'
import { ALL_KINDS, deviceIdsOf, tcpPortsOf } from '../protocols/registry'
import { freshMeterId, lowestFreePort } from './meterForm'

export const DLT_PROJECT_CACHE_KEY = 'brask-one-dlt-project-cache'
export const DLT_FRAME_CAP = 1000

export type DltFormat =
  | { kind: 'bcd'; int_digits: number; frac_digits: number; signed: boolean }
  | { kind: 'bin'; bytes: number; frac_digits: number; signed: boolean }
  | { kind: 'float' }

export interface DltItem {
  di: string
  format: DltFormat
  value: number
  writable: boolean
  simulation: Record<string, unknown> | null
}

export interface DltMeter {
  id: string
  name: string
  connection: { kind: 'tcp'; port: number } | { kind: 'serial'; uri: string }
  version: '1997' | '2007'
  address: { mode: 'fixed'; meter: string } | { mode: 'any' }
  password: string
  items: DltItem[]
}

export interface DltProject {
  formatVersion: number
  name: string
  tickIntervalMs: number
  devices: DltMeter[]
}

/** One row of `dlt_items`. */
export interface DltItemRow {
  di: string
  format: DltFormat
  value: number | null
  bytes: number[]
  writable: boolean
}

/** "brask:dlt:frame" payload (camel case, as the core writes it). */
export interface DltFrameEvent {
  deviceId: string
  direction: 'recv' | 'send'
  meter: string
  version: '1997' | '2007'
  control: number
  di: string | null
  raw: number[]
  error: string | null
  tsMs: number
}

export interface DltFrame extends DltFrameEvent {
  id: number
  /** `tsMs`, or the interface's clock on arrival when the core gave none. */
  ts: number
}

/** Traffic counters since start or the last clear, not limited by the kept frames. */
export interface DltFrameStats {
  rx: number
  tx: number
  errors: number
  rxBytes: number
  txBytes: number
}

interface DltSnapshot {
  devices: { deviceId: string; running: boolean; clients: number }[]
}

/** The DL/T 645 project as the core last answered it, its running meters, their items and traffic. */
export const useDltStore = defineStore('dltProject', () => {
  const project = ref<DltProject | null>(null)
  const runningIds = ref<string[]>([])
  const clients = reactive<Record<string, number>>({})
  const items = reactive<Record<string, DltItemRow[]>>({})
  const frames = shallowRef<readonly DltFrame[]>([])
  const { error, showError } = useTimedError()

  const text = (key: string, params?: Record<string, string>) => translate(useI18nStore().locale, key, params)

  async function refresh(): Promise<void> {
    try {
      const snap = await invoke<DltSnapshot>('dlt_snapshot')
      runningIds.value = snap.devices.filter((d) => d.running).map((d) => d.deviceId)
      for (const d of snap.devices) clients[d.deviceId] = d.clients
    } catch (e) {
      showError(errorText(e))
    }
  }

  async function loadItems(id: string): Promise<void> {
    try {
      items[id] = await invoke<DltItemRow[]>('dlt_items', { deviceId: id })
    } catch (e) {
      showError(errorText(e))
    }
  }

  // Frames arrive in bursts; they are applied once per drawn frame, and the ones a batch pushes
  // past the cap at once are only counted.
  const traffic = useTrafficLog<DltFrameEvent, DltFrameStats>({
    events: { 'brask:dlt:frame': (p) => p as DltFrameEvent },
    stats: () => ({ rx: 0, tx: 0, errors: 0, rxBytes: 0, txBytes: 0 }),
    apply(batch, tally, nextId) {
      const now = Date.now()
      const keepFrom = keptFrom(batch.length, DLT_FRAME_CAP)
      const added: DltFrame[] = []
      for (let i = 0; i < batch.length; i++) {
        const e = batch[i]
        const len = e.raw?.length ?? 0
        if (e.direction === 'recv') {
          tally.rx++
          tally.rxBytes += len
        } else {
          tally.tx++
          tally.txBytes += len
        }
        if (e.error) tally.errors++
        const id = nextId()
        if (i >= keepFrom) added.push({ ...e, id, ts: e.tsMs ? e.tsMs : now })
      }
      frames.value = appendCapped(frames.value, added, DLT_FRAME_CAP)
    },
    clearLists: () => (frames.value = []),
  })
  const frameStats = traffic.stats
  const framesLost = traffic.lost

  const listenData = listenOnce(() => {
    on<{ device_id: string }>('brask:dlt:data', (d) => {
      if (items[d.device_id]) void loadItems(d.device_id)
    })
  })

  /** Subscribes the meters' traffic and readings; resolves once the event stream is open. */
  async function initListeners(): Promise<void> {
    await Promise.all([traffic.listen(), listenData()])
  }

  /** Takes the cached project (sent to the core first) or the core's own. */
  async function load(): Promise<void> {
    try {
      project.value = JSON.parse((await loadProjectText('dlt', DLT_PROJECT_CACHE_KEY))!) as DltProject
      await refresh()
    } catch (e) {
      showError(errorText(e))
    }
  }

  async function send(next: DltProject): Promise<void> {
    const answer = await invoke<string>('set_dlt_project', { json: JSON.stringify(next) })
    project.value = JSON.parse(answer) as DltProject
    writeKey(DLT_PROJECT_CACHE_KEY, answer)
  }

  /** Sends the changed project whole; meters that ran before and still exist are started again. */
  async function storeProject(change: (p: DltProject) => void): Promise<boolean> {
    if (!project.value) return false
    const next = deepCopy(project.value)
    const wasRunning = [...runningIds.value]
    change(next)
    try {
      await send(next)
    } catch (e) {
      showError(errorText(e))
      return false
    }
    for (const id of Object.keys(items)) delete items[id]
    for (const id of wasRunning) {
      if (next.devices.some((d) => d.id === id)) await invoke('dlt_start_device', { deviceId: id }).catch((e) => showError(text('dlt.startFailed', { e: errorText(e) })))
    }
    await refresh()
    return true
  }

  async function run(command: string, args: Record<string, unknown> = {}, starting = false): Promise<void> {
    try {
      await invoke(command, args)
    } catch (e) {
      showError(starting ? text('dlt.startFailed', { e: errorText(e) }) : errorText(e))
    }
    await refresh()
    const id = args.deviceId
    if (typeof id === 'string') await loadItems(id)
  }

  const start = () => run('dlt_start', {}, true)
  const stop = () => run('dlt_stop')
  const startDevice = (id: string) => run('dlt_start_device', { deviceId: id }, true)
  const stopDevice = (id: string) => run('dlt_stop_device', { deviceId: id })
  const removeDevice = async (id: string) => {
    await storeProject((p) => (p.devices = p.devices.filter((d) => d.id !== id)))
  }
  const upsertMeter = (meter: DltMeter) =>
    storeProject((p) => {
      const at = p.devices.findIndex((d) => d.id === meter.id)
      if (at >= 0) p.devices[at] = meter
      else p.devices.push(meter)
    })

  /** Stores the meter with its items replaced (which restarts it when it runs), then reloads its readings. */
  async function saveItems(id: string, list: DltItem[]): Promise<boolean> {
    const m = meterOf(id)
    if (!m) return false
    const ok = await upsertMeter({ ...deepCopy(m), items: deepCopy(list) })
    if (ok) await loadItems(id)
    return ok
  }

  /** Writes a value into a running meter; answers false (with the error shown) when refused. */
  async function setValue(id: string, di: string, value: number): Promise<boolean> {
    try {
      items[id] = await invoke<DltItemRow[]>('dlt_set_value', { deviceId: id, di, value })
      return true
    } catch (e) {
      showError(errorText(e))
      return false
    }
  }

  /** Writes raw octets into a running meter's item, unvalidated as the core stores them. */
  async function setBytes(id: string, di: string, bytes: number[]): Promise<boolean> {
    try {
      items[id] = await invoke<DltItemRow[]>('dlt_set_bytes', { deviceId: id, di, bytes })
      return true
    } catch (e) {
      showError(errorText(e))
      return false
    }
  }

  /**
   * The port a new meter is offered: the lowest from 5020 that no TCP meter, network Modbus
   * device, IEC 104 station or OPC UA server listens on.
   */
  function freePort(): number {
    return lowestFreePort(tcpPortsOf(ALL_KINDS))
  }

  /** A new meter's id, unused by the devices of every protocol. */
  function newDeviceId(): string {
    return freshMeterId(deviceIdsOf(ALL_KINDS))
  }

  function meterOf(id: string): DltMeter | undefined {
    return project.value?.devices.find((d) => d.id === id)
  }

  /** The combined project file's `dlt` member. */
  function held(): DltProject | null {
    return project.value
  }

  async function applyFromSaveFile(value: unknown): Promise<boolean> {
    if (value === undefined) return false
    const v = value as Record<string, unknown> | null
    if (!v || typeof v !== 'object' || v.formatVersion !== 1 || !Array.isArray(v.devices)) throw new Error('invalid dlt member')
    await send(v as unknown as DltProject)
    for (const id of Object.keys(items)) delete items[id]
    await refresh()
    return true
  }

  const clearFrames = traffic.clear
  /** Applies frames still waiting for the next drawn frame (tests). */
  const flushFrames = traffic.flush

  return {
    project, runningIds, clients, items, frames, frameStats, framesLost, error,
    load, refresh, loadItems, initListeners, storeProject, upsertMeter, start, stop, startDevice, stopDevice,
    removeDevice, setValue, setBytes, saveItems, showError, meterOf, freePort, newDeviceId, held, applyFromSaveFile, clearFrames, flushFrames,
  }
})
