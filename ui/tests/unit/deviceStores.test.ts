import { flushPromises } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { setTransport } from '../../src/bridge'
import { resetBridgeForTests } from '../../src/bridge/events'
import { useDltStore } from '../../src/dlt/dltStore'
import { useIecProjectStore } from '../../src/iec104/iecProject'
import { useModbusProjectStore } from '../../src/modbus/modbusProject'
import { useOpcuaProjectStore } from '../../src/opcua/opcuaProject'
import { dltProtocol } from '../../src/dlt/protocol'
import { iecProtocol } from '../../src/iec104/protocol'
import { modbusProtocol } from '../../src/modbus/protocol'
import { opcuaProtocol } from '../../src/opcua/protocol'
import { sameJson } from '../../src/lib/deviceProject'
import { writeKey } from '../../src/lib/storage'
import { useI18nStore } from '../../src/stores/i18n'
import { useUiStore } from '../../src/stores/ui'
import { fakeCore } from './fake-core'

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
  resetBridgeForTests()
})
afterEach(() => setTransport(null))

/**
 * A core of one device of `protocol`, running or not; storing a project stops it, as the
 * simulators do. Its point-list reads wait until `answer` is called, oldest first.
 */
function heldCore(protocol: 'iec' | 'opcua' | 'dlt', pointsCommand: string, running: boolean) {
  const device = { id: 'a', name: 'a', port: 2404, points: [], items: [] }
  let stored = JSON.stringify({ formatVersion: 1, devices: [device] })
  let runs = running ? ['a'] : []
  const waiting: ((rows: unknown) => void)[] = []
  const c = fakeCore({
    [`get_${protocol}_project`]: () => stored,
    [`set_${protocol}_project`]: ({ json }) => {
      stored = json as string
      runs = []
      return stored
    },
    [`${protocol}_snapshot`]: () => ({ devices: [{ deviceId: 'a', running: runs.includes('a'), clients: 0 }] }),
    [`${protocol}_start_device`]: () => void runs.push('a'),
    [pointsCommand]: () => new Promise((resolve) => waiting.push(resolve)),
  })
  /** Answers a waiting list read, the oldest unless told, once one waits. */
  async function answer(rows: unknown, which = 0): Promise<void> {
    await until(() => waiting.length > which)
    waiting.splice(which, 1)[0](rows)
    await flushPromises()
  }
  return { ...c, answer, reading: () => until(() => waiting.length > 0) }
}

async function until(ready: () => boolean): Promise<void> {
  for (let i = 0; i < 50 && !ready(); i++) await flushPromises()
  expect(ready()).toBe(true)
}

const iecRows = (v2: number) => [
  { ioa: 1, kind: 'float', ti: 13, value: 0, writable: true, simulate: false, quality: 0 },
  { ioa: 2, kind: 'float', ti: 13, value: v2, writable: true, simulate: false, quality: 0 },
]
const iecData = (value: number) => ({ deviceId: 'a', ioa: 2, ti: 13, value, quality: 0, cot: 3 })
const uaRows = (v: number) => [{ name: 'T', nodeId: 'ns=1;i=1', dataType: 'double', value: { double: v }, writable: true, overridden: false }]
const uaData = (v: number) => ({ deviceId: 'a', name: 'T', nodeId: 'ns=1;i=1', value: { double: v }, tsMs: 1 })

