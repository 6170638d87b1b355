import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { setTransport } from '../../src/bridge'
import { initBridge, resetBridgeForTests } from '../../src/bridge/events'
import { useDltFramesStore } from '../../src/dlt/dltFrames'
import { useDltStore } from '../../src/dlt/dltStore'
import type { DltFrame, DltMeter } from '../../src/dlt/types'
import { controlText, filterDltFrames, frameLayout, rowSummary } from '../../src/dlt/frameLayout'
import DltFrameView from '../../src/dlt/DltFrameView.vue'
import MeterDialog from '../../src/dlt/MeterDialog.vue'
import {
  baudOf, DEFAULT_METER_SERIAL, editMeterForm, formProblem, lowestFreePort, meterFromForm, newMeterForm, readMeterSerialUri, withAddressMode, withVersion,
  type MeterForm,
} from '../../src/dlt/meterForm'
import { useIecProjectStore } from '../../src/iec104/iecProject'
import { useModbusProjectStore } from '../../src/modbus/modbusProject'
import { translate, useI18nStore } from '../../src/stores/i18n'
import { useUiStore } from '../../src/stores/ui'
import { fakeCore } from './fake-core'
// A new meter's id and port avoid those of every protocol the registry serves.
import '../../src/protocols/registry'

beforeEach(() => {
  localStorage.clear()
  resetBridgeForTests()
  setActivePinia(createPinia())
  useI18nStore().setLocale('en')
})
afterEach(() => setTransport(null))

const form = (over: Partial<MeterForm> = {}): MeterForm => ({ ...newMeterForm(5020), name: 'M', ...over })

describe('DL/T 645 meter form', () => {
  it.each([
    [{}, null],
    [{ password: '0011AAff' }, null],
    [{ password: '0011AAf' }, 'dlt.passwordBad'],
    [{ password: '0011AAFG' }, 'dlt.passwordBad'],
    [{ password: '001122334' }, 'dlt.passwordBad'],
    [{ version: '1997' as const, password: 'zz', meter: '12345678' }, null],
    [{ meter: '12345678' }, 'dlt.meterBad'],
    [{ any: true, meter: '' }, null],
    [{ port: 0 }, 'dlt.portBad'],
    [{ port: '' }, 'dlt.portBad'],
    [{ transport: 'serial' as const, port: '' }, null],
  ])('%o gives %s', (over, key) => {
    expect(formProblem(form(over))?.[0] ?? null).toBe(key)
  })

  it('starts a new meter with the documented defaults', () => {
    expect(newMeterForm(5021)).toEqual({
      transport: 'tcp', name: '', port: 5021, version: '2007', any: false, meter: '000000000001', password: '',
      serial: { port: '', baudRate: 1200, dataBits: 8, stopBits: 1, parity: 'even', flowControl: 'none' },
    })
  })

  it('cuts the address to the version and pads it when the mode turns fixed; 1997 drops the password', () => {
    let f = withVersion(form({ password: '00112233' }), '1997')
    expect([f.meter, f.password]).toEqual(['00000000', ''])
    f = withVersion(f, '2007')
    expect(f.meter).toBe('00000000')
    expect(formProblem(f)).toEqual(['dlt.meterBad', { n: '12' }])
    f = withAddressMode(withAddressMode(form({ meter: '123' }), true), false)
    expect(f.meter).toBe('000000000123')
    expect(meterFromForm(withVersion(form({ password: 'abcd0123' }), '1997'), 'dlt-9', 'Meter 2', [], '/dev/ttyUSB0').password).toBe('')
  })

  it('reads and writes the serial text, keeping the defaults for what is missing or wrong', () => {
    expect(readMeterSerialUri('serial:///dev/tty%20A?baud=9600&data_bits=7&stop_bits=2&parity=odd&flow_control=rtscts')).toEqual({
      port: '/dev/tty A', baudRate: 9600, dataBits: 7, stopBits: 2, parity: 'odd', flowControl: 'rtscts',
    })
    expect(readMeterSerialUri('serial://COM3?baud=0&data_bits=9&parity=mark')).toEqual({ ...DEFAULT_METER_SERIAL, port: 'COM3' })
    expect(readMeterSerialUri('tcp://x')).toEqual(DEFAULT_METER_SERIAL)
    const m = meterFromForm(form({ transport: 'serial', name: '  ' }), 'dlt-2', 'Meter 2', [], '/dev/ttyUSB0')
    expect(m).toEqual({
      id: 'dlt-2', name: 'Meter 2',
      connection: { kind: 'serial', uri: 'serial:///dev/ttyUSB0?baud=1200&data_bits=8&stop_bits=1&parity=even&flow_control=none' },
      version: '2007', address: { mode: 'fixed', meter: '000000000001' }, password: '', items: [],
    })
    expect(Object.keys(m)).toEqual(['id', 'name', 'connection', 'version', 'address', 'password', 'items'])
    expect(baudOf('0')).toBe(1200)
    expect(baudOf('x')).toBe(1200)
    expect(baudOf('250000')).toBe(250000)
  })

  it('edits a serial meter and keeps the TCP port last shown', () => {
    const serialMeter: DltMeter = {
      id: 'dlt-3', name: 'S', connection: { kind: 'serial', uri: 'serial://COM4?baud=2400' }, version: '1997', address: { mode: 'any' }, password: '', items: [],
    }
    const f = editMeterForm(serialMeter, form({ port: 5044 }))
    expect(f).toMatchObject({ transport: 'serial', port: 5044, any: true, meter: '000000000001', serial: { port: 'COM4', baudRate: 2400, parity: 'even' } })
  })
})

