import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { setTransport } from '../../../src/bridge'
import { resetBridgeForTests } from '../../../src/bridge/events'
import { useDltStore } from '../../../src/dlt/dltStore'
import { IEC_FRAME_CAP, useIecFramesStore } from '../../../src/iec104/iecFrames'
import { IEC_PROJECT_CACHE_KEY, useIecProjectStore } from '../../../src/iec104/iecProject'
import { causeName, causeNameEn, typeName, typeNameEn } from '../../../src/iec104/names'
import { buildSimulation, frameLine, MAX_IOA, nextFreeIoa, pointRefusal, simParams, stationFromForm, valueText, type IecFrameEvent, type IecProject, type IecStation } from '../../../src/iec104/points'
import { useModbusProjectStore } from '../../../src/modbus/modbusProject'
import { useOpcuaProjectStore } from '../../../src/opcua/opcuaProject'
import { useProjectFileStore } from '../../../src/stores/projectFile'
import { ExactInteger, stringifyExact } from '../../../src/lib/exactJson'
import { fakeCore } from '../fake-core'

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
  resetBridgeForTests()
})
afterEach(() => setTransport(null))

describe('IEC 104 point model', () => {
  it.each([
    ['bitstring', 255, '0xFF'],
    ['bitstring', 4294967295, '0xFFFFFFFF'],
    ['float', 60, '60'],
    ['float', 0.5, '0.5'],
    ['float', 1.25, '1.25'],
    ['float', 1.23456, '1.235'],
    ['float', 1.0000000150474662e30, '1.0000000150474662e+30'],
    ['float', -3.4028234663852886e38, '-3.4028234663852886e+38'],
    ['float', 1e21, '1e+21'],
    ['scaled', 2.6, '3'],
  ])('%s %d shows as %s', (kind, value, text) => expect(valueText(kind, value)).toBe(text))

  it.each([
    [{ format: 'U' }, 'U'],
    [{ format: 'U', uCommand: 'STARTDT-ACT' }, 'STARTDT-ACT'],
    [{ format: 'S' }, 'S · NR 0'],
    [{ format: 'BAD', error: 'x' }, 'BAD'],
    [{ format: 'I', sendSeq: 3, recvSeq: 2 }, 'I · NS 3 NR 2'],
    [
      {
        format: 'I', sendSeq: 1, recvSeq: 0,
        asdu: { typeId: 45, typeName: 'C_SC_NA_1 单命令', cause: 7, causeName: '激活确认', negative: true, test: false, sq: false, commonAddr: 1, objects: 1, firstIoa: 16, decoded: true },
      },
      'I · NS 1 NR 0 · TI45 C_SC_NA_1 COT7 \u2212 @16',
    ],
  ])('summary line of %j', (summary, line) => expect(frameLine(summary)).toBe(line))

  it('names types and causes in English from their numbers, grouped as the core groups them', () => {
    const cases: [number, string, number, string][] = [
      [1, 'M_SP_NA_1 single point', 20, 'interrogated by station'],
      [13, 'M_ME_NC_1 float measurement', 3, 'spontaneous'],
      [100, 'C_IC_NA_1 interrogation', 7, 'activation confirmation'],
      [2, 'legacy time tag (not used in 104)', 25, 'interrogated by group'],
      [39, 'M_EP_*_1 protection events', 40, 'counter group response'],
      [58, 'command with time tag', 47, 'unknown information object address'],
      [125, 'file transfer', 9, 'cot-09'],
      [70, 'TI-70', 63, 'cot-63'],
    ]
    for (const [ti, type, cot, cause] of cases) expect([typeNameEn(ti), causeNameEn(cot)]).toEqual([type, cause])
    const asdu = { typeId: 1, typeName: 'M_SP_NA_1 单点', cause: 20, causeName: '站总召响应' }
    expect([typeName(asdu, 'zh'), causeName(asdu, 'zh')]).toEqual(['M_SP_NA_1 单点', '站总召响应'])
    expect([typeName(asdu, 'en'), causeName(asdu, 'en')]).toEqual(['M_SP_NA_1 single point', 'interrogated by station'])
  })

  it('proposes the next free address, never one out of range', () => {
    const cases: [number[], number, number | null][] = [
      [[100], 100, 101],
      [[100, 101, 102], 100, 103],
      [[1, 16, MAX_IOA], MAX_IOA, 2],
      [[MAX_IOA - 1, MAX_IOA], MAX_IOA - 1, 1],
    ]
    for (const [used, added, next] of cases) expect(nextFreeIoa(used, added), `${added}`).toBe(next)
  })

  it('fills empty or non-numeric curve fields with their fallbacks, and gives periods and seeds as whole numbers from 0', () => {
    expect(buildSimulation('ramp', [0, '', 5, 'x'])).toEqual({ kind: 'ramp', min: 0, max: 100, step: 5, periodMs: 10000 })
    expect(buildSimulation('none', [1])).toBeUndefined()
    // The project holds them as whole numbers: another would make the core refuse the project text itself.
    expect(buildSimulation('sine', ['-5', 2.5, -1.5])).toEqual({ kind: 'sine', periodMs: 0, amplitude: 2.5, offset: -1.5 })
    expect(buildSimulation('random', [-1, -10, 10])).toEqual({ kind: 'random', seed: 0, min: -10, max: 10 })
    expect(buildSimulation('pulse', [1, 0, '1500.6', 0.25])).toEqual({ kind: 'pulse', on: 1, off: 0, periodMs: 1501, duty: 0.25 })
  })

  it('shows a seed or period beyond 2^53 as its digits and keeps them when the field is left or typed so', () => {
    const u64 = new ExactInteger('18446744073709551615')
    const fields = simParams({ kind: 'randomWalk', seed: u64, min: 0, max: 10, maxStep: 1 })
    expect(fields).toEqual(['18446744073709551615', 0, 10, 1])
    expect(buildSimulation('randomWalk', fields)!.seed).toEqual(u64)
    expect(buildSimulation('random', [u64, 0, 1])!.seed).toBe(u64)
    expect(buildSimulation('pulse', [1, 0, ' 9007199254740993 ', 0.5])!.periodMs).toEqual(new ExactInteger('9007199254740993'))
    // A number field gives a number: beyond 2^53 it goes as that number's digits, not JSON.stringify's rounding.
    expect(stringifyExact(buildSimulation('random', [2 ** 63, 0, 1]))).toBe('{"kind":"random","seed":9223372036854775808,"min":0,"max":1}')
  })

  // The station's own checks on saving, as the edit bar applies the fields (an empty field its fallback).
  it.each([
    ['single 1', 'single', 1, 'none', [], null],
    ['single 2', 'single', 2, 'none', [], 'iec.valueRefused'],
    ['double 0, the add form\'s first value', 'double', 0, 'none', [], 'iec.valueRefused'],
    ['double 2', 'double', '2', 'none', [], null],
    ['step 63.5', 'step', 63.5, 'none', [], 'iec.valueRefused'],
    ['scaled -32769', 'scaled', -32769, 'none', [], 'iec.valueRefused'],
    ['float 1e39', 'float', 1e39, 'none', [], 'iec.valueRefused'],
    ['float 3e38', 'float', 3e38, 'none', [], null],
    ['bitstring -1', 'bitstring', -1, 'none', [], 'iec.valueRefused'],
    ['counter 2^31', 'counter', 2 ** 31, 'none', [], 'iec.valueRefused'],
    ['the ramp\'s defaults', 'float', 0, 'ramp', [0, 1000, 10, 10000], null],
    ['a ramp from 100 down to 0', 'float', 0, 'ramp', [100, 0, 1, 1000], 'iec.simMinNotBelowMax'],
    ['a ramp of one value', 'float', 0, 'ramp', [5, 5, 1, 1000], 'iec.simMinNotBelowMax'],
    ['a ramp step of 0', 'float', 0, 'ramp', [0, 10, 0, 1000], 'iec.simRampStep'],
    ['a ramp step past the range', 'float', 0, 'ramp', [0, 10, 11, 1000], 'iec.simRampStep'],
    ['a ramp of period 0', 'float', 0, 'ramp', [0, 10, 1, 0], 'dev.simPeriodZero'],
    ['a sine of period 0.4, rounded to 0', 'float', 0, 'sine', [0.4, 1, 0], 'dev.simPeriodZero'],
    ['a sine with an empty period', 'float', 0, 'sine', ['', 1, 0], null],
    ['a pulse of duty 1.5', 'float', 0, 'pulse', [1, 0, 1000, 1.5], 'dev.simDutyRange'],
    ['a random draw of one value', 'float', 0, 'random', [1, 3, 3], 'iec.simMinNotBelowMax'],
    ['a random walk of max step 0', 'float', 0, 'randomWalk', [1, 0, 10, 0], 'iec.simMaxStepPositive'],
    ['a random walk of max step 0.5', 'float', 0, 'randomWalk', [1, 0, 10, 0.5], null],
  ] as const)('says what the station refuses of a point: %s', (_name, kind, value, sim, params, key) => {
    expect(pointRefusal(kind, value, sim, params)?.key ?? null).toBe(key)
  })

  it('limits the dialog fields', () => {
    const s = (port: unknown, ca: unknown) => stationFromForm({ name: '  ', port, commonAddr: ca }, 'iec-2', 'IEC 104 station 2', [])
    expect(s(70000, 0)).toMatchObject({ name: 'IEC 104 station 2', port: 65535, commonAddr: 1 })
    expect(s(-5, 65535)).toMatchObject({ port: 0, commonAddr: 65534 })
    expect(s('x', 'y')).toMatchObject({ port: 0, commonAddr: 1 })
  })
})

