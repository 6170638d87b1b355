import { defineStore } from 'pinia'
import { ref } from 'vue'
import { errorText, isCommandNotFound, readRunning } from '../bridge'
import { on } from '../bridge/events'
import { followRunningState, listenOnce, useDeviceProject, without } from '../lib/deviceProject'
import { rowIndex } from '../lib/lookup'
import { deviceIdsOf, tcpPortsOf } from '../protocols/served'
import { useUiStore } from '../stores/ui'
import { firstFreePort } from './serverForm'
import type { OpcuaCallEvent, OpcuaClientsEvent, OpcuaDataEvent, OpcuaPointRow, OpcuaProject, OpcuaSessionRow } from './types'

export const OPCUA_PROJECT_CACHE_KEY = 'brask-one-opcua-project-cache'

/** The OPC UA project as the core last answered it, its running servers, their live points and sessions. */
export const useOpcuaProjectStore = defineStore('opcuaProject', () => {
  // Only loads replay: the list a write or reset answers holds that command's effect, which a value
  // sent just before it must not undo.
  const base = useDeviceProject<OpcuaProject, OpcuaPointRow, OpcuaDataEvent>({
    protocol: 'opcua', label: 'OPC UA', cacheKey: OPCUA_PROJECT_CACHE_KEY, pointsCommand: 'opcua_points',
    startFailedKey: 'opcua.startFailed', quietWithoutCommands: true, endpointOf: (s) => ({ port: s.port }),
    live: { pointOf: (p) => `${p.name}\n${p.nodeId}`, apply: applyData },
  })
  const { project, points, refresh } = base

  // The rows of each loaded list by name and by node: a running server of thousands of points
  // sends an event per point per tick, and a search of the list for each froze the page.
  const rowNamed = rowIndex<OpcuaPointRow, string>((r) => r.name)
  const rowOfNode = rowIndex<OpcuaPointRow, string>((r) => r.nodeId)
  function applyData(rows: OpcuaPointRow[] | undefined, p: OpcuaDataEvent): void {
    const row = rows && (rowNamed(rows, p.name) ?? rowOfNode(rows, p.nodeId))
    if (row) row.value = p.value
  }
  // The `opcua` member of an opened project file while the program serves no OPC UA yet: kept as
  // read, so that saving the file writes it back unchanged.
  const unserved = ref<Record<string, unknown> | null>(null)
  const sessions = ref<Record<string, OpcuaSessionRow[]>>({})
  // Per server, bumped by every session event and every read of the list.
  const sessionsSeq = new Map<string, number>()

  async function writePoint(id: string, point: string, value: unknown): Promise<void> {
    await base.pointCommand('opcua_write_point', { deviceId: id, point, value })
  }

  async function resetOverride(id: string, point: string): Promise<void> {
    await base.pointCommand('opcua_reset_override', { deviceId: id, point })
  }

  const initRuntimeListeners = listenOnce(() => {
    on<OpcuaDataEvent>('brask:opcua:data', base.takeLive)
    // A client's Write pins the values it wrote without a value event: the rows of the selected
    // server are read again, so they show what the client wrote and that it is pinned. Another
    // server's rows are read when it is chosen: a client writing all the time costs one list.
    on<OpcuaCallEvent>('brask:opcua:call', (c) => {
      if (c.service === 'Write' && c.statusGood && c.deviceId === useUiStore().activeDeviceId) base.pointsChangedOutside(c.deviceId)
    })
    on<OpcuaClientsEvent>('brask:opcua:clients', (p) => {
      sessionsSeq.set(p.deviceId, (sessionsSeq.get(p.deviceId) ?? 0) + 1)
      sessions.value = { ...sessions.value, [p.deviceId]: p.sessions }
    })
    // A start announces itself ("initial state"): values before it came from the run before.
    on<{ deviceId: string; running: boolean }>('brask:opcua:state', (p) => p.running && base.runAnnounced(p.deviceId))
    followRunningState('brask:opcua:state', refresh)
  })

  /**
   * Reads the server's open sessions: those opened before the page was there raised their event
   * then. A server that does not run, or stopped meanwhile, has none; it is not asked when the
   * running list knows. Any other refusal is shown.
   */
  async function loadSessions(id: string): Promise<void> {
    const seq = (sessionsSeq.get(id) ?? 0) + 1
    sessionsSeq.set(id, seq)
    let list: OpcuaSessionRow[] = []
    if (base.runningDeviceIds.value.includes(id)) {
      try {
        list = (await readRunning<{ sessions: OpcuaSessionRow[] }>(id, 'opcua_sessions', { deviceId: id }))?.sessions ?? []
      } catch (e) {
        base.unlessGone(id, base.showError)(errorText(e))
      }
    }
    // A list read before a session event (or a later read) came is older than what that brought.
    if (sessionsSeq.get(id) === seq) sessions.value = { ...sessions.value, [id]: list }
  }

  async function removeDevice(id: string): Promise<void> {
    sessions.value = without(sessions.value, id)
    await base.removeDevice(id)
  }

  // IEC 104 stations are not consulted for a new server's id or port.
  const CONSULTED = ['opcua', 'modbus', 'dlt'] as const

  /** "opc-n" with the smallest n free among OPC UA servers, Modbus devices and DL/T 645 meters. */
  function newDeviceId(): string {
    const ids = new Set(deviceIdsOf(CONSULTED))
    let n = 1
    while (ids.has(`opc-${n}`)) n++
    return `opc-${n}`
  }

  /** The first port from 4840 that no OPC UA server, DL/T 645 TCP meter or network Modbus device takes. */
  function freePort(): number {
    return firstFreePort(tcpPortsOf(CONSULTED))
  }

  async function applyFromSaveFile(value: unknown): Promise<boolean> {
    if (!base.checkSaveFileMember(value, 'invalid OPC UA project')) return false
    try {
      await base.applyMember(value)
    } catch (e) {
      if (!isCommandNotFound(e, 'set_opcua_project')) throw e
      unserved.value = value
      return true
    }
    unserved.value = null
    sessions.value = {}
    return true
  }

  return {
    project, unserved, runningDeviceIds: base.runningDeviceIds, liveSeq: base.liveSeq, switchingIds: base.switchingIds, faults: base.faults, points, sessions, running: base.running,
    error: base.error, showError: base.showError, load: base.load, refresh, startDevice: base.startDevice,
    stopDevice: base.stopDevice, startAll: base.startAll, stopAll: base.stopAll, loadPoints: base.loadPoints,
    writePoint, resetOverride, loadSessions, initRuntimeListeners, upsertDevice: base.upsertDevice, savePoints: base.savePoints,
    removeDevice, newDeviceId, deviceOf: base.deviceOf, freePort, applyFromSaveFile, catchUp: base.catchUp,
  }
})