const cs = (octets: number[]) => octets.reduce((a, b) => (a + b) & 0xff, 0)
/** A 2007 read request of meter 000000000001 with a correct checksum. */
const read2007 = (() => {
  const body = [0x68, 0x01, 0, 0, 0, 0, 0, 0x68, 0x11, 0x04, 0x33, 0x34, 0x34, 0x35]
  return [...body, cs(body), 0x16]
})()
const read1997 = (() => {
  const body = [0x68, 0x01, 0, 0, 0, 0x68, 0x01, 0x03, 0x34, 0x34, 0x35]
  return [...body, cs(body), 0x16]
})()

const frame = (over: Partial<DltFrame> = {}): DltFrame => ({
  deviceId: 'dlt-1', direction: 'recv', meter: '000000000001', version: '2007', control: 0x11, di: '02010100', raw: read2007,
  error: null, tsMs: 0, id: 1, ts: 0, ...over,
})

describe('DL/T 645 frame layout', () => {
  it.each<[string, number[], string, object | null]>([
    ['a 2007 read', read2007, '2007', { control: 0x11, dataLen: 4, startOk: true, csOk: true, endOk: true }],
    ['a 1997 read, second 0x68 at 5', read1997, '1997', { control: 0x01, dataLen: 3, startOk: true, csOk: true, endOk: true }],
    ['a bad checksum', [...read2007.slice(0, 14), (read2007[14] + 1) & 0xff, 0x16], '2007', { cs: (read2007[14] + 1) & 0xff, csOk: false, startOk: true, endOk: true }],
    ['a frame cut before its end', read2007.slice(0, 15), '2007', { cs: null, csOk: false, endOk: false }],
    ['a wrong end octet', [...read2007.slice(0, 15), 0x17], '2007', { csOk: true, endOk: false }],
    ['a 2007 frame read as 1997', read2007, '1997', { startOk: false }],
    ['11 octets of 2007', read2007.slice(0, 11), '2007', null],
  ])('%s', (_, raw, version, expected) => {
    const l = frameLayout(raw, version)
    if (expected === null) expect(l).toBeNull()
    else expect(l).toMatchObject(expected)
  })

  it.each<[string, number, string]>([
    ['2007', 0x11, 'Read'],
    ['2007', 0x91, 'Read · Reply'],
    ['2007', 0xd1, 'Read · Error reply'],
    ['2007', 0x01, 'Read address'],
    ['2007', 0x18, 'Freeze'],
    ['2007', 0x15, 'Max demand clear'],
    ['2007', 0x93, 'Control 0x93 · Reply'],
    ['1997', 0x05, 'Read address'],
    ['1997', 0x81, 'Read · Reply'],
    ['1997', 0x11, 'Control 0x11'],
    ['bogus', 0x14, 'Write'],
  ])('%s control %i reads %s', (version, control, text) => {
    expect(controlText(version, control, (k, p) => translate('en', k, p))).toBe(text)
  })

  it('summarises a row and finds frames by control code, version, meter and reason', () => {
    const t = (k: string, p?: Record<string, string | number>) => translate('en', k, p)
    expect(rowSummary(frame({ control: 0x91, direction: 'send' }), t)).toBe('dlt-1 · 000000000001 · Read · Reply · DI 02010100')
    expect(rowSummary(frame({ meter: '', di: null }), t)).toBe('dlt-1 · — · Read')
    const frames = [frame({ id: 1 }), frame({ id: 2, control: 0x91, direction: 'send' }), frame({ id: 3, version: '1997', error: 'DLT645 frame checksum mismatch' })]
    const ids = (dir: string, q: string) => filterDltFrames(frames, dir, q).map((f) => f.id)
    expect(ids('all', '0x91')).toEqual([2])
    expect(ids('all', '1997')).toEqual([3])
    expect(ids('all', ' CHECKSUM ')).toEqual([3])
    expect(ids('recv', '')).toEqual([1, 3])
    expect(ids('send', '68 01 00')).toEqual([2])
  })
})

