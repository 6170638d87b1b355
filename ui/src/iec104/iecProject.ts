import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { errorText, invoke } from '../bridge'
import { initBridge, on } from '../bridge/events'
import { readKey, removeKey, writeKey } from '../lib/storage'
import { useTimedError } from '../lib/timedError'
import { translate, useI18nStore } from '../stores/i18n'
import { useProjectStore } from '../stores/project'
import type { IecPoint, IecPointRow, IecProject, IecStation } from './points'

export const IEC_PROJECT_CACHE_KEY = 'brask-one-iec-project-cache'
export const FIRST_IEC_PORT = 2404

interface IecSnapshot {
  projectName: string
  configuredDevices: number
  activeDevices: number
  devices: { deviceId: string; running: boolean; port: number; clients: number }[]
}

interface IecDataEvent {
  deviceId: string
  ioa: number
  ti: number
  value: number | null
  quality: number
  cot: number
}

function deepCopy<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

function devicesOf(project: unknown): Record<string, unknown>[] {
  return isRecord(project) && Array.isArray(project.devices) ? project.devices.filter(isRecord) : []
}

/** The IEC 104 project as the core last answered it, its running stations and their live points. */
export const useIecProjectStore = defineStore('iecProject', () => {
  const project = ref<IecProject | null>(null)
  const runningDeviceIds = ref<string[]>([])
  const points = ref<Record<string, IecPointRow[]>>({})
  const clients = ref<Record<string, number>>({})
  const running = computed(() => runningDeviceIds.value.length > 0)
  const { error, showError } = useTimedError()
  let listening: Promise<void> | null = null

  function startFailed(e: string): string {
    return translate(useI18nStore().locale, 'iec.startFailed', { e })
  }

  async function refresh(): Promise<void> {
    try {
      const snap = await invoke<IecSnapshot>('iec_snapshot')
      runningDeviceIds.value = snap.devices.filter((d) => d.running).map((d) => d.deviceId)
    } catch (e) {
      showError(errorText(e))
    }
  }

  async function load(): Promise<void> {
    try {
      let answer: string | null = null
      const cached = readKey(IEC_PROJECT_CACHE_KEY)
      if (cached) {
        try {
          answer = await invoke<string>('set_iec_project', { json: cached })
          project.value = JSON.parse(answer) as IecProject
        } catch {
          answer = null
          removeKey(IEC_PROJECT_CACHE_KEY)
        }
      }
      if (answer === null) project.value = JSON.parse(await invoke<string>('get_iec_project')) as IecProject
      await refresh()
    } catch (e) {
      showError(errorText(e))
    }
  }

  async function loadPoints(id: string): Promise<void> {
    try {
      points.value = { ...points.value, [id]: await invoke<IecPointRow[]>('iec_points', { deviceId: id }) }
    } catch (e) {
      showError(errorText(e))
    }
  }

  async function startDevice(id: string): Promise<void> {
    try {
      await invoke('iec_start_device', { deviceId: id })
    } catch (e) {
      showError(startFailed(errorText(e)))
    }
    await refresh()
    await loadPoints(id)
  }

  async function stopDevice(id: string): Promise<void> {
    try {
      await invoke('iec_stop_device', { deviceId: id })
    } catch (e) {
      showError(errorText(e))
    }
    await refresh()
  }

  async function startAll(): Promise<void> {
    try {
      await invoke('iec_start')
    } catch (e) {
      showError(startFailed(errorText(e)))
    }
    await refresh()
  }

  async function stopAll(): Promise<void> {
    try {
      await invoke('iec_stop')
    } catch (e) {
      showError(errorText(e))
    }
    await refresh()
  }

  async function writeValue(id: string, ioa: number, value: number): Promise<boolean> {
    try {
      points.value = { ...points.value, [id]: await invoke<IecPointRow[]>('iec_set_value', { deviceId: id, ioa, value }) }
      return true
    } catch (e) {
      showError(errorText(e))
      return false
    }
  }

  function onData(p: IecDataEvent): void {
    const rows = points.value[p.deviceId]
    const row = rows?.find((r) => r.ioa === p.ioa)
    if (!row) return
    if (p.value !== null && p.value !== undefined) row.value = p.value
    row.ti = p.ti
    row.quality = p.quality
  }

  function initRuntimeListeners(): Promise<void> {
    if (!listening) {
      listening = initBridge().then(() => {
        on<IecDataEvent>('brask:iec:data', onData)
        on<{ deviceId: string; clients: number }>('brask:iec:clients', (p) => {
          clients.value = { ...clients.value, [p.deviceId]: p.clients }
        })
        on('brask:iec:state', () => void refresh())
      })
      listening.catch(() => (listening = null))
    }
    return listening
  }

  /** Sends the whole project; the stations that ran before and still exist are started again. */
  async function storeProject(next: IecProject): Promise<boolean> {
    if (!project.value) return false
    const kept = deepCopy(project.value)
    const keptRunning = [...runningDeviceIds.value]
    try {
      const answer = await invoke<string>('set_iec_project', { json: JSON.stringify(next) })
      project.value = JSON.parse(answer) as IecProject
      writeKey(IEC_PROJECT_CACHE_KEY, answer)
    } catch (e) {
      project.value = kept
      runningDeviceIds.value = keptRunning
      showError(errorText(e))
      return false
    }
    for (const id of keptRunning) if (deviceOf(id)) await startDevice(id)
    await refresh()
    return true
  }

  function deviceOf(id: string): IecStation | undefined {
    return project.value?.devices.find((d) => d.id === id)
  }

  async function upsertDevice(station: IecStation): Promise<boolean> {
    if (!project.value) return false
    const next = deepCopy(project.value)
    const at = next.devices.findIndex((d) => d.id === station.id)
    if (at >= 0) next.devices.splice(at, 1, station)
    else next.devices.push(station)
    return storeProject(next)
  }

  async function savePoints(id: string, list: IecPoint[]): Promise<boolean> {
    const station = deviceOf(id)
    if (!station) return false
    const ok = await upsertDevice({ ...deepCopy(station), points: deepCopy(list) })
    if (ok) await loadPoints(id)
    return ok
  }

  async function removeDevice(id: string): Promise<void> {
    if (!project.value) return
    const next = deepCopy(project.value)
    next.devices = next.devices.filter((d) => d.id !== id)
    const { [id]: _rows, ...restPoints } = points.value
    const { [id]: _count, ...restClients } = clients.value
    points.value = restPoints
    clients.value = restClients
    void storeProject(next)
  }

  /** Ids of every device of every protocol's project: a new station's id avoids them all. */
  function otherIds(): Set<string> {
    const modbus = useProjectStore()
    const ids = new Set<string>(modbus.project?.devices.map((d) => d.id) ?? [])
    for (const member of [modbus.otherMembers.dlt.held(), modbus.otherMembers.opcua.held()]) {
      for (const d of devicesOf(member)) if (typeof d.id === 'string') ids.add(d.id)
    }
    return ids
  }

  function newDeviceId(): string {
    const ids = otherIds()
    for (const d of project.value?.devices ?? []) ids.add(d.id)
    let n = 1
    while (ids.has(`iec-${n}`)) n++
    return `iec-${n}`
  }

  /** The first port from 2404 that no station, server, TCP meter or network Modbus device uses. */
  function freePort(): number {
    const modbus = useProjectStore()
    const used = new Set<number>()
    for (const d of project.value?.devices ?? []) used.add(d.port)
    for (const d of devicesOf(modbus.otherMembers.opcua.held())) if (typeof d.port === 'number') used.add(d.port)
    for (const d of devicesOf(modbus.otherMembers.dlt.held())) {
      const c = d.connection
      if (isRecord(c) && c.kind === 'tcp' && typeof c.port === 'number') used.add(c.port)
    }
    for (const d of modbus.project?.devices ?? []) {
      const c = d.connection
      if (c.type !== 'serial' && c.port) used.add(c.port)
    }
    let port = FIRST_IEC_PORT
    while (used.has(port)) port++
    return port
  }

  async function applyFromSaveFile(value: unknown): Promise<boolean> {
    if (value === null || value === undefined) return false
    if (!isRecord(value) || typeof value.formatVersion !== 'number' || !Array.isArray(value.devices)) {
      throw new Error('invalid IEC 104 project')
    }
    const answer = await invoke<string>('set_iec_project', { json: JSON.stringify(value) })
    project.value = JSON.parse(answer) as IecProject
    writeKey(IEC_PROJECT_CACHE_KEY, answer)
    points.value = {}
    clients.value = {}
    await refresh()
    return true
  }

  return {
    project, runningDeviceIds, points, clients, running, error, showError,
    load, refresh, startDevice, stopDevice, startAll, stopAll, loadPoints, writeValue, initRuntimeListeners,
    upsertDevice, savePoints, removeDevice, newDeviceId, deviceOf, freePort, applyFromSaveFile,
  }
})