describe('live values and point lists read meanwhile', () => {
  it.each<[string, (s: ReturnType<typeof useIecProjectStore>) => Promise<unknown>]>([
    ['the list read after a start', (s) => s.startDevice('a')],
    ['the list read after saving points', (s) => s.savePoints('a', [])],
  ])('a value that arrives during %s is shown over it', async (_, act) => {
    const c = heldCore('iec', 'iec_points', false)
    const store = useIecProjectStore()
    await store.initRuntimeListeners()
    await store.load()
    const acting = act(store)
    await c.reading()
    // The list was read before the value changed; the change's event arrives before the list.
    c.emit('brask:iec:data', iecData(42.5))
    await c.answer(iecRows(0))
    await acting
    expect(store.points.a.map((r) => r.value)).toEqual([0, 42.5])
  })

  it('a station restarted by a store does not take back values that came late from its run before', async () => {
    const c = heldCore('iec', 'iec_points', true)
    const store = useIecProjectStore()
    await store.initRuntimeListeners()
    await store.load()
    const storing = store.upsertDevice({ id: 'a', name: 'renamed', port: 2404, commonAddr: 1, points: [] })
    await c.reading()
    // Sent by the stopped run before the store: nothing in it tells the runs apart.
    c.emit('brask:iec:data', iecData(7))
    await c.answer(iecRows(1))
    expect(await storing).toBe(true)
    expect(store.points.a.map((r) => r.value)).toEqual([0, 1])
    // Once restarted, a load replays again.
    const loading = store.loadPoints('a')
    c.emit('brask:iec:data', iecData(8))
    await c.answer(iecRows(1))
    await loading
    expect(store.points.a.map((r) => r.value)).toEqual([0, 8])
  })

  // A number is a value event, a boolean a state event reporting the server running or not.
  it.each<[string, (number | boolean)[], number]>([
    ['a value before the start', [7, true], 1],
    ['a value after the start', [7, true, 9], 9],
    ['a value after a stop reported late', [false, 7], 1],
  ])('an OPC UA server restarted by a store replays the values its new run sent, not those of the run before: %s', async (_, events, shown) => {
    const c = heldCore('opcua', 'opcua_points', true)
    const store = useOpcuaProjectStore()
    await store.initRuntimeListeners()
    await store.load()
    const storing = store.upsertDevice({ ...store.deviceOf('a')!, name: 'renamed' })
    await c.reading()
    for (const e of events) {
      if (typeof e === 'number') c.emit('brask:opcua:data', uaData(e))
      else c.emit('brask:opcua:state', { deviceId: 'a', running: e, port: 2404, detail: e ? 'initial state' : 'stopped' })
    }
    await c.answer(uaRows(1))
    await storing
    expect(store.points.a.map((r) => r.value)).toEqual([{ double: shown }])
  })

  const uaCall = (service: string, statusGood = true, deviceId = 'a') => ({ deviceId, service, channelId: 1, requestHandle: 1, status: statusGood ? 0 : 0x803b0000, statusGood })
  it.each<[string, ReturnType<typeof uaCall>[], number]>([
    ['a Write the server answered', [uaCall('Write')], 1],
    ['three Writes while the first read runs', [uaCall('Write'), uaCall('Write'), uaCall('Write')], 2],
    ['a Write refused whole', [uaCall('Write', false)], 0],
    ['a Read', [uaCall('Read')], 0],
    ['a Write to a server whose points are not shown', [uaCall('Write', true, 'b')], 0],
    ['a Write to a server loaded but not selected', [uaCall('Write')], 0],
  ])('an OPC UA server\'s rows shown are read again after a client\'s call: %s', async (name, calls, reads) => {
    const c = heldCore('opcua', 'opcua_points', true)
    const store = useOpcuaProjectStore()
    useUiStore().setActiveSlave(name.includes('not selected') ? 'b' : 'a', null, 'opcua')
    await store.initRuntimeListeners()
    await store.load()
    const loading = store.loadPoints('a')
    await c.answer(uaRows(60))
    await loading
    const listReads = () => c.calls.filter(([command]) => command === 'opcua_points').length
    const before = listReads()
    for (const call of calls) c.emit('brask:opcua:call', call)
    for (let i = 0; i < reads; i++) await c.answer(uaRows(77 + i))
    await flushPromises()
    expect(listReads() - before).toBe(reads)
    expect(store.points.a.map((r) => r.value)).toEqual([{ double: reads ? 76 + reads : 60 }])
  })

  it('a list read before another that has landed is not shown over it', async () => {
    const c = heldCore('dlt', 'dlt_items', true)
    const store = useDltStore()
    await store.load()
    const item = (value: number) => [{ di: '00000000', format: 'XXXXXX.XX', value, bytes: [], writable: false }]
    const older = store.loadItems('a')
    const newer = store.loadItems('a')
    // The core answers the first read last (each read has its own connection).
    await c.answer(item(2), 1)
    await newer
    await c.answer(item(1))
    await older
    expect(store.items.a.map((r) => r.value)).toEqual([2])
  })
})

