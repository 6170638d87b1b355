import { computed, type ComputedRef } from 'vue'
import { useDltStore } from '../dlt/dltStore'
import { dltDisplay, iecDisplay, modbusDisplay, opcuaDisplay, type DeviceDisplay } from '../lib/display'
import { fixedUnit } from '../lib/modbus'
import { useIecProjectStore } from '../iec104/iecProject'
import { useOpcuaProjectStore } from '../opcua/opcuaProject'
import { useI18nStore } from './i18n'
import { useProjectStore } from './project'
import type { DeviceKind } from './ui'

export interface SidebarEntry {
  kind: DeviceKind
  id: string
  name: string
  running: boolean
  display: DeviceDisplay
  /** The unit the selection carries (fixed Modbus unit), else null. */
  unit: number | null
}

/**
 * What the shell needs of one protocol's project store. Each protocol whose commands
 * exist in the core adds its adapter here; the others simply have no devices.
 */
export interface ProtocolRuntime {
  kind: DeviceKind
  loaded: boolean
  entries: SidebarEntry[]
  deviceCount: number
  running: boolean
  error: string | null
  startAll(): Promise<void>
  stopAll(): Promise<void>
  startDevice(id: string): Promise<void>
  stopDevice(id: string): Promise<void>
  removeDevice(id: string): Promise<void>
}

export function useProtocols(): ComputedRef<ProtocolRuntime[]> {
  const modbus = useProjectStore()
  const dlt = useDltStore()
  const iec = useIecProjectStore()
  const opcua = useOpcuaProjectStore()
  const i18n = useI18nStore()
  return computed(() => {
    const running = new Set(modbus.runningDeviceIds)
    const devices = modbus.project?.devices ?? []
    const modbusRuntime: ProtocolRuntime = {
      kind: 'modbus',
      loaded: modbus.project !== null,
      entries: devices.map((d) => ({
        kind: 'modbus' as const,
        id: d.id,
        name: d.name,
        running: running.has(d.id),
        display: modbusDisplay(d, i18n.t),
        unit: fixedUnit(d),
      })),
      deviceCount: devices.length,
      running: modbus.running,
      error: modbus.error,
      startAll: modbus.start,
      stopAll: modbus.stop,
      startDevice: modbus.startDevice,
      stopDevice: modbus.stopDevice,
      removeDevice: modbus.removeDevice,
    }
    const dltRunning = new Set(dlt.runningIds)
    const meters = dlt.project?.devices ?? []
    const dltRuntime: ProtocolRuntime = {
      kind: 'dlt',
      loaded: dlt.project !== null,
      entries: meters.map((m) => ({
        kind: 'dlt' as const,
        id: m.id,
        name: m.name,
        running: dltRunning.has(m.id),
        display: dltDisplay(m, i18n.t),
        unit: null,
      })),
      deviceCount: meters.length,
      running: dlt.runningIds.length > 0,
      error: dlt.error,
      startAll: dlt.start,
      stopAll: dlt.stop,
      startDevice: dlt.startDevice,
      stopDevice: dlt.stopDevice,
      removeDevice: dlt.removeDevice,
    }
    const iecRunning = new Set(iec.runningDeviceIds)
    const stations = iec.project?.devices ?? []
    const iecRuntime: ProtocolRuntime = {
      kind: 'iec',
      loaded: iec.project !== null,
      entries: stations.map((s) => ({
        kind: 'iec' as const,
        id: s.id,
        name: s.name,
        running: iecRunning.has(s.id),
        display: iecDisplay(s, i18n.t),
        unit: null,
      })),
      deviceCount: stations.length,
      running: iec.running,
      error: iec.error,
      startAll: iec.startAll,
      stopAll: iec.stopAll,
      startDevice: iec.startDevice,
      stopDevice: iec.stopDevice,
      removeDevice: iec.removeDevice,
    }
    const opcuaRunning = new Set(opcua.runningDeviceIds)
    const servers = opcua.project?.devices ?? []
    const opcuaRuntime: ProtocolRuntime = {
      kind: 'opcua',
      loaded: opcua.project !== null,
      entries: servers.map((s) => ({
        kind: 'opcua' as const,
        id: s.id,
        name: s.name,
        running: opcuaRunning.has(s.id),
        display: opcuaDisplay(s, i18n.t),
        unit: null,
      })),
      deviceCount: servers.length,
      running: opcua.running,
      error: opcua.error,
      startAll: opcua.startAll,
      stopAll: opcua.stopAll,
      startDevice: opcua.startDevice,
      stopDevice: opcua.stopDevice,
      removeDevice: opcua.removeDevice,
    }
    return [modbusRuntime, dltRuntime, opcuaRuntime, iecRuntime]
  })
}
