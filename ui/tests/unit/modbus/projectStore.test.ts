import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { setTransport } from '../../../src/bridge'
import { resetBridgeForTests } from '../../../src/bridge/events'
import type { ModbusProject } from '../../../src/lib/modbus'
import { useWindowsStore, WINDOWS_KEY } from '../../../src/modbus/windows'
import { PROJECT_CACHE_KEY, PROJECT_CACHE_REJECTED_KEY, useModbusProjectStore } from '../../../src/modbus/modbusProject'
import { PartialOpenError, useProjectFileStore } from '../../../src/stores/projectFile'
import { fakeCore } from '../fake-core'
import { loadSimFields } from '../../../src/modbus/simulation'
import { useDltStore } from '../../../src/dlt/dltStore'

const device = (id: string, port: number, registers: 'full' | 'custom' = 'full') => ({
  id, name: id, connection: { type: 'tcp' as const, port }, unit: { mode: 'fixed' as const, unit_id: 1 }, registers, windows: [] as unknown[], simulations: [] as unknown[],
})
const demo = (): ModbusProject => ({ format_version: 2, name: 'Demo', tick_interval_ms: 100, devices: [device('dev-1', 502)] })

/** A core that keeps the project and refuses any project whose name is "bad" or port 1. */
function core(initial = demo(), files: Record<string, string> = {}) {
  let stored = JSON.stringify(initial)
  let dltStored = JSON.stringify({ formatVersion: 1, name: 'm', devices: [] })
  let running: string[] = []
  // While held, stores wait before the core looks at them.
  let held: Promise<void> | null = null
  const c = fakeCore({
    get_project: () => stored,
    set_project: async ({ json }) => {
      await held
      const p = JSON.parse(json as string)
      if (p.name === 'bad' || p.devices.some((d: { connection: { port: number } }) => d.connection.port === 1)) throw 'invalid project: refused'
      // The core keeps only the first five members of a window.
      for (const d of p.devices) d.windows = (d.windows ?? []).map((w: Record<string, unknown>) => ({ id: w.id, area: w.area, unit_id: w.unit_id, address: w.address, quantity: w.quantity }))
      stored = JSON.stringify(p, null, 2)
      running = []
      return stored
    },
    snapshot: () => ({ project_name: 'x', configured_devices: 1, active_devices: running.length, devices: JSON.parse(stored).devices.map((d: { id: string }) => ({ device_id: d.id, running: running.includes(d.id), clients: 0 })) }),
    start_device: ({ deviceId }) => void running.push(deviceId as string),
    // The DL/T 645 member goes through its own store: this core stores it as sent, unless named "bad".
    set_dlt_project: ({ json }) => {
      if (JSON.parse(json as string).name === 'bad') throw 'invalid dlt project: refused'
      return (dltStored = json as string)
    },
    get_dlt_project: () => dltStored,
    dlt_snapshot: () => ({ devices: [] }),
    read_text_file: ({ path }) => {
      if (!(String(path) in files)) throw 'No such file or directory (os error 2)'
      return files[String(path)]
    },
    write_text_file: ({ path, content }) => void (files[String(path)] = String(content)),
    'plugin:dialog|open': () => chosenPath,
    'plugin:dialog|save': () => chosenPath,
  })
  const hold = () => {
    let release = () => {}
    held = new Promise((resolve) => (release = resolve))
    return release
  }
  // As another page storing its projects: this page is not told.
  const storedElsewhere = (modbus: unknown, dlt: unknown) => {
    stored = JSON.stringify(modbus)
    dltStored = JSON.stringify(dlt)
  }
  return { ...c, files, hold, storedElsewhere, stored: () => JSON.parse(stored), setRunning: (ids: string[]) => (running = ids) }
}

