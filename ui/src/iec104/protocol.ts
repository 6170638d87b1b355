// IEC 60870-5-104 in the shell: the stations' project store, the APDU traffic, the data and frame
// views, the station dialog and the project file's `iec104` member.
import { iecDisplay } from '../lib/display'
import { defineProtocol } from '../protocols/types'
import IecDataView from './IecDataView.vue'
import IecDeviceDialog from './IecDeviceDialog.vue'
import IecFrameView from './IecFrameView.vue'
import { useIecFramesStore } from './iecFrames'
import { useIecProjectStore } from './iecProject'

export const iecProtocol = defineProtocol<'iec'>({
  kind: 'iec',
  catalogId: 'iec104',
  traffic: ['brask:iec:frame'],
  runtime(t) {
    const iec = useIecProjectStore()
    const running = new Set(iec.runningDeviceIds)
    const stations = iec.project?.devices ?? []
    return {
      kind: 'iec',
      loaded: iec.project !== null,
      entries: stations.map((s) => ({
        kind: 'iec',
        id: s.id,
        name: s.name,
        running: running.has(s.id) && !(s.id in iec.faults),
        switching: iec.switchingIds.includes(s.id),
        fault: iec.faults[s.id] ?? null,
        display: iecDisplay(s, t),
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
  },
  async listen() {
    await useIecFramesStore().initListeners()
    await useIecProjectStore().initRuntimeListeners()
  },
  load: () => useIecProjectStore().load(),
  views: { data: IecDataView, frames: IecFrameView },
  dataProps: (id) => ({ device: id ? (useIecProjectStore().deviceOf(id) ?? null) : null }),
  dialog: IecDeviceDialog,
  editing: (id) => useIecProjectStore().deviceOf(id) ?? null,
  fileMember: {
    member: 'iec104',
    held: () => useIecProjectStore().project,
    catchUp: () => useIecProjectStore().catchUp(),
    async apply(value: Record<string, unknown>) {
      await useIecProjectStore().applyFromSaveFile(value)
    },
  },
  deviceIds: () => useIecProjectStore().project?.devices.map((d) => d.id) ?? [],
  tcpPorts: () => useIecProjectStore().project?.devices.map((d) => d.port) ?? [],
})
