// OPC UA in the shell: the servers' project store, the service calls and UA TCP chunks, the data and
// traffic views, the server dialog and the project file's `opcua` member.
import { devicesOf } from '../lib/deviceProject'
import { opcuaDisplay } from '../lib/display'
import { defineProtocol } from '../protocols/types'
import OpcuaDataView from './OpcuaDataView.vue'
import OpcuaDeviceDialog from './OpcuaDeviceDialog.vue'
import OpcuaFrameView from './OpcuaFrameView.vue'
import { useOpcuaFramesStore } from './opcuaFrames'
import { useOpcuaProjectStore } from './opcuaProject'

/** The servers as the project file holds them: the project, or a member the program did not take. */
function heldServers(): Record<string, unknown>[] {
  const store = useOpcuaProjectStore()
  return devicesOf(store.project ?? store.unserved)
}

export const opcuaProtocol = defineProtocol<'opcua'>({
  kind: 'opcua',
  catalogId: 'opcua',
  traffic: ['brask:opcua:frame', 'brask:opcua:call'],
  runtime(t) {
    const opcua = useOpcuaProjectStore()
    const running = new Set(opcua.runningDeviceIds)
    const servers = opcua.project?.devices ?? []
    return {
      kind: 'opcua',
      loaded: opcua.project !== null,
      entries: servers.map((s) => ({
        kind: 'opcua',
        id: s.id,
        name: s.name,
        running: running.has(s.id) && !(s.id in opcua.faults),
        switching: opcua.switchingIds.includes(s.id),
        fault: opcua.faults[s.id] ?? null,
        display: opcuaDisplay(s, t),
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
  },
  async listen() {
    await useOpcuaFramesStore().initListeners()
    await useOpcuaProjectStore().initRuntimeListeners()
  },
  load: () => useOpcuaProjectStore().load(),
  views: { data: OpcuaDataView, frames: OpcuaFrameView },
  dataProps: (id) => ({ device: id ? (useOpcuaProjectStore().deviceOf(id) ?? null) : null }),
  dialog: OpcuaDeviceDialog,
  editing: (id) => useOpcuaProjectStore().deviceOf(id) ?? null,
  fileMember: {
    member: 'opcua',
    held: () => useOpcuaProjectStore().project ?? useOpcuaProjectStore().unserved,
    catchUp: () => useOpcuaProjectStore().catchUp(),
    async apply(value: Record<string, unknown>) {
      await useOpcuaProjectStore().applyFromSaveFile(value)
    },
  },
  deviceIds: () => heldServers().flatMap((d) => (typeof d.id === 'string' ? [d.id] : [])),
  tcpPorts: () => heldServers().flatMap((d) => (typeof d.port === 'number' ? [d.port] : [])),
})
