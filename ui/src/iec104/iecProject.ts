import { defineStore } from 'pinia'
import { on } from '../bridge/events'
import { followRunningState, listenOnce, useDeviceProject } from '../lib/deviceProject'
import { rowIndex } from '../lib/lookup'
import { deviceIdsOf, tcpPortsOf } from '../protocols/served'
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
  const base = useDeviceProject<IecProject, IecPointRow, IecDataEvent>({
    protocol: 'iec', label: 'IEC 60870-5-104', cacheKey: IEC_PROJECT_CACHE_KEY, pointsCommand: 'iec_points', startFailedKey: 'iec.startFailed',
    endpointOf: (s) => ({ port: s.port }),
    live: { pointOf: (p) => p.ioa, apply: (rows, p) => applyData(rows, p) },
  })
  const { project, points, clients, refresh } = base

  function writeValue(id: string, ioa: number, value: number): Promise<boolean> {
    return base.whileListRead(id, () => base.pointCommand('iec_set_value', { deviceId: id, ioa, value }))
  }

  // The rows of each loaded list by address: a running station of thousands of points sends an
  // event per point per tick, and a search of the list for each would cost the page seconds.
  const rowOf = rowIndex<IecPointRow, number>((r) => r.ioa)

  function applyData(rows: IecPointRow[] | undefined, p: IecDataEvent): void {
    const row = rows && rowOf(rows, p.ioa)
    if (!row) return
    if (p.value !== null && p.value !== undefined) row.value = p.value
    row.ti = p.ti
    row.quality = p.quality
  }

  const initRuntimeListeners = listenOnce(() => {
    on<IecDataEvent>('brask:iec:data', base.takeLive)
    on<{ deviceId: string; clients: number }>('brask:iec:clients', (p) => base.setClients(p.deviceId, p.clients))
    on<{ deviceId: string; running: boolean }>('brask:iec:state', (p) => p.running && base.runAnnounced(p.deviceId))
    followRunningState('brask:iec:state', refresh)
  })

  /** Drops the station; the sidebar does not wait for the core. */
  async function removeDevice(id: string): Promise<void> {
    await base.removeDevice(id)
  }

  /** "iec-n" with the smallest n free among the devices of every protocol. */
  function newDeviceId(): string {
    const ids = new Set(deviceIdsOf())
    let n = 1
    while (ids.has(`iec-${n}`)) n++
    return `iec-${n}`
  }

  /** The first port from 2404 that no station, server, TCP meter or network Modbus device uses. */
  function freePort(): number {
    const used = new Set(tcpPortsOf())
    let port = FIRST_IEC_PORT
    while (used.has(port)) port++
    return port
  }

  async function applyFromSaveFile(value: unknown): Promise<boolean> {
    if (!base.checkSaveFileMember(value, 'invalid IEC 104 project')) return false
    await base.applyMember(value)
    return true
  }

  return {
    project, runningDeviceIds: base.runningDeviceIds, liveSeq: base.liveSeq, switchingIds: base.switchingIds, faults: base.faults, points, clients, running: base.running, error: base.error,
    showError: base.showError, load: base.load, refresh, startDevice: base.startDevice, stopDevice: base.stopDevice,
    startAll: base.startAll, stopAll: base.stopAll, loadPoints: base.loadPoints, writeValue, initRuntimeListeners,
    upsertDevice: base.upsertDevice, savePoints: base.savePoints, removeDevice, newDeviceId, deviceOf: base.deviceOf,
    freePort, applyFromSaveFile, catchUp: base.catchUp,
  }
})
