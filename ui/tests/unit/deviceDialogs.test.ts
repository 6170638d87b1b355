// The four device dialogs over a protocol whose devices run: storing the project restarts them all,
// whichever device the dialog makes or changes, and the dialog says so beside its button.
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import type { Component } from 'vue'
import { setTransport } from '../../src/bridge'
import { resetBridgeForTests } from '../../src/bridge/events'
import MeterDialog from '../../src/dlt/MeterDialog.vue'
import { useDltStore } from '../../src/dlt/dltStore'
import IecDeviceDialog from '../../src/iec104/IecDeviceDialog.vue'
import { useIecProjectStore } from '../../src/iec104/iecProject'
import DeviceDialog from '../../src/modbus/DeviceDialog.vue'
import { useModbusProjectStore } from '../../src/modbus/modbusProject'
import OpcuaDeviceDialog from '../../src/opcua/OpcuaDeviceDialog.vue'
import { useOpcuaProjectStore } from '../../src/opcua/opcuaProject'
import '../../src/protocols/registry'
import { useI18nStore } from '../../src/stores/i18n'
import { CATALOG_TILES } from '../../src/lib/catalog'
import { fakeCore } from './fake-core'

beforeEach(() => {
  localStorage.clear()
  document.body.innerHTML = ''
  setActivePinia(createPinia())
  resetBridgeForTests()
  useI18nStore().setLocale('en')
  fakeCore({})
})
afterEach(() => setTransport(null))

const modbusDevice = { id: 'dev-1', name: 'A', connection: { type: 'tcp', port: 1502 }, unit: { mode: 'any' }, registers: 'full' }
const meter = { id: 'dlt-1', name: 'M', connection: { kind: 'tcp', port: 5020 }, version: '2007', address: { mode: 'any' }, password: '', items: [] }

/** Each dialog, with its protocol's store told which devices run, and what it edits (null: a new one). */
const dialogs: [string, Component, (running: string[]) => void, unknown][] = [
  ['Modbus', DeviceDialog, (ids) => {
    const s = useModbusProjectStore()
    s.project = { format_version: 2, name: 'p', tick_interval_ms: 100, devices: [modbusDevice] } as never
    s.runningDeviceIds = ids
  }, modbusDevice],
  ['DL/T 645', MeterDialog, (ids) => {
    const s = useDltStore()
    s.project = { formatVersion: 1, name: 'p', tickIntervalMs: 100, devices: [meter] } as never
    s.runningIds = ids
  }, null],
  ['OPC UA', OpcuaDeviceDialog, (ids) => {
    useOpcuaProjectStore().runningDeviceIds = ids
  }, null],
  ['IEC 104', IecDeviceDialog, (ids) => {
    useIecProjectStore().runningDeviceIds = ids
  }, null],
]

describe('device dialogs over running devices', () => {
  it.each(dialogs)('%s: says that saving restarts the devices that run, and nothing while none does', async (_, dialog, running, editing) => {
    for (const [ids, shown] of [[[], null], [['x-1', 'x-2'], 'Saving restarts the 2 running device(s)']] as [string[], string | null][]) {
      running(ids)
      // Only the Modbus dialog takes the catalog (its first step).
      const props = dialog === DeviceDialog ? { show: true, editing, catalog: [] } : { show: true, editing }
      const w = mount(dialog, { props, attachTo: document.body })
      await flushPromises()
      const note = document.querySelector('[data-test="dialog-restarts"]')
      if (shown === null) expect(note, ids.join()).toBeNull()
      else expect(note?.textContent).toContain(shown)
      w.unmount()
    }
  })

  it('says nothing while the new Modbus device is still a choice in the catalog', async () => {
    dialogs[0][2](['dev-1'])
    const w = mount(DeviceDialog, { props: { show: true, editing: null, catalog: CATALOG_TILES }, attachTo: document.body })
    await flushPromises()
    expect(document.querySelector('[data-test="dialog-restarts"]')).toBeNull()
    // Once a tile is chosen, the Create button comes, and the note with it.
    ;(document.querySelector('[data-protocol="modbus"]') as HTMLElement | null)?.click()
    await flushPromises()
    expect(document.querySelector('[data-test="dialog-restarts"]')?.textContent).toContain('1 running')
    w.unmount()
  })
})

describe('device dialogs to a screen reader', () => {
  // Each choice of buttons is a group named as the text above it: "TCP, pressed" alone does not say
  // what was chosen. Both tabs of each dialog.
  it.each<[string, string[]]>([
    ['Modbus', ['Transport', 'Unit mode', 'Transport', 'Registers']],
    ['DL/T 645', ['Transport', 'Version', 'Meter address', 'Transport']],
    ['OPC UA', ['Security form']],
    ['IEC 104', []],
  ])('%s: names every choice of buttons', async (name, groups) => {
    const [, dialog, running, editing] = dialogs.find(([n]) => n === name)!
    running([])
    const props = dialog === DeviceDialog ? { show: true, editing, catalog: [] } : { show: true, editing }
    const w = mount(dialog, { props, attachTo: document.body })
    await flushPromises()
    const named: (string | null)[] = []
    for (const tab of [...document.querySelectorAll<HTMLElement>('[role="tab"]')]) {
      tab.click()
      await flushPromises()
      for (const g of document.querySelectorAll('.segmented')) named.push(g.getAttribute('role') === 'group' ? g.getAttribute('aria-label') : null)
    }
    expect(named).toEqual(groups)
    w.unmount()
  })
})
