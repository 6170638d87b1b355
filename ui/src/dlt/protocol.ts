// DL/T 645 in the shell: the meters' project store, their traffic, the items and traffic views,
// the meter dialog and the project file's `dlt` member.
import { dltDisplay } from '../lib/display'
import { defineProtocol } from '../protocols/types'
import { useDltFramesStore } from './dltFrames'
import { useDltStore } from './dltStore'
import ItemsView from './ItemsView.vue'
import MeterDialog from './MeterDialog.vue'
import DltFrameView from './DltFrameView.vue'

export const dltProtocol = defineProtocol<'dlt'>({
  kind: 'dlt',
  catalogId: 'dlt645',
  traffic: ['brask:dlt:frame'],
  runtime(t) {
    const dlt = useDltStore()
    const running = new Set(dlt.runningIds)
    const meters = dlt.project?.devices ?? []
    return {
      kind: 'dlt',
      loaded: dlt.project !== null,
      entries: meters.map((m) => ({
        kind: 'dlt',
        id: m.id,
        name: m.name,
        running: running.has(m.id) && !(m.id in dlt.faults),
        switching: dlt.switchingIds.includes(m.id),
        fault: dlt.faults[m.id] ?? null,
        display: dltDisplay(m, t),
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
  },
  async listen() {
    await useDltFramesStore().initListeners()
    await useDltStore().initRuntimeListeners()
  },
  load: () => useDltStore().load(),
  views: { data: ItemsView, frames: DltFrameView },
  dataProps: (id) => ({ meterId: id }),
  dialog: MeterDialog,
  editing: (id) => useDltStore().meterOf(id) ?? null,
  fileMember: {
    member: 'dlt',
    formatVersion: 1,
    held: () => useDltStore().held(),
    catchUp: () => useDltStore().catchUp(),
    apply: async (value: Record<string, unknown>) => {
      await useDltStore().applyFromSaveFile(value)
    },
  },
  deviceIds: () => useDltStore().project?.devices.map((d) => d.id) ?? [],
  tcpPorts() {
    const ports: number[] = []
    for (const m of useDltStore().project?.devices ?? []) if (m.connection.kind === 'tcp') ports.push(m.connection.port)
    return ports
  },
  statusBar: {
    counts() {
      const dlt = useDltStore()
      const frames = useDltFramesStore()
      const { rx, tx, rxBytes, txBytes } = frames.stats
      return { devices: dlt.project?.devices.length ?? 0, rx, tx, rxBytes, txBytes, lost: frames.lost }
    },
    unitText(id, t) {
      const meter = useDltStore().meterOf(id)
      return meter?.address.mode === 'fixed' ? meter.address.meter : t('dlt.meterAny')
    },
  },
})