describe('a program started anew under the page', () => {
  // Each store with its commands' word ('' for Modbus), its snapshot and its cache key's word.
  const stores: [string, () => { load: () => Promise<void>; project: unknown }, string, string][] = [
    ['modbus', () => useModbusProjectStore(), '', 'snapshot'],
    ['iec', () => useIecProjectStore(), 'iec_', 'iec_snapshot'],
    ['opcua', () => useOpcuaProjectStore(), 'opcua_', 'opcua_snapshot'],
    ['dlt', () => useDltStore(), 'dlt_', 'dlt_snapshot'],
  ]
  it.each(stores)('%s: is handed the project the page showed when the page has no cached copy', async (_, use, word, snapshot) => {
    const users = JSON.stringify({ formatVersion: 1, format_version: 1, name: 'users', devices: [] })
    let held = users
    const c = fakeCore({
      [`get_${word}project`]: () => held,
      [`set_${word}project`]: ({ json }) => (held = json as string),
      [snapshot]: () => ({ active_devices: 0, devices: [] }),
    })
    const store = use()
    // Opened on a program holding the user's project: nothing is stored, so nothing is cached.
    await store.load()
    expect(localStorage.length).toBe(0)
    held = JSON.stringify({ formatVersion: 1, format_version: 1, name: 'demo', devices: [] })
    await store.load()
    expect((store.project as { name: string }).name).toBe('users')
    expect(c.calls.filter(([command]) => command === `set_${word}project`)).toEqual([[`set_${word}project`, { json: users }]])
  })
})

describe('a device whose server ended by itself', () => {
  // The Modbus core counts such a device as not running; a DL/T 645 core may still count it running.
  function core(protocol: 'modbus' | 'dlt', countedRunning: boolean) {
    const device = { id: 'a', name: 'Meter A', connection: { kind: 'tcp', port: 5020 }, items: [] }
    const project = JSON.stringify(protocol === 'modbus' ? { format_version: 2, name: 'p', devices: [device] } : { formatVersion: 1, devices: [device] })
    const modbusSnap = () => ({ project_name: 'p', configured_devices: 1, active_devices: countedRunning ? 1 : 0, devices: [{ device_id: 'a', running: countedRunning, clients: 0 }] })
    return fakeCore(protocol === 'modbus'
      ? { get_project: () => project, snapshot: modbusSnap, start_device: () => null, stop_device: () => null }
      : { get_dlt_project: () => project, dlt_snapshot: () => ({ devices: [{ deviceId: 'a', running: countedRunning, clients: 0 }] }), dlt_start_device: () => null, dlt_stop_device: () => null, dlt_items: () => [] })
  }
  const setups = {
    modbus: { event: 'brask:state', binding: modbusProtocol, init: async () => { const s = useModbusProjectStore(); await s.initStateListener(); await s.load(); return s } },
    dlt: { event: 'brask:dlt:state', binding: dltProtocol, init: async () => { const s = useDltStore(); await s.initRuntimeListeners(); await s.load(); return s } },
  } as const
  const entry = (p: 'modbus' | 'dlt') => setups[p].binding.runtime((k) => k).entries[0]

  it.each([
    ['modbus', false], ['dlt', false], ['dlt', true],
  ] as const)('%s (counted running: %s) shows the fault and its error until the page starts it again', async (protocol, countedRunning) => {
    const c = core(protocol, true)
    const store = await setups[protocol].init()
    expect(entry(protocol)).toMatchObject({ running: true, fault: null })
    core(protocol, countedRunning)
    c.emit(setups[protocol].event, { kind: 'faulted', device_id: 'a', message: 'serial port /dev/ttyUSB0 closed' })
    await flushPromises()
    expect(entry(protocol)).toMatchObject({ running: false, fault: { message: 'serial port /dev/ttyUSB0 closed', startFailed: false } })
    // The message says what to do about it, in the page's language.
    expect(store.error).toBe('Meter A 已停止服务: 串口 /dev/ttyUSB0 在设备运行时断开(串口设备被拔出?):请重新接上后再启动设备,或在设备设置中选择其他串口。')
    // Another device's start or stop leaves it; its own start begins a new run.
    c.emit(setups[protocol].event, { kind: 'stopped', device_ids: ['b'] })
    await flushPromises()
    expect(entry(protocol).fault).not.toBeNull()
    core(protocol, true)
    await store.startDevice('a')
    expect(entry(protocol)).toMatchObject({ running: true, fault: null })
  })

  it.each(['modbus', 'dlt'] as const)('%s: a program started anew has tried to start nothing: the fault of the run before goes when the page loads again', async (protocol) => {
    const c = core(protocol, true)
    const store = await setups[protocol].init()
    c.emit(setups[protocol].event, { kind: 'faulted', device_id: 'a', message: 'Address already in use' })
    await flushPromises()
    expect(entry(protocol).fault).not.toBeNull()
    core(protocol, false)
    await store.load()
    expect(entry(protocol)).toMatchObject({ running: false, fault: null })
  })

  it.each(['modbus', 'dlt'] as const)('%s: a start refused after the fault keeps its reason when the ended run\'s stop is announced late', async (protocol) => {
    const c = core(protocol, true)
    const store = await setups[protocol].init()
    c.emit(setups[protocol].event, { kind: 'faulted', device_id: 'a', message: 'serial port /dev/ttyUSB0 closed' })
    await flushPromises()
    // The adapter is still gone: the core stops the ended run, then cannot open the port.
    const noPort = 'serial port open failed: open /dev/ttyUSB0 failed: No such file or directory'
    fakeCore(protocol === 'modbus'
      ? { get_project: () => '{}', snapshot: () => ({ devices: [{ device_id: 'a', running: false, clients: 0 }] }), start_device: () => { throw noPort } }
      : { dlt_snapshot: () => ({ devices: [{ deviceId: 'a', running: false, clients: 0 }] }), dlt_start_device: () => { throw noPort }, dlt_items: () => [] })
    await store.startDevice('a')
    expect(entry(protocol).fault).toMatchObject({ startFailed: true })
    // The ended run's stop reaches the page after the start's answer.
    c.emit(setups[protocol].event, { kind: 'stopped', device_ids: ['a'] })
    await flushPromises()
    expect(entry(protocol)).toMatchObject({ running: false, fault: { message: noPort, startFailed: true } })
    // A start that follows, from here or elsewhere, ends it.
    c.emit(setups[protocol].event, { kind: 'started', device_ids: ['a'] })
    await flushPromises()
    expect(entry(protocol).fault).toBeNull()
  })

  it('a stop announced for the device ends its fault', async () => {
    const c = core('dlt', true)
    await setups.dlt.init()
    c.emit('brask:dlt:state', { kind: 'faulted', device_id: 'a', message: 'gone' })
    await flushPromises()
    c.emit('brask:dlt:state', { kind: 'stopped', device_ids: ['a'] })
    await flushPromises()
    expect(entry('dlt')).toMatchObject({ running: true, fault: null })
  })
})

