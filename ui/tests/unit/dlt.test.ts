import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { setTransport } from '../../src/bridge'
import { resetBridgeForTests } from '../../src/bridge/events'
import { useDltStore, type DltMeter } from '../../src/dlt/dltStore'
import { controlKey, frameSegments } from '../../src/dlt/frameLayout'
import MeterDialog from '../../src/dlt/MeterDialog.vue'
import { formProblem, lowestFreePort, type MeterForm } from '../../src/dlt/meterForm'
import { useIecProjectStore } from '../../src/iec104/iecProject'
import { useI18nStore } from '../../src/stores/i18n'
import { useProjectStore } from '../../src/stores/project'
import { fakeCore } from './fake-core'

const form = (over: Partial<MeterForm> = {}): MeterForm => ({
  id: 'dlt-1', name: 'M', kind: 'tcp', port: 8899, uri: '', version: '2007', mode: 'fixed', meter: '000000000001', password: '', ...over,
})

describe('DL/T 645 meter form', () => {
  it.each([
    [{}, null],
    [{ password: '0011AAff' }, null],
    [{ password: '0011AAf' }, 'dlt.passwordBad'],
    [{ password: '0011AAFG' }, 'dlt.passwordBad'],
    [{ password: '001122334' }, 'dlt.passwordBad'],
    [{ version: '1997' as const, password: 'zz', meter: '12345678' }, null],
    [{ meter: '12345678' }, 'dlt.meterBad'],
    [{ mode: 'any' as const, meter: '' }, null],
    [{ port: 0 }, 'dlt.portBad'],
  ])('%o gives %s', (over, key) => {
    expect(formProblem(form(over))?.[0] ?? null).toBe(key)
  })
})

describe('DL/T 645 frame layout', () => {
  it('marks the parts of a 2007 read and its wake-up octets', () => {
    const raw = [0xfe, 0x68, 1, 0, 0, 0, 0, 0, 0x68, 0x11, 4, 0x33, 0x34, 0x34, 0x35, 0xb1, 0x16]
    expect(frameSegments(raw, '2007').map((s) => [s.part, s.bytes.length])).toEqual([
      ['wake', 1], ['start', 1], ['addr', 6], ['start2', 1], ['ctrl', 1], ['len', 1], ['data', 4], ['cs', 1], ['end', 1],
    ])
    expect(frameSegments([0x68, 1, 2], '2007')).toEqual([{ part: 'data', bytes: [0x68, 1, 2] }])
    expect(frameSegments([0x68, 1, 2, 3, 4, 0x68, 0x01, 0, 0x9c, 0x16], '1997').map((s) => s.part)).toEqual(['start', 'addr', 'start2', 'ctrl', 'len', 'cs', 'end'])
  })

  it.each([[0x11, 'dlt.ctrlRead'], [0x91, 'dlt.ctrlReply'], [0xd1, 'dlt.ctrlError'], [0x14, 'dlt.ctrlWrite'], [0x08, 'dlt.ctrlBroadcast'], [0x1f, 'dlt.ctrlUnknown']])(
    'control %i reads as %s', (c, key) => expect(controlKey(c)).toBe(key))
})

const meter = (id: string, port: number): DltMeter => ({
  id, name: id, connection: { kind: 'tcp', port }, version: '2007', address: { mode: 'any' }, password: '', items: [],
})

/** A core holding one DL/T 645 project that refuses a port used twice, as the real one does. */
function dltCore(devices: DltMeter[]) {
  let project = { formatVersion: 1, name: 'p', tickIntervalMs: 100, devices }
  return fakeCore({
    get_dlt_project: () => JSON.stringify(project),
    set_dlt_project: ({ json }) => {
      const next = JSON.parse(json as string) as typeof project
      const ports = next.devices.flatMap((d) => (d.connection.kind === 'tcp' ? [d.connection.port] : []))
      const twice = ports.find((p, i) => ports.indexOf(p) !== i)
      if (twice !== undefined) throw `TCP port ${twice} is used by more than one device`
      project = next
      return JSON.stringify(project)
    },
    dlt_snapshot: () => ({ devices: [] }),
    dlt_items: () => [],
  })
}

describe('DL/T 645 new meters', () => {
  beforeEach(() => {
    localStorage.clear()
    resetBridgeForTests()
    setActivePinia(createPinia())
  })
  afterEach(() => setTransport(null))

  it.each<[string, number[], number]>([
    ['nothing taken', [], 5020],
    ['a run and a gap', [5020, 5021, 5023], 5022],
    ['ports below 5020 only', [502, 8899], 5020],
  ])('the lowest free port from 5020: %s', (_, used, port) => expect(lowestFreePort(used)).toBe(port))

  it('offers the lowest port no device of any protocol uses, and an id no device carries', async () => {
    dltCore([meter('dlt-2', 5021), { ...meter('s', 5024), connection: { kind: 'serial', uri: 'serial:///dev/ttyS0' } }])
    const dlt = useDltStore()
    await dlt.load()
    const modbus = useProjectStore()
    modbus.project = {
      format_version: 2, name: 'm',
      devices: [
        { id: 'dlt-1', name: 'x', connection: { type: 'tcp', port: 5020 }, unit: { mode: 'any' }, registers: 'full' },
        { id: 'm', name: 'x', connection: { type: 'serial', uri: 'serial:///dev/ttyS0' }, unit: { mode: 'any' }, registers: 'full' },
      ],
    }
    useIecProjectStore().project = { formatVersion: 1, devices: [{ id: 'dlt-3', port: 5022 }] } as never
    expect(dlt.freePort()).toBe(5023)
    expect(dlt.newDeviceId()).toBe('dlt-4')
  })

  it('creates two meters in a row on different ports; a refused meter keeps the dialog open with its reason', async () => {
    dltCore([meter('dlt-1', 5020)])
    const dlt = useDltStore()
    await dlt.load()
    useI18nStore().setLocale('en')
    for (const expected of [5021, 5022]) {
      const w = mount(MeterDialog, { props: { editing: null }, attachTo: document.body })
      expect((w.get('[data-test="dlt-port"]').element as HTMLInputElement).value).toBe(String(expected))
      await w.get('[data-test="dlt-meter-form"]').trigger('submit')
      await flushPromises()
      expect(w.emitted('done')).toHaveLength(1)
      w.unmount()
    }
    expect(dlt.project!.devices.map((d) => d.connection)).toEqual([5020, 5021, 5022].map((port) => ({ kind: 'tcp', port })))

    const w = mount(MeterDialog, { props: { editing: null }, attachTo: document.body })
    await w.get('[data-test="dlt-port"]').setValue('5020')
    await w.get('[data-test="dlt-meter-form"]').trigger('submit')
    await flushPromises()
    expect(w.emitted('done')).toBeUndefined()
    expect(w.get('[data-test="dlt-form-error"]').text()).toBe('TCP port 5020 is used by more than one device')
    w.unmount()
  })
})
