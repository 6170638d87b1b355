// Modbus in the shell: its project store (the project file's top level), its traffic, its views and
// its device dialog, which begins with the protocol catalog for a new device of any protocol.
import { modbusDisplay } from '../lib/display'
import { fixedUnit } from '../lib/modbus'
import { defineProtocol } from '../protocols/types'
import DataView from './DataView.vue'
import DeviceDialog from './DeviceDialog.vue'
import FrameView from './FrameView.vue'
import { useModbusFramesStore } from './modbusFrames'
import { useModbusProjectStore } from './modbusProject'
import { MODBUS_MEMBER, modbusShapeError } from './projectFile'

export const modbusProtocol = defineProtocol<'modbus'>({
  kind: 'modbus',
  catalogId: 'modbus',
  traffic: ['brask:frame'],
  hostsCatalog: true,
  runtime(t) {
    const modbus = useModbusProjectStore()
    const running = new Set(modbus.runningDeviceIds)
    const devices = modbus.project?.devices ?? []
    return {
      kind: 'modbus',
      loaded: modbus.project !== null,
      entries: devices.map((d) => ({
        kind: 'modbus',
        id: d.id,
        name: d.name,
        running: running.has(d.id) && !(d.id in modbus.faults),
        switching: modbus.switchingIds.includes(d.id),
        fault: modbus.faults[d.id] ?? null,
        display: modbusDisplay(d, t),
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
  },
  async listen() {
    await useModbusFramesStore().initListeners()
    await useModbusProjectStore().initStateListener()
  },
  load: () => useModbusProjectStore().load(),
  views: { data: DataView, frames: FrameView },
  dataProps: (id) => ({ device: id ? (useModbusProjectStore().deviceOf(id) ?? null) : null }),
  dialog: DeviceDialog,
  editing: (id) => useModbusProjectStore().deviceOf(id) ?? null,
  fileTop: {
    member: MODBUS_MEMBER,
    held: () => useModbusProjectStore().project,
    catchUp: () => useModbusProjectStore().catchUp(),
    forFile: () => useModbusProjectStore().forSaveFile(),
    shapeError: modbusShapeError,
    apply: (value) => useModbusProjectStore().applyFromSaveFile(value),
    async opened() {
      const store = useModbusProjectStore()
      await store.refresh()
      return store.project?.name ?? ''
    },
  },
  deviceIds: () => useModbusProjectStore().project?.devices.map((d) => d.id) ?? [],
  tcpPorts() {
    const ports: number[] = []
    for (const d of useModbusProjectStore().project?.devices ?? []) if (d.connection.type !== 'serial' && d.connection.port) ports.push(d.connection.port)
    return ports
  },
  statusBar: {
    counts() {
      const project = useModbusProjectStore()
      const { rx, tx, rxBytes, txBytes } = useModbusFramesStore().stats
      return { devices: project.project?.devices.length ?? 0, rx, tx, rxBytes, txBytes, lost: useModbusFramesStore().lost }
    },
  },
})