const station = (id: string, port: number): IecStation => ({ id, name: id, port, commonAddr: 1, points: [{ ioa: 1, kind: 'double', value: 2, writable: true }] })

function core(initial: IecProject) {
  let stored = JSON.stringify(initial)
  let running: string[] = []
  // While held, stores wait before the core looks at them.
  let held: Promise<void> | null = null
  const c = fakeCore({
    get_iec_project: () => stored,
    set_iec_project: async ({ json }) => {
      await held
      // The reader's refusal placed where it stands in the one-line text (closing quote of "x").
      const typo = (json as string).indexOf('"port":"x"')
      if (typo >= 0) throw `invalid type: string "x", expected u16 at line 1 column ${typo + 10}`
      const p = JSON.parse(json as string)
      if (p.devices.some((d: { port: number }) => d.port === 1)) throw '工程配置无效:refused'
      stored = JSON.stringify(p, null, 2)
      running = []
      return stored
    },
    iec_snapshot: () => ({
      projectName: 'x', configuredDevices: 0, activeDevices: running.length,
      devices: JSON.parse(stored).devices.map((d: { id: string; port: number }) => ({ deviceId: d.id, running: running.includes(d.id), port: d.port, clients: 0 })),
    }),
    iec_start_device: ({ deviceId }) => void running.push(deviceId as string),
    // The DL/T 645 store takes a meter list from a project file the same way.
    set_dlt_project: ({ json }) => json as string,
    dlt_snapshot: () => ({ projectName: 'd', configuredDevices: 0, activeDevices: 0, devices: [] }),
    iec_points: () => [{ ioa: 1, kind: 'double', ti: 3, value: 2, writable: true, simulate: false, quality: 0 }],
    iec_set_value: ({ value }) => {
      if (value === 3) throw '配置无效:IOA 1 的值 3 不在 Double 类型合法域'
      return [{ ioa: 1, kind: 'double', ti: 3, value, writable: true, simulate: false, quality: 0 }]
    },
  })
  const hold = () => {
    let release = () => {}
    held = new Promise((resolve) => (release = resolve))
    return release
  }
  return { ...c, hold, stored: () => JSON.parse(stored), setRunning: (ids: string[]) => (running = ids) }
}