let chosenPath: string | null = null
/** Runs a file operation with the path the user picks in the dialog (null: cancelled). */
function withPath<T>(path: string, run: () => Promise<T>): Promise<T> {
  chosenPath = path || null
  return run()
}

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
  resetBridgeForTests()
})
afterEach(() => setTransport(null))

describe('Modbus project store', () => {
  it('rolls a refused edit back to the project the core still holds, and restarts nothing', async () => {
    const c = core()
    const store = useModbusProjectStore()
    await store.load()
    c.setRunning(['dev-1'])
    await store.refresh()
    expect(await store.upsertDevice({ ...device('dev-1', 1), name: 'edited' })).toBe(false)
    expect(store.project!.devices[0]).toMatchObject({ name: 'dev-1', connection: { port: 502 } })
    expect(store.runningDeviceIds).toEqual(['dev-1'])
    expect(store.error).toBe('invalid project: refused')
    // The next successful edit sends the interface's copy, without the refused change.
    expect(await store.upsertDevice(device('dev-2', 503))).toBe(true)
    expect(c.stored().devices.map((d: { id: string; connection: { port: number } }) => [d.id, d.connection.port])).toEqual([['dev-1', 502], ['dev-2', 503]])
    expect(c.calls.filter(([cmd]) => cmd === 'start_device').map(([, a]) => a.deviceId)).toEqual(['dev-1'])
    // The refusal's message goes with the edit that is taken: it would stand beside a success.
    expect(store.error).toBeNull()
  })

  it('stores a device added while an edit is being stored with that edit', async () => {
    const c = core()
    const store = useModbusProjectStore()
    await store.load()
    const release = c.hold()
    const edited = store.upsertDevice({ ...device('dev-1', 502), name: 'edited' })
    const added = store.upsertDevice(device('dev-2', 503))
    release()
    expect([await edited, await added]).toEqual([true, true])
    expect(c.stored().devices.map((d: { name: string }) => d.name)).toEqual(['edited', 'dev-2'])
    expect(store.project).toEqual(c.stored())
  })

  // Each change is stored on a project deep-frozen as the core answered it: a store that wrote into
  // the project shown, or into the device the caller gave, would throw or show it before the core
  // took it. While the core holds the store back, the page shows the project it had.
  type Store = ReturnType<typeof useModbusProjectStore>
  const frozen = <T>(v: T): T => {
    if (typeof v === 'object' && v !== null) for (const m of Object.values(v)) frozen(m)
    return Object.freeze(v)
  }
  const changes: { name: string; run: (store: Store, given: ReturnType<typeof device>) => Promise<unknown>; taken: boolean; after: (p: ModbusProject) => unknown }[] = [
    { name: 'an edited device taken', run: (s, given) => s.upsertDevice(given), taken: true, after: (p) => p.devices.map((d) => [d.id, d.name]) },
    { name: 'a device added', run: (s) => s.upsertDevice(device('dev-3', 504)), taken: true, after: (p) => p.devices.map((d) => d.id) },
    { name: 'a device removed', run: (s) => s.removeDevice('dev-2'), taken: true, after: (p) => p.devices.map((d) => d.id) },
    { name: 'windows of a custom device', run: (s) => s.syncDeviceWindows('dev-2'), taken: true, after: (p) => p.devices[1].windows?.length },
    { name: 'an edited device refused', run: (s, given) => s.upsertDevice({ ...given, connection: { type: 'tcp', port: 1 } }), taken: false, after: (p) => p.devices.map((d) => [d.id, d.name]) },
  ]
  it.each(changes)('$name: the project shown is the one answered until the core takes the change', async ({ run, taken, after }) => {
    const c = core({ ...demo(), devices: [device('dev-1', 502), { ...device('dev-2', 503, 'custom'), simulations: [{ area: 'coils', address: 0, sim: { kind: 'constant', value: true } }] }] })
    const store = useModbusProjectStore()
    await store.load()
    useWindowsStore().createWindow('dev-2', 'Pumps')
    useWindowsStore().createWindow('dev-1', 'Tank')
    const before = store.project!
    const answered = JSON.parse(JSON.stringify(before))
    frozen(before)
    const given = frozen({ ...device('dev-1', 502), name: 'edited' })
    const release = c.hold()
    const storing = run(store, given)
    await Promise.resolve()
    expect(store.project).toBe(before)
    release()
    expect((await storing) !== false).toBe(taken)
    expect(store.error).toBe(taken ? null : 'invalid project: refused')
    expect(store.project).toEqual(taken ? c.stored() : answered)
    if (!taken) expect(store.project).toBe(before)
    expect(before).toEqual(answered)
    expect(given.windows).toEqual([])
    expect(after(store.project!)).toEqual(after(c.stored()))
    // Every device goes with the windows the page holds for it.
    expect(c.stored().devices.map((d: { id: string; windows: unknown[] }) => [d.id, d.windows.length])).toEqual(taken ? store.project!.devices.map((d) => [d.id, useWindowsStore().windowsOf(d.id).length]) : [['dev-1', 0], ['dev-2', 0]])
  })

  it('leaves an edited device its caller holds as it was given, windows and all', async () => {
    const c = core({ ...demo(), devices: [device('dev-1', 502, 'custom')] })
    const store = useModbusProjectStore()
    await store.load()
    useWindowsStore().createWindow('dev-1', 'Tank')
    const edited = { ...device('dev-1', 502, 'custom'), name: 'edited' }
    expect(await store.upsertDevice(edited)).toBe(true)
    expect(edited.windows).toEqual([])
    expect(c.stored().devices[0].windows.map((w: { id: string }) => w.id)).toEqual(['win-1'])
  })

  it('keeps a cached project the core refuses under a backup key and says so', async () => {
    core()
    localStorage.setItem(PROJECT_CACHE_KEY, JSON.stringify({ ...demo(), name: 'bad' }))
    const store = useModbusProjectStore()
    await store.load()
    expect(store.project!.name).toBe('Demo')
    expect(localStorage.getItem(PROJECT_CACHE_KEY)).toBeNull()
    expect(JSON.parse(localStorage.getItem(PROJECT_CACHE_REJECTED_KEY)!).name).toBe('bad')
    expect(store.error).toContain('invalid project: refused')
  })

  it('sends watch windows with the project and seeds windows only for devices without any', async () => {
    core({ ...demo(), devices: [{ ...device('dev-1', 502, 'custom'), windows: [{ id: 'win-3', area: 'coils', unit_id: null, address: 4, quantity: 2 }] }] })
    const store = useModbusProjectStore()
    await store.load()
    const windows = useWindowsStore()
    expect(windows.windowsOf('dev-1').map((w) => [w.id, w.config.functionCode, w.config.start])).toEqual([[3, 1, 4]])
    windows.createWindow('dev-1', 'Second')
    await store.syncDeviceWindows('dev-1')
    expect(JSON.parse(localStorage.getItem(PROJECT_CACHE_KEY)!).devices[0].windows.map((w: { id: string }) => w.id)).toEqual(['win-3', 'win-4'])
  })

  it('seeds the windows of a project of hundreds of devices with one write, each window with its own id', async () => {
    // Named windows keep their number; unnamed ones count on past every window seeded before them.
    const named = (id: string) => ({ id, area: 'holding_registers', unit_id: null, address: 0, quantity: 4 })
    const devices = Array.from({ length: 300 }, (_, i) => ({ ...device(`dev-${i}`, 1000 + i), windows: [named('win-holding'), named('win-input')] }))
    devices[1].windows = [named('win-900'), named('win-input')]
    core({ ...demo(), devices })
    const windows = useWindowsStore()
    windows.createWindow('dev-0', 'Kept')
    const setItem = vi.spyOn(window.localStorage, 'setItem')
    await useModbusProjectStore().load()
    expect(setItem.mock.calls.filter(([key]) => key === WINDOWS_KEY)).toHaveLength(1)
    setItem.mockRestore()
    expect(windows.windowsOf('dev-0').map((w) => w.name)).toEqual(['Kept'])
    expect(windows.windowsOf('dev-1').map((w) => w.id)).toEqual([900, 3])
    expect(windows.windowsOf('dev-2').map((w) => w.id)).toEqual([901, 902])
    const ids = Object.values(windows.windowsByDevice).flat().map((w) => w.id)
    expect(new Set(ids).size).toBe(ids.length)
    expect(ids).toHaveLength(1 + 299 * 2)
  })

  it('stores a project whose simulations hold whole numbers beyond 2^53 with their digits unchanged', async () => {
    // As the program writes the project: every digit of a 64-bit value, seed and bound.
    const exact = ['18446744073709551615', '1311768467463790320', '-9223372036854775808', '9007199254740993']
    const sims = `[{"area":"holding_registers","address":0,"format":"uint64","sim":{"kind":"constant","value":{"U64":${exact[0]}}}},` +
      `{"area":"holding_registers","address":4,"format":"uint64_swap","sim":{"kind":"pulse","on":{"U64":${exact[1]}},"off":{"I64":-1},"period_ms":1000,"duty":0.5}},` +
      `{"area":"input_registers","address":0,"format":"int64","sim":{"kind":"random","seed":${exact[3]},"min":${exact[2]},"max":0}}]`
    let stored = `{"format_version":2,"name":"Big 1234567890123456","tick_interval_ms":100,"devices":[${JSON.stringify(device('dev-1', 502)).replace('"simulations":[]', `"simulations":${sims}`)}]}`
    const c = fakeCore({ get_project: () => stored, set_project: ({ json }) => (stored = json as string), snapshot: () => ({ devices: [] }) })
    const store = useModbusProjectStore()
    await store.load()
    expect(await store.upsertDevice(device('dev-2', 503))).toBe(true)
    const sent = String(c.calls.find(([cmd]) => cmd === 'set_project')![1].json)
    for (const digits of exact) expect(sent).toContain(digits)
    expect(sent).toContain('"name":"Big 1234567890123456"')
    // And again from the project as the page took it back.
    expect(await store.upsertDevice(device('dev-3', 504))).toBe(true)
    for (const digits of exact) expect(stored).toContain(digits)
    // The point simulation dialog reads them as their digits.
    const taken = (store.project?.devices[0]?.simulations ?? []) as never[]
    expect(loadSimFields(taken[0]).value).toBe('18446744073709551615')
    expect(loadSimFields(taken[2]).seed).toBe('9007199254740993')
  })

  it('does not store the project for a window change on a full-image device', async () => {
    const c = core()
    const store = useModbusProjectStore()
    await store.load()
    useWindowsStore().createWindow('dev-1')
    await store.syncDeviceWindows('dev-1')
    expect(c.calls.some(([cmd]) => cmd === 'set_project')).toBe(false)
  })

  it('saves and reopens a combined file with windows, notes and the other members unchanged', async () => {
    const dlt = { formatVersion: 1, name: 'm', devices: [{ id: 'dlt-1' }] }
    const c = core(demo(), { '/in.json': JSON.stringify({ ...demo(), devices: [{ ...device('dev-1', 502), windows: [{ id: 'win-2', area: 'holding_registers', unit_id: null, address: 0, quantity: 4, name: 'Pumps', format: 'float', notes: { 'holding_registers:0': 'flow' }, show_notes: false }] }], dlt }) })
    const store = useModbusProjectStore()
    await store.load()
    expect(await withPath('/in.json', () => useProjectFileStore().openProject())).toBe('Demo')
    expect(useWindowsStore().windowsOf('dev-1')[0]).toMatchObject({ id: 2, name: 'Pumps', notes: { 'holding_registers:0': 'flow' }, showNotes: false })
    expect(await withPath('/out.json', () => useProjectFileStore().saveProject())).toBe(true)
    const saved = c.files['/out.json']
    expect(saved.endsWith('}\n')).toBe(true)
    const file = JSON.parse(saved)
    expect(Object.keys(file)).toEqual(['format_version', 'name', 'tick_interval_ms', 'devices', 'dlt'])
    expect(file.dlt).toEqual(dlt)
    expect(file.devices[0].windows[0]).toEqual({ id: 'win-2', area: 'holding_registers', unit_id: null, address: 0, quantity: 4, name: 'Pumps', format: 'float', notes: { 'holding_registers:0': 'flow' }, show_notes: false })
  })

  it('saves what the program holds when another page stored its projects since, and shows it', async () => {
    const dlt = { formatVersion: 1, name: 'm', devices: [{ id: 'dlt-1' }] }
    const c = core(demo(), { '/in.json': JSON.stringify({ ...demo(), dlt }) })
    const store = useModbusProjectStore()
    await store.load()
    await withPath('/in.json', () => useProjectFileStore().openProject())
    c.storedElsewhere({ ...demo(), devices: [...demo().devices, device('dev-2', 1502)] }, { ...dlt, devices: [...dlt.devices, { id: 'dlt-2' }] })
    expect(await withPath('/out.json', () => useProjectFileStore().saveProject())).toBe(true)
    const file = JSON.parse(c.files['/out.json'])
    expect([file.devices.map((d: { id: string }) => d.id), file.dlt.devices]).toEqual([['dev-1', 'dev-2'], [{ id: 'dlt-1' }, { id: 'dlt-2' }]])
    expect([store.project!.devices.map((d) => d.id), useDltStore().project!.devices.map((d) => d.id)]).toEqual([['dev-1', 'dev-2'], ['dlt-1', 'dlt-2']])
    // Nothing was stored over the other page's projects.
    expect(c.calls.filter(([cmd]) => cmd === 'set_project' || cmd === 'set_dlt_project')).toHaveLength(2)
  })

  it('checks every member before sending the first', async () => {
    const c = core(demo(), { '/f.json': JSON.stringify({ ...demo(), name: 'New', dlt: { formatVersion: 2, devices: [] } }) })
    const store = useModbusProjectStore()
    await store.load()
    await expect(withPath('/f.json', () => useProjectFileStore().openProject())).rejects.toContain('dlt:formatVersion 不是 1')
    expect(c.calls.filter(([cmd]) => cmd === 'set_project')).toHaveLength(0)
    expect(store.project!.name).toBe('Demo')
  })

  it('a member refused after the Modbus part leaves the Modbus project applied and says what was', async () => {
    const c = core(demo(), { '/f.json': JSON.stringify({ ...demo(), name: 'New', dlt: { formatVersion: 1, name: 'bad', devices: [] } }) })
    const store = useModbusProjectStore()
    await store.load()
    c.setRunning(['dev-1'])
    await store.refresh()
    const failure = await withPath('/f.json', () => useProjectFileStore().openProject()).catch((e: unknown) => e)
    expect(failure).toBeInstanceOf(PartialOpenError)
    expect({ ...(failure as PartialOpenError) }).toEqual({ applied: ['modbus'], failed: 'dlt', reason: 'invalid dlt project: refused' })
    expect([store.project!.name, JSON.parse(localStorage.getItem(PROJECT_CACHE_KEY)!).name]).toEqual(['New', 'New'])
    // Storing stopped the device in the core: the running state is read again although the open failed.
    expect(store.runningDeviceIds).toEqual([])
  })

  it('answers null when the open is cancelled and false when the save is', async () => {
    core()
    const store = useModbusProjectStore()
    await store.load()
    expect(await withPath('', () => useProjectFileStore().openProject())).toBeNull()
    expect(await withPath('', () => useProjectFileStore().saveProject())).toBe(false)
  })
})