describe('DL/T 645 traffic', () => {
  it('keeps the newest 1000 frames and counts every one, errors included, until cleared', async () => {
    const core = fakeCore({})
    const dlt = useDltFramesStore()
    dlt.initListeners()
    await initBridge()
    for (let i = 0; i < 1300; i++) {
      core.emit('brask:dlt:frame', { ...frame({ direction: i % 2 ? 'send' : 'recv', error: i < 5 ? 'bad' : null, tsMs: i === 0 ? 0 : 1000 + i }) })
      if (i === 600) dlt.flush()
    }
    dlt.flush()
    expect(dlt.frames).toHaveLength(1000)
    expect(dlt.frames[0].id).toBe(301)
    expect(dlt.frames.at(-1)!.ts).toBe(1000 + 1299)
    expect({ ...dlt.stats }).toEqual({ rx: 650, tx: 650, errors: 5, rxBytes: 650 * 16, txBytes: 650 * 16 })
    dlt.clear()
    expect(dlt.frames).toHaveLength(0)
    expect({ ...dlt.stats }).toEqual({ rx: 0, tx: 0, errors: 0, rxBytes: 0, txBytes: 0 })
  })

  it('selects its own frame, not the Modbus frame of the same id, and lays out a bad checksum as bad', async () => {
    const core = fakeCore({})
    const dlt = useDltFramesStore()
    dlt.initListeners()
    await initBridge()
    const bad = [...read2007.slice(0, 14), 0x00, 0x16]
    core.emit('brask:dlt:frame', frame({ raw: bad, error: 'DLT645 frame checksum mismatch: expected 0xB1, got 0x00' }))
    dlt.flush()
    const ui = useUiStore()
    ui.detailPanelOpen = false
    ui.selectFrame(1)
    const w = mount(DltFrameView, { attachTo: document.body })
    await flushPromises()
    expect(w.find('[data-test="dlt-frame-detail"]').exists()).toBe(false)
    await w.get('[data-test="dlt-frame-row"]').trigger('click')
    const detail = w.get('[data-test="dlt-frame-detail"]')
    expect(detail.get('[data-test="dlt-detail-head"]').text()).toMatch(/^RECV\s*dlt-1\s*\d\d:\d\d:\d\d\.\d{3}\s*16 B$/)
    expect(detail.get('[role="alert"]').text()).toContain('checksum mismatch')
    expect(detail.get('[data-test="dlt-mark-start"]').text()).toBe('Start 68·68 ✓')
    expect(detail.get('[data-test="dlt-mark-cs"]').text()).toBe('CS 0x00 ✗')
    expect(detail.get('[data-test="dlt-mark-cs"]').classes()).toContain('t-error')
    expect(detail.get('[data-test="dlt-detail-control"]').text()).toBe('0x11 · server→meter')
    expect(detail.get('[data-test="dlt-detail-len"]').text()).toBe('4')
    // The row carries the bad mark, and the Modbus view's selection was left alone.
    expect(w.get('[data-test="dlt-frame-row"]').text()).toContain('BAD')
    expect(ui.selectedFrameId).toBe(1)
    ui.selectFrame(null)
    await flushPromises()
    expect(w.find('[data-test="dlt-mark-cs"]').exists()).toBe(true)
    // The stored panel choice follows the panel button only.
    expect(localStorage.getItem('brask-one-detail-panel')).toBeNull()
    w.unmount()
  })
  it('shows a good frame that tells of refused frames left out before it as good, and counts those frames', async () => {
    const core = fakeCore({})
    const dlt = useDltFramesStore()
    dlt.initListeners()
    await initBridge()
    core.emit('brask:dlt:frame', frame({ id: 1, error: '[dropped 5]' }))
    core.emit('brask:dlt:frame', frame({ id: 2, error: 'framing resynchronised [dropped 12]' }))
    core.emit('brask:dlt:frame', frame({ id: 3, error: 'framing resynchronised [dropped 12] [dropped 1]' }))
    dlt.flush()
    // The five left out and the two frames refused with a reason of their own.
    expect(dlt.stats.errors).toBe(7)
    const ui = useUiStore()
    const w = mount(DltFrameView, { attachTo: document.body })
    await flushPromises()
    const rows = w.findAll('[data-test="dlt-frame-row"]')
    expect(rows.map((r) => r.text().includes('BAD'))).toEqual([false, true, true])
    await rows[0].trigger('click')
    await flushPromises()
    const detail = w.get('[data-test="dlt-frame-detail"]')
    expect(detail.find('[role="alert"]').exists()).toBe(false)
    expect(detail.get('[data-test="dlt-detail-left-out"]').text()).toBe("5 error frames before this one (a meter's are listed at most 10 a second)")
    await rows[1].trigger('click')
    await flushPromises()
    expect(w.get('[data-test="dlt-frame-detail"] [role="alert"]').text()).toContain('framing resynchronised [dropped 12]')
    expect(w.find('[data-test="dlt-detail-left-out"]').exists()).toBe(false)
    ui.selectFrame(null)
    w.unmount()
  })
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

describe('DL/T 645 requests for another meter', () => {
  // What the meter's own address row says of each received or sent frame: a request it leaves
  // unanswered because another meter was asked is marked; its own address, broadcast and wildcard,
  // replies, and every request to a meter that answers any address are not.
  it.each<[string, Partial<DltFrame>, DltMeter['address'], string]>([
    ['another meter', { meter: '000000000009' }, { mode: 'fixed', meter: '000000000001' }, "000000000009 · not this meter's address 000000000001: not answered"],
    ['its own', { meter: '000000000001' }, { mode: 'fixed', meter: '000000000001' }, '000000000001'],
    ['broadcast', { meter: '999999999999' }, { mode: 'fixed', meter: '000000000001' }, '999999999999'],
    ['wildcard', { meter: 'AAAAAAAAAAAA' }, { mode: 'fixed', meter: '000000000001' }, 'AAAAAAAAAAAA'],
    ['a reply seen on the line', { meter: '000000000009', control: 0x91 }, { mode: 'fixed', meter: '000000000001' }, '000000000009'],
    ['sent by the meter', { meter: '000000000009', direction: 'send' }, { mode: 'fixed', meter: '000000000001' }, '000000000009'],
    ['a meter answering any address', { meter: '000000000009' }, { mode: 'any' }, '000000000009'],
    ['1997 addresses', { meter: '00000009', version: '1997', raw: read1997, control: 0x01 }, { mode: 'fixed', meter: '00000001' }, "00000009 · not this meter's address 00000001: not answered"],
  ])('%s', async (_, over, address, shown) => {
    const core = dltCore([{ ...meter('dlt-1', 5020), address }])
    await useDltStore().load()
    const frames = useDltFramesStore()
    frames.initListeners()
    await initBridge()
    core.emit('brask:dlt:frame', frame(over))
    frames.flush()
    const w = mount(DltFrameView, { attachTo: document.body })
    await w.get('[data-test="dlt-frame-row"]').trigger('click')
    const row = w.get('[data-test="dlt-detail-meter"]')
    expect(row.text()).toBe(shown)
    expect(row.classes().includes('t-error')).toBe(shown.includes('not answered'))
    w.unmount()
  })
})

const dialog = (editing: DltMeter | null) => mount(MeterDialog, { props: { show: true, editing }, global: { stubs: { teleport: true } } })
const clickText = async (w: ReturnType<typeof dialog>, text: string) => {
  const b = w.findAll('button').find((x) => x.text() === text)
  if (!b) throw new Error(`no button ${text}`)
  await b.trigger('click')
}

describe('DL/T 645 new meters', () => {
  it.each<[string, number[], number]>([
    ['nothing taken', [], 5020],
    ['a run and a gap', [5020, 5021, 5023], 5022],
    ['ports below 5020 only', [502, 8899], 5020],
  ])('the lowest free port from 5020: %s', (_, used, port) => expect(lowestFreePort(used)).toBe(port))

  it('offers the lowest port no device of any protocol uses, and an id no device carries', async () => {
    dltCore([meter('dlt-2', 5021), { ...meter('s', 5024), connection: { kind: 'serial', uri: 'serial:///dev/ttyS0' } }])
    const dlt = useDltStore()
    await dlt.load()
    const modbus = useModbusProjectStore()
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
    for (const expected of [5021, 5022]) {
      const w = dialog(null)
      expect((w.get('[data-test="dlt-port"]').element as HTMLInputElement).value).toBe(String(expected))
      await w.get('[data-test="dlt-submit"]').trigger('click')
      await flushPromises()
      expect(w.emitted('update:show')).toEqual([[false]])
      w.unmount()
    }
    expect(dlt.project!.devices.map((d) => d.connection)).toEqual([5020, 5021, 5022].map((port) => ({ kind: 'tcp', port })))

    const w = dialog(null)
    await w.get('[data-test="dlt-port"]').setValue('5020')
    await w.get('[data-test="dlt-submit"]').trigger('click')
    await flushPromises()
    expect(w.emitted('update:show')).toBeUndefined()
    expect(w.get('[data-test="dlt-form-error"]').text()).toBe('TCP port 5020 is used by more than one device')
    w.unmount()
  })
})

describe('DL/T 645 meter dialog', () => {
  it('shows the catalog header, versions as 645-2007 and 645-1997, and the tabs; checks the address on Create', async () => {
    dltCore([])
    await useDltStore().load()
    const w = dialog(null)
    expect(w.text()).toContain('DL/T 645')
    expect(w.get('[data-test="dlt-version"]').text()).toBe('645-2007645-1997')
    expect(w.get('[data-test="dlt-transport"]').text()).toBe('SerialTCP')
    await clickText(w, '645-1997')
    expect((w.get('[data-test="dlt-meter"]').element as HTMLInputElement).value).toBe('00000000')
    await clickText(w, 'Advanced')
    expect(w.get('[data-test="dlt-no-password"]').text()).toContain('1997 frames carry no password field')
    await clickText(w, 'Basic')
    await clickText(w, '645-2007')
    await w.get('[data-test="dlt-submit"]').trigger('click')
    await flushPromises()
    expect(w.get('[data-test="dlt-form-error"]').text()).toBe('Meter address must be 12 digits')
    expect(w.emitted('update:show')).toBeUndefined()
  })

  it('creates a serial meter from the fieldset, its line settings on the Advanced tab', async () => {
    dltCore([])
    await useDltStore().load()
    const w = dialog(null)
    await clickText(w, 'Serial')
    expect(w.find('[data-test="dlt-port"]').exists()).toBe(false)
    expect(w.find('[data-test="dlt-serial-basic"]').exists()).toBe(true)
    await clickText(w, 'Advanced')
    const selects = w.get('[data-test="dlt-serial-advanced"]').findAll('select')
    // Flow control, then data bits, stop bits and parity; the parity defaults to even.
    expect(selects.map((s) => (s.element as HTMLSelectElement).value)).toEqual(['none', '8', '1', 'even'])
    await selects[3].setValue('none')
    await clickText(w, 'Basic')
    await clickText(w, 'Answer any meter')
    await w.get('[data-test="dlt-submit"]').trigger('click')
    await flushPromises()
    expect(w.emitted('update:show')).toEqual([[false]])
    const m = useDltStore().project!.devices[0]
    expect(m.connection).toEqual({ kind: 'serial', uri: 'serial:///dev/ttyUSB0?baud=1200&data_bits=8&stop_bits=1&parity=none&flow_control=none' })
    expect(m.address).toEqual({ mode: 'any' })
    expect(m.name).toBe('Meter 1')
  })
})
