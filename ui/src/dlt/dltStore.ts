import { defineStore } from 'pinia'
import { followRunningState, listenOnce, useDeviceProject } from '../lib/deviceProject'
import { dltSerial } from '../lib/display'
import { deviceIdsOf, tcpPortsOf } from '../protocols/served'
import { freshMeterId, lowestFreePort } from './meterForm'
import type { DltItemRow, DltProject } from './types'

export const DLT_PROJECT_CACHE_KEY = 'brask-one-dlt-project-cache'

const INVALID_MEMBER = 'invalid dlt member'

/** The DL/T 645 project as the core last answered it, its running meters and their items. */
export const useDltStore = defineStore('dltProject', () => {
  // A stored project drops every meter's readings: they are read again as each meter's view asks.
  const base = useDeviceProject<DltProject, DltItemRow>({
    protocol: 'dlt', label: 'DL/T 645', cacheKey: DLT_PROJECT_CACHE_KEY, pointsCommand: 'dlt_items', pointsKey: 'items',
    startFailedKey: 'dlt.startFailed', freshPointsOnStore: true,
    endpointOf: (m) => (m.connection.kind === 'tcp' ? { port: m.connection.port } : { path: dltSerial(m.connection.uri).port }),
  })
  const { project, points: items, loadPoints: loadItems } = base

  /** Subscribes the meters' running state; resolves once the event stream is open. The data items
   *  view reads the readings of the meter it shows on that meter's data events. */
  const initRuntimeListeners = listenOnce(() => {
    followRunningState('brask:dlt:state', base.refresh, base.noteState)
  })

  /** A stopped meter answers other readings: they are read again. */
  async function stopDevice(id: string): Promise<void> {
    await base.stopDevice(id)
    if (base.deviceOf(id)) await loadItems(id)
  }

  /** Writes a value into a running meter; answers false (with the error shown) when refused. */
  const setValue = (id: string, di: string, value: number) => base.pointCommand('dlt_set_value', { deviceId: id, di, value })

  /** Writes raw octets into a running meter's item, unvalidated as the core stores them. */
  const setBytes = (id: string, di: string, bytes: number[]) => base.pointCommand('dlt_set_bytes', { deviceId: id, di, bytes })

  /**
   * The port a new meter is offered: the lowest from 5020 that no TCP meter, network Modbus
   * device, IEC 104 station or OPC UA server listens on.
   */
  function freePort(): number {
    return lowestFreePort(tcpPortsOf())
  }

  /** A new meter's id, unused by the devices of every protocol. */
  function newDeviceId(): string {
    return freshMeterId(deviceIdsOf())
  }

  /** The combined project file's `dlt` member. */
  function held(): DltProject | null {
    return project.value
  }

  /** Stores an opened file's `dlt` member, which must be of format version 1. */
  async function applyFromSaveFile(value: unknown): Promise<boolean> {
    if (value === undefined) return false
    if (!base.checkSaveFileMember(value, INVALID_MEMBER) || value.formatVersion !== 1) throw new Error(INVALID_MEMBER)
    await base.applyMember(value)
    return true
  }

  return {
    project, runningIds: base.runningDeviceIds, switchingIds: base.switchingIds, faults: base.faults, clients: base.clients, items, error: base.error,
    load: base.load, refresh: base.refresh, loadItems, initRuntimeListeners, storeProject: base.storeProject, upsertMeter: base.upsertDevice,
    start: base.startAll, stop: base.stopAll, startDevice: base.startDevice, stopDevice, removeDevice: base.removeDevice, setValue, setBytes,
    saveItems: base.savePoints, showError: base.showError, meterOf: base.deviceOf, freePort, newDeviceId, held, applyFromSaveFile, catchUp: base.catchUp,
  }
})