describe('a refused start', () => {
  // Two devices of each protocol, "a" on port 502 or a serial port, "b" on 2404; the core refuses
  // whatever start `refusal` says, as it words a port it could not open.
  const inUse = 'I/O error: failed to bind TCP listener 0.0.0.0:2404: Address already in use (os error 98)'
  const noPort = 'serial port open failed: open /dev/ttyS9 failed: No such file or directory'
  type P = 'modbus' | 'dlt' | 'opcua' | 'iec'
  function core(protocol: P, refusal: () => string | null) {
    const runs = new Set<string>()
    const serial = protocol === 'modbus' || protocol === 'dlt'
    const devices = {
      modbus: [{ id: 'a', name: 'A', connection: { type: 'serial', uri: 'serial:///dev/ttyS9?baud=9600' } }, { id: 'b', name: 'B', connection: { type: 'tcp', port: 2404 } }],
      dlt: [{ id: 'a', name: 'A', connection: { kind: 'serial', uri: 'serial:///dev/ttyS9?baud=2400' }, items: [] }, { id: 'b', name: 'B', connection: { kind: 'tcp', port: 2404 }, items: [] }],
      opcua: [{ id: 'a', name: 'A', port: 502, points: [] }, { id: 'b', name: 'B', port: 2404, points: [] }],
      iec: [{ id: 'a', name: 'A', port: 502, points: [] }, { id: 'b', name: 'B', port: 2404, points: [] }],
    }[protocol]
    const project = JSON.stringify(protocol === 'modbus' ? { format_version: 2, name: 'p', devices } : { formatVersion: 1, devices })
    const refuse = () => {
      const e = refusal()
      if (e) throw e
    }
    const start = (id: string) => { refuse(); runs.add(id); return null }
    const word = protocol === 'modbus' ? '' : `${protocol}_`
    const snap = () => (protocol === 'modbus'
      ? { project_name: 'p', configured_devices: 2, active_devices: runs.size, devices: ['a', 'b'].map((id) => ({ device_id: id, running: runs.has(id), clients: 0 })) }
      : { devices: ['a', 'b'].map((id) => ({ deviceId: id, running: runs.has(id), clients: 0 })) })
    fakeCore({
      [`get_${word}project`]: () => project,
      [`${word}snapshot`]: snap,
      [`${word}start_device`]: ({ deviceId }) => start(deviceId as string),
      [`${word}start`]: () => { refuse(); runs.add('a').add('b'); return null },
      [`${word}stop_device`]: ({ deviceId }) => void runs.delete(deviceId as string),
      [{ modbus: 'points', dlt: 'dlt_items', opcua: 'opcua_points', iec: 'iec_points' }[protocol]]: () => [],
    })
    return { serial, runs }
  }
  const setups = {
    modbus: { binding: modbusProtocol, store: () => useModbusProjectStore() },
    dlt: { binding: dltProtocol, store: () => useDltStore() },
    opcua: { binding: opcuaProtocol, store: () => useOpcuaProjectStore() },
    iec: { binding: iecProtocol, store: () => useIecProjectStore() },
  } as const
  const entries = (p: P) => setups[p].binding.runtime((k) => k).entries

  it.each(['modbus', 'dlt', 'opcua', 'iec'] as const)('%s: the reason stays on the device until it is started or stopped again', async (protocol) => {
    let refusal: string | null = inUse
    core(protocol, () => refusal)
    const store = setups[protocol].store()
    await store.load()
    await setups[protocol].binding.runtime((k) => k).startDevice('b')
    expect(entries(protocol).map((e) => [e.id, e.running, e.fault])).toEqual([['a', false, null], ['b', false, { message: inUse, startFailed: true }]])
    expect(store.error).toContain('2404')
    refusal = null
    await setups[protocol].binding.runtime((k) => k).stopDevice('b')
    expect(entries(protocol)[1].fault).toBeNull()
  })

  it.each([
    ['modbus', noPort, 'a'], ['dlt', noPort, 'a'], ['opcua', inUse, 'b'], ['iec', inUse, 'b'], ['opcua', 'out of memory', null],
    ['iec', "unknown device 'a'", 'a'],
  ] as const)('%s: a refused start of every device marks the one its text names (%s)', async (protocol, e, named) => {
    const { runs } = core(protocol, () => e)
    const store = setups[protocol].store()
    await store.load()
    await setups[protocol].binding.runtime((k) => k).startAll()
    expect(entries(protocol).filter((x) => x.fault).map((x) => x.id)).toEqual(named ? [named] : [])
    // Started from elsewhere after all: the running list ends the refusal shown.
    runs.add('a').add('b')
    await store.refresh()
    expect(entries(protocol).map((x) => [x.running, x.fault])).toEqual([[true, null], [true, null]])
  })
})

