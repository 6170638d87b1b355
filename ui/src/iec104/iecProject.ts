import { defineStore } from 'pinia'
import { ref } from 'vue'
import { on } from '../bridge/events'
import { devicesOf, isRecord, listenOnce, useDeviceProject, without } from '../lib/deviceProject'
import { useProjectStore } from '../stores/project'
import type { IecPointRow, IecProject } from './points'

export const IEC_PROJECT_CACHE_KEY = 'brask-one-iec-project-cache'
export const FIRST_IEC_PORT = 2404

interface IecDataEvent {
  deviceId: string
  ioa: number
  ti: number
  value: number | null
  quality: number
  cot: number
}

/** The IEC 104 project as the core last answered it, its running stations and their live points. */
export const useIecProjectStore = defineStore('iecProject', () => {
  const clients = ref<Record<string, number>>({})
  const base = useDeviceProject<IecProject, IecPointRow>({
    protocol: 'iec', cacheKey: IEC_PROJECT_CACHE_KEY, pointsCommand: 'iec_points', startFailedKey: 'iec.startFailed',
    // The masters connected before the page opened raise no event: the snapshot counts them.
    onSnapshot: (devices) => {
      const next: Record<string, number> = {}
      for (const d of devices) if (typeof d.clients === 'number') next[d.deviceId] = d.clients
      clients.value = next
    },
  })
  const { project, points, refresh } = base

  function writeValue(id: string, ioa: number, value: number): Promise<boolean> {
    return base.pointCommand('iec_set_value', { deviceId: id, ioa, value })
  }

  function onData(p: IecDataEvent): void {
    const rows = points.value[p.deviceId]
    const row = rows?.find((r) => r.ioa === p.ioa)
    if (!row) return
    if (p.value !== null && p.value !== undefined) row.value = p.value
    row.ti = p.ti
    row.quality = p.quality
  }

  const initRuntimeListeners = listenOnce(() => {
    on<IecDataEvent>('brask:iec:data', onData)
    on<{ deviceId: string; clients: number }>('brask:iec:clients', (p) => {
      clients.value = { ...clients.value, [p.deviceId]: p.clients }
    })
    on('brask:iec:state', () => void refresh())
  })

  async function removeDevice(id: string): Promise<void> {
    clients.value = without(clients.value, id)
    base.removeDevice(id)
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
    if (!base.checkSaveFileMember(value, 'invalid IEC 104 project')) return false
    await base.applyMember(value)
    clients.value = {}
    return true
  }

  return {
    project, runningDeviceIds: base.runningDeviceIds, points, clients, running: base.running, error: base.error,
    showError: base.showError, load: base.load, refresh, startDevice: base.startDevice, stopDevice: base.stopDevice,
    startAll: base.startAll, stopAll: base.stopAll, loadPoints: base.loadPoints, writeValue, initRuntimeListeners,
    upsertDevice: base.upsertDevice, savePoints: base.savePoints, removeDevice, newDeviceId, deviceOf: base.deviceOf,
    freePort, applyFromSaveFile,
  }
})