describe('IEC 104 project store', () => {
  it.each<[string, (store: ReturnType<typeof useIecProjectStore>) => Promise<unknown>, string[]]>([
    ['a station added', (store) => store.upsertDevice(station('c', 2406)), ['a', 'b', 'c']],
    ['a station removed', (store) => store.removeDevice('a'), ['b']],
    ['the points of another saved', (store) => store.savePoints('a', [{ ioa: 7, kind: 'single', value: 1, writable: false }]), ['a', 'b']],
  ])('a change made while a renamed station is stored is stored with the new name: %s', async (_, change, ids) => {
    const c = core({ formatVersion: 1, devices: [station('a', 2404), station('b', 2405)] })
    const store = useIecProjectStore()
    await store.load()
    const release = c.hold()
    const renamed = store.upsertDevice({ ...station('b', 2405), name: 'renamed' })
    const changed = change(store)
    release()
    expect(await renamed).toBe(true)
    await changed
    const stored: IecProject = c.stored()
    expect(stored.devices.map((d) => d.id)).toEqual(ids)
    expect(stored.devices.find((d) => d.id === 'b')?.name).toBe('renamed')
    if (ids.length === 2) expect(stored.devices[0].points.map((p) => p.ioa)).toEqual([7])
    expect(store.project).toEqual(stored)
  })

  type Store = ReturnType<typeof useIecProjectStore>
  it.each<[string, (store: Store) => Promise<unknown>, (sent: IecProject) => unknown, unknown]>([
    ['a station edited', (store) => store.upsertDevice({ ...store.deviceOf('b')!, name: 'renamed' }), (p) => p.devices.map((d) => d.name), ['a', 'renamed']],
    ['a station added', (store) => store.upsertDevice(station('c', 2406)), (p) => p.devices.map((d) => d.id), ['a', 'b', 'c']],
    ['a station removed', (store) => store.removeDevice('a'), (p) => p.devices.map((d) => d.id), ['b']],
    [
      'the points of a station saved',
      (store) => store.savePoints('a', [{ ioa: 7, kind: 'single', value: 1, writable: false }]),
      // The station's members keep their places: the text differs from the one shown only by the change.
      (p) => [Object.keys(p.devices[0]), p.devices[0].points.map((x) => x.ioa), p.devices[1]],
      [['id', 'points', 'name', 'port', 'commonAddr'], [7], station('b', 2405)],
    ],
  ])('%s: the project shown stays as the core answered it until the core takes the change', async (_, change, look, expected) => {
    const first = { id: 'a', points: [{ ioa: 1, kind: 'double', value: 2, writable: true }], name: 'a', port: 2404, commonAddr: 1 } as IecStation
    const c = core({ formatVersion: 1, devices: [first, station('b', 2405)] })
    const store = useIecProjectStore()
    await store.load()
    const shown = JSON.stringify(store.project)
    const release = c.hold()
    const storing = change(store)
    const sent = await vi.waitFor(() => {
      const call = c.calls.find(([command]) => command === 'set_iec_project')
      if (!call) throw new Error('not sent yet')
      return JSON.parse(call[1].json as string) as IecProject
    })
    expect(JSON.stringify(store.project)).toBe(shown)
    expect(look(sent)).toEqual(expected)
    release()
    await storing
    expect(store.project).toEqual(c.stored())
  })

  it('drops a cached project the core refuses and takes the core own', async () => {
    core({ formatVersion: 1, devices: [station('iec-1', 2404)] })
    localStorage.setItem(IEC_PROJECT_CACHE_KEY, JSON.stringify({ formatVersion: 1, devices: [station('bad', 1)] }))
    const store = useIecProjectStore()
    await store.load()
    expect(store.project?.devices.map((d) => d.id)).toEqual(['iec-1'])
    expect(localStorage.getItem(IEC_PROJECT_CACHE_KEY)).toBeNull()
  })

  it('restarts the stations that ran after a store, and keeps everything on a refusal', async () => {
    const c = core({ formatVersion: 1, devices: [station('a', 2404), station('b', 2405)] })
    const store = useIecProjectStore()
    await store.load()
    c.setRunning(['a'])
    await store.refresh()
    expect(await store.upsertDevice(station('c', 2406))).toBe(true)
    expect(store.runningDeviceIds).toEqual(['a'])
    expect(localStorage.getItem(IEC_PROJECT_CACHE_KEY)).toBe(JSON.stringify(c.stored(), null, 2))
    expect(await store.upsertDevice(station('d', 1))).toBe(false)
    expect(store.error).toBe('工程配置无效:refused')
    expect(store.project?.devices).toHaveLength(3)
    // A reader's refusal names the member and device, not a column of the one-line text sent.
    expect(await store.upsertDevice({ ...station('e', 2408), port: 'x' } as never)).toBe(false)
    expect(store.error).toBe('invalid type: string "x", expected u16 at devices[3].port (device "e")')
    // The refusal's message goes with the next change that is taken.
    expect(await store.upsertDevice(station('d', 2407))).toBe(true)
    expect(store.error).toBeNull()
  })

  it('leaves no older cached project behind when the stored one does not fit into local storage', async () => {
    const c = core({ formatVersion: 1, devices: [station('a', 2404)] })
    const store = useIecProjectStore()
    await store.load()
    expect(await store.upsertDevice(station('b', 2405))).toBe(true)
    expect(localStorage.getItem(IEC_PROJECT_CACHE_KEY)).toBe(JSON.stringify(c.stored(), null, 2))
    // A project of tens of MiB is over the quota: a page opened later must not send the older one.
    const full = vi.spyOn(window.localStorage, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError')
    })
    try {
      expect(await store.upsertDevice(station('c', 2406))).toBe(true)
    } finally {
      full.mockRestore()
    }
    expect(localStorage.getItem(IEC_PROJECT_CACHE_KEY)).toBeNull()
    expect(store.project?.devices.map((d) => d.id)).toEqual(['a', 'b', 'c'])
  })

  it.each<[string, (store: ReturnType<typeof useIecProjectStore>) => Promise<unknown>]>([
    ['a load', (store) => store.loadPoints('a')],
    ['the list a set value answers', (store) => store.writeValue('a', 1, 0)],
  ])('keeps a live value that arrives while the point list is being read: %s', async (_, read) => {
    let answer: (rows: unknown) => void = () => {}
    const held = () => new Promise((resolve) => (answer = resolve))
    const c = fakeCore({ iec_points: held, iec_set_value: held })
    const store = useIecProjectStore()
    await store.initRuntimeListeners()
    const loading = read(store)
    // The list was read before the value changed; the change's event arrives before the list.
    c.emit('brask:iec:data', { deviceId: 'a', ioa: 2, ti: 13, value: 42.5, quality: 0, cot: 3 })
    answer([{ ioa: 1, ti: 1, value: 0, quality: 0, simulate: false }, { ioa: 2, ti: 13, value: 0, quality: 0, simulate: false }])
    await loading
    expect(store.points.a.map((r) => r.value)).toEqual([0, 42.5])
  })

  it('a snapshot read before a master connected keeps the count its event gave; a later one is taken', async () => {
    let answer: () => void = () => {}
    const c = fakeCore({
      iec_snapshot: () => new Promise((resolve) => (answer = () => resolve({
        devices: [{ deviceId: 'a', running: true, clients: 0 }, { deviceId: 'b', running: true, clients: 4 }],
      }))),
    })
    const store = useIecProjectStore()
    await store.initRuntimeListeners()
    const refreshing = store.refresh()
    c.emit('brask:iec:clients', { deviceId: 'a', clients: 1 })
    answer()
    await refreshing
    expect(store.clients).toEqual({ a: 1, b: 4 })
    const again = store.refresh()
    answer()
    await again
    expect(store.clients).toEqual({ a: 0, b: 4 })
  })

  it('takes live values from data events and shows refused values unchanged', async () => {
    const c = core({ formatVersion: 1, devices: [station('a', 2404)] })
    const store = useIecProjectStore()
    await store.initRuntimeListeners()
    await store.load()
    await store.loadPoints('a')
    c.emit('brask:iec:data', { deviceId: 'a', ioa: 1, ti: 31, value: 1, quality: 0, cot: 3 })
    expect(store.points.a[0]).toMatchObject({ value: 1, ti: 31 })
    c.emit('brask:iec:data', { deviceId: 'a', ioa: 1, ti: 3, value: null, quality: 0x80, cot: 3 })
    expect(store.points.a[0]).toMatchObject({ value: 1, ti: 3, quality: 0x80 })
    c.emit('brask:iec:clients', { deviceId: 'a', clients: 2 })
    expect(store.clients.a).toBe(2)
    expect(await store.writeValue('a', 1, 3)).toBe(false)
    expect(store.error).toBe('配置无效:IOA 1 的值 3 不在 Double 类型合法域')
    expect(await store.writeValue('a', 1, 1)).toBe(true)
  })

  it('gives new stations a free port and an id unused by every protocol', async () => {
    core({ formatVersion: 1, devices: [station('iec-1', 2404)] })
    const store = useIecProjectStore()
    await store.load()
    const modbus = useModbusProjectStore()
    modbus.project = {
      format_version: 2, name: 'm',
      devices: [
        { id: 'iec-2', name: 'x', connection: { type: 'tcp', port: 2405 }, unit: { mode: 'any' }, registers: 'full' },
        { id: 'm', name: 'x', connection: { type: 'serial', uri: 'serial:///dev/ttyS0' }, unit: { mode: 'any' }, registers: 'full' },
      ],
    }
    // The other protocols' stores as their cores would have answered.
    useOpcuaProjectStore().project = { formatVersion: 1, devices: [{ id: 'iec-3', port: 2406 }] } as never
    useDltStore().project = { formatVersion: 1, devices: [{ id: 'd', connection: { kind: 'tcp', port: 2407 } }] } as never
    expect(store.freePort()).toBe(2408)
    expect(store.newDeviceId()).toBe('iec-4')
  })

  it('applies the iec104 member of a project file, refusing a wrong shape', async () => {
    const c = core({ formatVersion: 1, devices: [] })
    const store = useIecProjectStore()
    await store.load()
    expect(await store.applyFromSaveFile(undefined)).toBe(false)
    await expect(store.applyFromSaveFile({ devices: [] })).rejects.toThrow('invalid IEC 104 project')
    expect(await store.applyFromSaveFile({ formatVersion: 1, devices: [station('x', 2410)] })).toBe(true)
    expect(useProjectFileStore().members.iec104.held()).toMatchObject({ devices: [{ id: 'x' }] })
    // The core's position is in the one-line text the page sent: the refusal names the member instead.
    await expect(store.applyFromSaveFile({ formatVersion: 1, devices: [station('x', 2410), { ...station('y', 2411), port: 'x' }] }))
      .rejects.toBe('invalid type: string "x", expected u16 at devices[1].port (device "y")')
    // A whole number of the file beyond 2^53 reaches the program as its digits.
    await store.applyFromSaveFile({ formatVersion: 1, devices: [{ ...station('x', 2410), wide: new ExactInteger('18446744073709551615') }] })
    expect(c.calls.filter(([cmd]) => cmd === 'set_iec_project').at(-1)?.[1].json).toContain('"wide":18446744073709551615}')
  })
})

describe('IEC 104 frames store', () => {
  it('keeps the newest 1500 frames and counts errors and negative confirmations', async () => {
    const c = fakeCore({})
    const store = useIecFramesStore()
    await store.initListeners()
    const frame = (n: number, extra: Partial<IecFrameEvent> = {}): IecFrameEvent => ({
      deviceId: 'a', direction: n % 2 ? 'rx' : 'tx', raw: [n & 0xff], summary: { format: 'U' }, tsMs: 1, ...extra,
    })
    for (let n = 0; n < IEC_FRAME_CAP; n++) c.emit('brask:iec:frame', frame(n))
    c.emit('brask:iec:frame', frame(1, { error: 'bad' }))
    c.emit('brask:iec:frame', frame(2, { summary: { format: 'I', asdu: { negative: true } as never } }))
    store.flush()
    expect(store.frames).toHaveLength(IEC_FRAME_CAP)
    expect(store.frames[0].id).toBe(3)
    expect(store.stats).toEqual({ rx: 751, tx: 751, errors: 2 })
    store.clear()
    expect(store.stats).toEqual({ rx: 0, tx: 0, errors: 0 })
  })
})