describe('project values compared in place', () => {
  it.each<[string, unknown, unknown, boolean]>([
    ['the same texts and numbers', { a: 1, b: 'x', c: [true, null] }, { a: 1, b: 'x', c: [true, null] }, true],
    ['members in another order', { a: 1, b: 2 }, { b: 2, a: 1 }, false],
    ['a member more', { a: 1 }, { a: 1, b: 2 }, false],
    ['a member named otherwise', { a: 1 }, { b: 1 }, false],
    ['a number that differs deep down', [{ p: [1, 2] }], [{ p: [1, 3] }], false],
    ['a list against a record of its indices', [7], { 0: 7 }, false],
    ['a record against a list', { 0: 7 }, [7], false],
    ['null against an empty record', null, {}, false],
    ['a longer list', [1, 2], [1, 2, 3], false],
    ['a number against its text', 1, '1', false],
    ['empty lists', [], [], true],
  ])('%s', (_, a, b, same) => {
    expect(sameJson(a, b)).toBe(same)
    expect(sameJson(b, a)).toBe(same)
    // As the text each would be written as.
    expect(JSON.stringify(a) === JSON.stringify(b)).toBe(same)
  })
})

describe('local storage of large texts', () => {
  it.each<[string, number, boolean]>([
    ['a project that fits', 1024, true],
    ['one longer than any browser keeps for a page', 11 * 1024 * 1024 + 1, false],
  ])('%s: the key holds it, or no older text', (_, length, kept) => {
    localStorage.setItem('k', 'older')
    const text = 'x'.repeat(length)
    writeKey('k', text)
    expect(localStorage.getItem('k') === text).toBe(kept)
    if (!kept) expect(localStorage.getItem('k')).toBeNull()
  })
})

