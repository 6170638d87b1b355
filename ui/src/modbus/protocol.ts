// Modbus in the shell: its project store (the project file's top level), its traffic, its views and
// its device dialog, which begins with the protocol catalog for a new device of any protocol.
import { modbusDisplay } from '../lib/display'
import { fixedUnit } from '../lib/modbus'
import { defineProtocol } from '../protocols/types'
import { useFramesStore } from '../stores/frames'
import { useProjectStore } from '../stores/project'
import DataView from './DataView.vue'
import DeviceDialog from './DeviceDialog.vue'
import FrameView from './FrameView.vue'

export const modbusProtocol = defineProtocol<'modbus'>({
  kind: 'modbus',
  catalogId: 'modbus',
  traffic: ['brask:frame'],
  hostsCatalog: true,
  runtime(t) {
    const modbus = useProjectStore()
    const running = new Set(modbus.runningDeviceIds)
    const devices = modbus.project?.devices ?? []
    return {
      kind: 'modbus',
      loaded: modbus.project !== null,
      entries: devices.map((d) => ({
        kind: 'modbus',
        id: d.id,
        name: d.name,
        running: running.has(d.id),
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
    await useFramesStore().initListeners()
    await useProjectStore().initStateListener()
  },
  load: () => useProjectStore().load(),
  views: { data: DataView, frames: FrameView },
  dataProps: (id) => ({ device: id ? (useProjectStore().deviceOf(id) ?? null) : null }),
  dialog: DeviceDialog,
  editing: (id) => useProjectStore().deviceOf(id) ?? null,
  deviceIds: () => useProjectStore().project?.devices.map((d) => d.id) ?? [],
  tcpPorts() {
    const ports: number[] = []
    for (const d of useProjectStore().project?.devices ?? []) if (d.connection.type !== 'serial' && d.connection.port) ports.push(d.connection.port)
    return ports
  },
  statusBar: {
    counts() {
      const project = useProjectStore()
      const { rx, tx, rxBytes, txBytes } = useFramesStore().stats
      return { running: project.running, devices: project.project?.devices.length ?? 0, rx, tx, rxBytes, txBytes, lost: useFramesStore().lost }
    },
  },
})
