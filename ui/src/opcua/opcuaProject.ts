import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { errorText, invoke, isCommandNotFound } from '../bridge'
import { initBridge, on } from '../bridge/events'
import { readKey, removeKey, writeKey } from '../lib/storage'
import { useTimedError } from '../lib/timedError'
import { translate, useI18nStore } from '../stores/i18n'
import { useProjectStore } from '../stores/project'
import { firstFreePort } from './serverForm'
import type {
  OpcuaClientsEvent, OpcuaDataEvent, OpcuaPoint, OpcuaPointRow, OpcuaProject, OpcuaServer, OpcuaSessionRow, OpcuaSnapshot,
} from './types'

export const OPCUA_PROJECT_CACHE_KEY = 'brask-one-opcua-project-cache'

function deepCopy<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

function devicesOf(project: unknown): Record<string, unknown>[] {
  return isRecord(project) && Array.isArray(project.devices) ? project.devices.filter(isRecord) : []
}

function without<T>(map: Record<string, T>, id: string): Record<string, T> {
  const { [id]: _gone, ...rest } = map
  return rest
}

/** The OPC UA project as the core last answered it, its running servers, their live points and sessions. */
export const useOpcuaProjectStore = defineStore('opcuaProject', () => {
  const project = ref<OpcuaProject | null>(null)
  // The `opcua` member of an opened project file while the program serves no OPC UA yet: kept as
  // read, so that saving the file writes it back unchanged.
  const unserved = ref<Record<string, unknown> | null>(null)
  const runningDeviceIds = ref<string[]>([])
  const points = ref<Record<string, OpcuaPointRow[]>>({})
  const sessions = ref<Record<string, OpcuaSessionRow[]>>({})
  const running = computed(() => runningDeviceIds.value.length > 0)
  const { error, showError } = useTimedError()
  let listening: Promise<void> | null = null

  function startFailed(e: string): string {
    return translate(useI18nStore().locale, 'opcua.startFailed', { e })
  }

  async function refresh(): Promise<void> {
    try {
      const snap = await invoke<OpcuaSnapshot>('opcua_snapshot')
      runningDeviceIds.value = snap.devices.filter((d) => d.running).map((d) => d.deviceId)
    } catch (e) {
      showError(errorText(e))
    }
  }

  async function load(): Promise<void> {
    try {
      let loaded = false
      const cached = readKey(OPCUA_PROJECT_CACHE_KEY)
      if (cached) {
        try {
          project.value = JSON.parse(await invoke<string>('set_opcua_project', { json: cached })) as OpcuaProject
          loaded = true
        } catch (e) {
          // A core without OPC UA says nothing about the cached project: keep it for one that has it.
          if (isCommandNotFound(e, 'set_opcua_project')) return
          removeKey(OPCUA_PROJECT_CACHE_KEY)
        }
      }
      if (!loaded) project.value = JSON.parse(await invoke<string>('get_opcua_project')) as OpcuaProject
      await refresh()
    } catch (e) {
      // Without OPC UA in the core the workspace simply stays empty.
      if (!isCommandNotFound(e, 'get_opcua_project')) showError(errorText(e))
    }
  }

  async function loadPoints(id: string): Promise<void> {
    try {
      points.value = { ...points.value, [id]: await invoke<OpcuaPointRow[]>('opcua_points', { deviceId: id }) }
    } catch (e) {
      showError(errorText(e))
    }
  }

  async function startDevice(id: string): Promise<void> {
    try {
      await invoke('opcua_start_device', { deviceId: id })
    } catch (e) {
      showError(startFailed(errorText(e)))
    }
    await refresh()
    await loadPoints(id)
  }

  async function stopDevice(id: string): Promise<void> {
    try {
      await invoke('opcua_stop_device', { deviceId: id })
    } catch (e) {
      showError(errorText(e))
    }
    await refresh()
  }

  async function startAll(): Promise<void> {
    try {
      await invoke('opcua_start')
    } catch (e) {
      showError(startFailed(errorText(e)))
    }
    await refresh()
  }

  async function stopAll(): Promise<void> {
    try {
      await invoke('opcua_stop')
    } catch (e) {
      showError(errorText(e))
    }
    await refresh()
  }

  async function pointCommand(command: string, args: Record<string, unknown>): Promise<void> {
    try {
      points.value = { ...points.value, [args.deviceId as string]: await invoke<OpcuaPointRow[]>(command, args) }
    } catch (e) {
      showError(errorText(e))
    }
  }

  function writePoint(id: string, point: string, value: unknown): Promise<void> {
    return pointCommand('opcua_write_point', { deviceId: id, point, value })
  }

  function resetOverride(id: string, point: string): Promise<void> {
    return pointCommand('opcua_reset_override', { deviceId: id, point })
  }

  function onData(p: OpcuaDataEvent): void {
    const row = points.value[p.deviceId]?.find((r) => r.name === p.name || r.nodeId === p.nodeId)
    if (row) row.value = p.value
  }

  function initRuntimeListeners(): Promise<void> {
    if (!listening) {
      listening = initBridge().then(() => {
        on<OpcuaDataEvent>('brask:opcua:data', onData)
        on<OpcuaClientsEvent>('brask:opcua:clients', (p) => {
          sessions.value = { ...sessions.value, [p.deviceId]: p.sessions }
        })
        on('brask:opcua:state', () => void refresh())
      })
      listening.catch(() => (listening = null))
    }
    return listening
  }

  /**
   * Sends the whole project. Storing stops every OPC UA server in the core, so the servers that
   * ran before and still exist are started again, each from its new definition.
   */
  async function storeProject(next: OpcuaProject): Promise<boolean> {
    if (!project.value) return false
    const kept = deepCopy(project.value)
    const keptRunning = [...runningDeviceIds.value]
    try {
      const answer = await invoke<string>('set_opcua_project', { json: JSON.stringify(next) })
      project.value = JSON.parse(answer) as OpcuaProject
      writeKey(OPCUA_PROJECT_CACHE_KEY, answer)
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

  function deviceOf(id: string): OpcuaServer | undefined {
    return project.value?.devices.find((d) => d.id === id)
  }

  async function upsertDevice(server: OpcuaServer): Promise<boolean> {
    if (!project.value) return false
    const next = deepCopy(project.value)
    const at = next.devices.findIndex((d) => d.id === server.id)
    if (at >= 0) next.devices.splice(at, 1, server)
    else next.devices.push(server)
    return storeProject(next)
  }

  async function savePoints(id: string, list: OpcuaPoint[]): Promise<boolean> {
    const server = deviceOf(id)
    if (!server) return false
    const ok = await upsertDevice({ ...deepCopy(server), points: deepCopy(list) })
    if (ok) await loadPoints(id)
    return ok
  }

  async function removeDevice(id: string): Promise<void> {
    if (!project.value) return
    const next = deepCopy(project.value)
    next.devices = next.devices.filter((d) => d.id !== id)
    points.value = without(points.value, id)
    sessions.value = without(sessions.value, id)
    void storeProject(next)
  }

  /** "opc-n" with the smallest n free among OPC UA servers, Modbus devices and DL/T 645 meters. */
  function newDeviceId(): string {
    const modbus = useProjectStore()
    const ids = new Set<string>(modbus.project?.devices.map((d) => d.id) ?? [])
    for (const d of devicesOf(modbus.otherMembers.dlt.held())) if (typeof d.id === 'string') ids.add(d.id)
    for (const d of project.value?.devices ?? []) ids.add(d.id)
    let n = 1
    while (ids.has(`opc-${n}`)) n++
    return `opc-${n}`
  }

  /** The first port from 4840 that no OPC UA server, DL/T 645 TCP meter or network Modbus device takes. */
  function freePort(): number {
    const modbus = useProjectStore()
    const used: number[] = (project.value?.devices ?? []).map((d) => d.port)
    for (const d of devicesOf(modbus.otherMembers.dlt.held())) {
      const c = d.connection
      if (isRecord(c) && c.kind === 'tcp' && typeof c.port === 'number') used.push(c.port)
    }
    for (const d of modbus.project?.devices ?? []) {
      const c = d.connection
      if (c.type !== 'serial' && c.port) used.push(c.port)
    }
    return firstFreePort(used)
  }

  async function applyFromSaveFile(value: unknown): Promise<boolean> {
    if (value === null || value === undefined) return false
    if (!isRecord(value) || typeof value.formatVersion !== 'number' || !Array.isArray(value.devices)) {
      throw new Error('invalid OPC UA project')
    }
    let answer: string
    try {
      answer = await invoke<string>('set_opcua_project', { json: JSON.stringify(value) })
    } catch (e) {
      if (!isCommandNotFound(e, 'set_opcua_project')) throw e
      unserved.value = value
      return true
    }
    unserved.value = null
    project.value = JSON.parse(answer) as OpcuaProject
    writeKey(OPCUA_PROJECT_CACHE_KEY, answer)
    points.value = {}
    sessions.value = {}
    await refresh()
    return true
  }

  return {
    project, unserved, runningDeviceIds, points, sessions, running, error, showError,
    load, refresh, startDevice, stopDevice, startAll, stopAll, loadPoints, writePoint, resetOverride, initRuntimeListeners,
    upsertDevice, savePoints, removeDevice, newDeviceId, deviceOf, freePort, applyFromSaveFile,
  }
})