describe('a device deleted in another page', () => {
  // Each store's get, snapshot and device commands, and what a user presses on a device there.
  type Presses = Record<string, (store: any) => Promise<unknown>>
  const startStop: Presses = { 'a start': (st) => st.startDevice('gone'), 'a stop': (st) => st.stopDevice('gone') }
  const stores: { name: string; get: string; snapshot: string; commands: string[]; store: () => any; presses: Presses }[] = [
    { name: 'Modbus', get: 'get_project', snapshot: 'snapshot', commands: ['start_device', 'stop_device'], store: () => useModbusProjectStore(), presses: startStop },
    {
      name: 'DL/T 645', get: 'get_dlt_project', snapshot: 'dlt_snapshot', commands: ['dlt_start_device', 'dlt_stop_device', 'dlt_set_value', 'dlt_set_bytes', 'dlt_items'], store: () => useDltStore(),
      presses: { ...startStop, 'a value write': (st) => st.setValue('gone', '00010000', 1), 'an octets write': (st) => st.setBytes('gone', '00010000', [1]), 'a read of its items': (st) => st.loadItems('gone') },
    },
    {
      name: 'OPC UA', get: 'get_opcua_project', snapshot: 'opcua_snapshot', commands: ['opcua_start_device', 'opcua_stop_device', 'opcua_write_point', 'opcua_reset_override', 'opcua_points'], store: () => useOpcuaProjectStore(),
      presses: { ...startStop, 'a value write': (st) => st.writePoint('gone', 'p', 1), 'an override reset': (st) => st.resetOverride('gone', 'p'), 'a read of its points': (st) => st.loadPoints('gone') },
    },
    {
      name: 'IEC 104', get: 'get_iec_project', snapshot: 'iec_snapshot', commands: ['iec_start_device', 'iec_stop_device', 'iec_set_value', 'iec_points'], store: () => useIecProjectStore(),
      presses: { ...startStop, 'a value write': (st) => st.writeValue('gone', 1, 1), 'a read of its points': (st) => st.loadPoints('gone') },
    },
  ]
  it.each(stores.flatMap((s) => Object.keys(s.presses).map((press) => [s.name, press, s] as const)))('%s: %s refused as an unknown device shows the project as the program holds it, and says why once', async (_name, press, s) => {
    const device = (id: string, name: string) => ({ id, name, port: 19000, connection: { type: 'tcp', port: 19000 }, points: [], items: [] })
    let stored = JSON.stringify({ formatVersion: 1, name: 'p', devices: [device('gone', 'Pump'), device('kept', 'Tank')] })
    const unknown = ({ deviceId }: Record<string, unknown>) => Promise.reject(`unknown device '${deviceId}'`)
    const core = fakeCore({
      [s.get]: () => stored,
      [s.snapshot]: () => ({ project_name: 'p', configured_devices: 1, active_devices: 0, devices: [] }),
      ...Object.fromEntries(s.commands.map((c) => [c, unknown])),
      opcua_sessions: () => [],
    })
    useI18nStore().setLocale('en')
    const store = s.store()
    await store.load()
    // Another page deletes the device; the user presses twice before the page has caught up.
    stored = JSON.stringify({ formatVersion: 1, name: 'p', devices: [device('kept', 'Tank')] })
    const reads = () => core.calls.filter(([c]) => c === s.get).length
    const before = reads()
    await Promise.all([s.presses[press](store), s.presses[press](store)])
    await until(() => store.project?.devices.length === 1)
    await flushPromises()
    expect([store.project!.devices.map((d: { id: string }) => d.id), store.error, reads() - before]).toEqual([
      ['kept'], '“Pump” was deleted in another window or browser tab: this page now shows the project as the program holds it.', 1,
    ])
  })
})
