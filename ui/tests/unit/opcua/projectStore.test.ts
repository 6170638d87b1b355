import { flushPromises } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { setTransport } from '../../../src/bridge'
import { resetBridgeForTests } from '../../../src/bridge/events'
import { OPCUA_PROJECT_CACHE_KEY, useOpcuaProjectStore } from '../../../src/opcua/opcuaProject'
import type { OpcuaProject, OpcuaServer } from '../../../src/opcua/types'
import { useI18nStore } from '../../../src/stores/i18n'
import { useDltStore } from '../../../src/dlt/dltStore'
import { useIecProjectStore } from '../../../src/iec104/iecProject'
import { useModbusProjectStore } from '../../../src/modbus/modbusProject'
import { useProjectFileStore } from '../../../src/stores/projectFile'
import { fakeCore } from '../fake-core'
import { valueText } from '../../../src/opcua/values'
import { switchKind } from '../../../src/opcua/pointEditor'

const server = (id: string, port: number): OpcuaServer => ({
  id, name: id, bind: '0.0.0.0', port, maxSessions: 10, applicationUri: '', points: [],
  security: { policy: 'none', mode: 'none', identity: 'anonymous', users: [] },
})
const demo = (): OpcuaProject => ({ formatVersion: 1, name: 'Demo', tickIntervalMs: 500, devices: [server('opc-1', 4840), server('opc-2', 4841)] })
const row = (name: string, nodeId: string, value: unknown) => ({ name, nodeId, dataType: 'double', value, writable: true, historizing: false, overridden: false })

/** A core holding one project; storing stops every server, as the simulator does; a port of 1 is refused. */
function uaCore(initial = demo()) {
  let stored = JSON.stringify(initial, null, 2)
  let running: string[] = []
  const c = fakeCore({
    get_opcua_project: () => stored,
    set_opcua_project: ({ json }) => {
      const p = JSON.parse(json as string) as OpcuaProject
      if (p.devices.some((d) => d.port === 1)) throw "invalid project: device 'x': port must be >= 1"
      stored = JSON.stringify(p, null, 2)
      running = []
      return stored
    },
    opcua_snapshot: () => ({
      projectName: 'Demo', configuredDevices: 2, activeDevices: running.length,
      devices: (JSON.parse(stored) as OpcuaProject).devices.map((d) => ({ deviceId: d.id, running: running.includes(d.id), port: d.port, clients: 0 })),
    }),
    opcua_start_device: ({ deviceId }) => {
      if (deviceId === 'opc-9') throw "device 'opc-9': address in use"
      running.push(deviceId as string)
      return null
    },
    opcua_stop_device: ({ deviceId }) => void (running = running.filter((id) => id !== deviceId)),
    opcua_points: () => [row('Temperature', 'ns=1;i=2001', { double: 1 }), row('Setpoint', 'ns=1;i=2002', { int32: 5 })],
    opcua_write_point: ({ point }) => {
      if (point === 'nope') throw "point 'nope' not found"
      return [row('Temperature', 'ns=1;i=2001', { double: 1 }), { ...row('Setpoint', 'ns=1;i=2002', { int32: 7 }), overridden: true }]
    },
  })
  return { ...c, stored: () => JSON.parse(stored) as OpcuaProject, setRunning: (ids: string[]) => (running = ids), running: () => running }
}

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
  resetBridgeForTests()
})
afterEach(() => setTransport(null))

describe('OPC UA project store', () => {
  it('loads the cached project when the core accepts it, and drops a refused cache for the core project', async () => {
    const cached = { ...demo(), devices: [server('opc-7', 4900)] }
    localStorage.setItem(OPCUA_PROJECT_CACHE_KEY, JSON.stringify(cached))
    const core = uaCore()
    const store = useOpcuaProjectStore()
    await store.load()
    expect(store.project?.devices.map((d) => d.id)).toEqual(['opc-7'])
    expect(core.calls.map(([c]) => c)).toEqual(['get_opcua_project', 'set_opcua_project', 'opcua_snapshot'])

    setActivePinia(createPinia())
    localStorage.setItem(OPCUA_PROJECT_CACHE_KEY, JSON.stringify({ ...demo(), devices: [server('bad', 1)] }))
    uaCore()
    const again = useOpcuaProjectStore()
    await again.load()
    expect(again.project?.devices.map((d) => d.id)).toEqual(['opc-1', 'opc-2'])
    expect(localStorage.getItem(OPCUA_PROJECT_CACHE_KEY)).toBeNull()
  })

  it('without the OPC UA commands in the core, loads quietly, keeps the cache and holds no project', async () => {
    const cached = JSON.stringify({ ...demo(), devices: [server('opc-7', 4900)] })
    for (const cache of [null, cached]) {
      setActivePinia(createPinia())
      localStorage.clear()
      if (cache) localStorage.setItem(OPCUA_PROJECT_CACHE_KEY, cache)
      const core = fakeCore({})
      const store = useOpcuaProjectStore()
      await store.load()
      expect(store.project).toBeNull()
      expect(store.error).toBeNull()
      expect(localStorage.getItem(OPCUA_PROJECT_CACHE_KEY)).toBe(cache)
      expect(core.calls.map(([c]) => c)).toEqual(cache ? ['get_opcua_project', 'set_opcua_project'] : ['get_opcua_project'])
    }
    expect(await useOpcuaProjectStore().upsertDevice(server('opc-3', 4842))).toBe(false)
  })

  it('a page opened while the core holds the cached project leaves its servers running', async () => {
    const core = uaCore()
    core.setRunning(['opc-1'])
    localStorage.setItem(OPCUA_PROJECT_CACHE_KEY, JSON.stringify(demo(), null, 2))
    const store = useOpcuaProjectStore()
    await store.load()
    expect(core.calls.map(([c]) => c)).not.toContain('set_opcua_project')
    expect(store.runningDeviceIds).toEqual(['opc-1'])
    expect(store.project?.devices.map((d) => d.id)).toEqual(['opc-1', 'opc-2'])
  })

  it('still shows any other failure of the core at start-up', async () => {
    fakeCore({ get_opcua_project: () => { throw 'project store unavailable' } })
    const store = useOpcuaProjectStore()
    await store.load()
    expect(store.project).toBeNull()
    expect(store.error).toBe('project store unavailable')
  })

  it('storing a new definition starts again each server that ran, and caches the answer', async () => {
    const core = uaCore()
    const store = useOpcuaProjectStore()
    await store.load()
    core.setRunning(['opc-2', 'opc-1'])
    await store.refresh()
    expect(await store.upsertDevice({ ...server('opc-1', 4850), name: 'renamed' })).toBe(true)
    const starts = core.calls.filter(([c]) => c === 'opcua_start_device').map(([, a]) => a.deviceId)
    expect(starts).toEqual(['opc-1', 'opc-2'])
    expect(store.runningDeviceIds).toEqual(['opc-1', 'opc-2'])
    expect(JSON.parse(localStorage.getItem(OPCUA_PROJECT_CACHE_KEY)!).devices[0]).toMatchObject({ port: 4850, name: 'renamed' })
  })

  it('a refused project keeps the former project and running list and shows the core text unchanged', async () => {
    const core = uaCore()
    const store = useOpcuaProjectStore()
    await store.load()
    core.setRunning(['opc-1'])
    await store.refresh()
    expect(await store.upsertDevice(server('opc-1', 1))).toBe(false)
    expect(store.project?.devices[0].port).toBe(4840)
    expect(store.runningDeviceIds).toEqual(['opc-1'])
    expect(store.error).toBe("invalid project: device 'x': port must be >= 1")
  })

  it('removing a running server stops it and starts the others that ran', async () => {
    const core = uaCore()
    const store = useOpcuaProjectStore()
    await store.load()
    core.setRunning(['opc-1', 'opc-2'])
    await store.refresh()
    store.points['opc-1'] = []
    await store.removeDevice('opc-1')
    await flushPromises()
    expect(core.stored().devices.map((d) => d.id)).toEqual(['opc-2'])
    expect(core.running()).toEqual(['opc-2'])
    expect('opc-1' in store.points).toBe(false)
  })

  it('a failed start reads "Start failed" in the chosen language', async () => {
    uaCore({ ...demo(), devices: [server('opc-9', 4840)] })
    const store = useOpcuaProjectStore()
    await store.load()
    await store.startDevice('opc-9')
    expect(store.error).toBe("启动失败: device 'opc-9': address in use")
    useI18nStore().setLocale('en')
    await store.startDevice('opc-9')
    expect(store.error).toBe("Start failed: device 'opc-9': address in use")
  })

  it('follows the data, clients and state events', async () => {
    const core = uaCore()
    const store = useOpcuaProjectStore()
    await store.initRuntimeListeners()
    await store.load()
    await store.loadPoints('opc-1')
    core.emit('brask:opcua:data', { deviceId: 'opc-1', name: 'Temperature', nodeId: 'x', value: { double: 22.5 }, tsMs: 1 })
    core.emit('brask:opcua:data', { deviceId: 'opc-1', name: 'other', nodeId: 'ns=1;i=2002', value: { int32: 9 }, tsMs: 1 })
    core.emit('brask:opcua:data', { deviceId: 'opc-2', name: 'Temperature', nodeId: 'x', value: { double: 0 }, tsMs: 1 })
    expect(store.points['opc-1'].map((r) => r.value)).toEqual([{ double: 22.5 }, { int32: 9 }])
    expect(store.points['opc-2']).toBeUndefined()
    const sessions = [{ id: 's', channelId: 1, state: 'activated', applicationUri: 'urn:c', securityMode: 'None', principal: null }]
    core.emit('brask:opcua:clients', { deviceId: 'opc-1', sessions, totalCreated: 1 })
    expect(store.sessions['opc-1']).toEqual(sessions)
    core.setRunning(['opc-2'])
    core.emit('brask:opcua:state', { deviceId: 'opc-2', running: true, port: 4841, detail: 'initial state' })
    await flushPromises()
    expect(store.runningDeviceIds).toEqual(['opc-2'])
  })

  it('a live value reaches the list read last, not one it replaced', async () => {
    const core = uaCore()
    const store = useOpcuaProjectStore()
    await store.initRuntimeListeners()
    await store.load()
    await store.loadPoints('opc-1')
    // A value the list read next does not hold: that list is taken in its place.
    core.emit('brask:opcua:data', { deviceId: 'opc-1', name: 'Temperature', nodeId: 'x', value: { double: 3 }, tsMs: 1 })
    const first = store.points['opc-1']
    await store.loadPoints('opc-1')
    expect(store.points['opc-1']).not.toBe(first)
    core.emit('brask:opcua:data', { deviceId: 'opc-1', name: 'Temperature', nodeId: 'x', value: { double: 2 }, tsMs: 2 })
    core.emit('brask:opcua:data', { deviceId: 'opc-1', name: 'renamed', nodeId: 'ns=1;i=2002', value: { int32: 3 }, tsMs: 2 })
    expect(store.points['opc-1'].map((r) => r.value)).toEqual([{ double: 2 }, { int32: 3 }])
  })

  it('keeps a live value that arrives while the point list is being loaded', async () => {
    let answer: () => void = () => {}
    const core = fakeCore({
      opcua_points: () => new Promise((resolve) => (answer = () => resolve([row('Temperature', 'ns=1;i=2001', { double: 1 }), row('Setpoint', 'ns=1;i=2002', { int32: 5 })]))),
    })
    const store = useOpcuaProjectStore()
    await store.initRuntimeListeners()
    const loading = store.loadPoints('opc-1')
    // The list was read before a client wrote 9; the write's event arrives before the list.
    core.emit('brask:opcua:data', { deviceId: 'opc-1', name: 'Setpoint', nodeId: 'ns=1;i=2002', value: { int32: 9 }, tsMs: 1 })
    answer()
    await loading
    expect(store.points['opc-1'].map((r) => r.value)).toEqual([{ double: 1 }, { int32: 9 }])
  })

  it('a session list read before a session event does not replace what the event brought', async () => {
    const opened = [{ id: 's', channelId: 1, state: 'activated', applicationUri: 'urn:c', securityMode: 'None', principal: null }]
    let answer: () => void = () => {}
    const core = fakeCore({
      opcua_snapshot: () => ({ projectName: 'Demo', configuredDevices: 1, activeDevices: 1, devices: [{ deviceId: 'opc-1', running: true, port: 4840, clients: 0 }] }),
      opcua_sessions: () => new Promise((resolve) => (answer = () => resolve({ sessions: [] }))),
    })
    const store = useOpcuaProjectStore()
    await store.initRuntimeListeners()
    await store.refresh()
    const loading = store.loadSessions('opc-1')
    await flushPromises()
    core.emit('brask:opcua:clients', { deviceId: 'opc-1', sessions: opened, totalCreated: 1 })
    answer()
    await loading
    expect(store.sessions['opc-1']).toEqual(opened)
  })

  it('a write answers the rows; a refused write keeps them and shows the core text', async () => {
    uaCore()
    const store = useOpcuaProjectStore()
    await store.load()
    await store.loadPoints('opc-1')
    await store.writePoint('opc-1', 'Setpoint', 7)
    expect(store.points['opc-1'][1]).toMatchObject({ value: { int32: 7 }, overridden: true })
    await store.writePoint('opc-1', 'nope', 1)
    expect(store.points['opc-1'][1]).toMatchObject({ value: { int32: 7 } })
    expect(store.error).toBe("point 'nope' not found")
  })

  it('a new server id and port avoid the other protocols', async () => {
    uaCore()
    const store = useOpcuaProjectStore()
    await store.load()
    const modbus = useModbusProjectStore()
    modbus.project = {
      format_version: 2, name: 'm', tick_interval_ms: 100, devices: [
        { id: 'opc-3', name: 'm', connection: { type: 'tcp', port: 4842 }, unit: { mode: 'any' }, registers: 'full', windows: [], simulations: [] },
        { id: 'm2', name: 'm', connection: { type: 'serial', port: 4843 } as never, unit: { mode: 'any' }, registers: 'full', windows: [], simulations: [] },
      ],
    }
    // The other protocols' stores as their cores would have answered.
    useDltStore().project = { formatVersion: 1, devices: [{ id: 'opc-4', connection: { kind: 'tcp', port: 4843 } }, { id: 'd', connection: { kind: 'serial', port: 4844 } }] } as never
    useIecProjectStore().project = { formatVersion: 1, devices: [{ id: 'opc-5', port: 4844 }] } as never
    expect(store.newDeviceId()).toBe('opc-5')
    expect(store.freePort()).toBe(4844)
  })

  it('keeps 64-bit initial values beyond 2^53 exact when another server is edited, and shows their digits', async () => {
    // As the program writes them: an int64 point's extremes, and a double point given the largest uint64.
    const wide = ['9223372036854775807', '-9223372036854775808', '18446744073709551615']
    const point = (name: string, dataType: string, initial: string) => `{"name":"${name}","dataType":"${dataType}","initial":${initial},"writable":true,"historizing":false,"simulation":{"kind":"constant","value":0.0}}`
    const first = JSON.stringify(server('opc-1', 4840)).replace('"points":[]', `"points":[${point('Max', 'int64', wide[0])},${point('Min', 'int64', wide[1])},${point('U', 'double', wide[2])}]`)
    let stored = `{"formatVersion":1,"name":"Wide 1234567890123456","tickIntervalMs":500,"devices":[${first},${JSON.stringify(server('opc-2', 4841))}]}`
    const c = fakeCore({ get_opcua_project: () => stored, set_opcua_project: ({ json }) => (stored = json as string), opcua_snapshot: () => ({ devices: [] }) })
    const store = useOpcuaProjectStore()
    await store.load()
    expect(await store.upsertDevice({ ...store.project!.devices[1], name: 'Renamed' })).toBe(true)
    const sent = String(c.calls.find(([cmd]) => cmd === 'set_opcua_project')![1].json)
    for (const digits of wide) expect(sent).toContain(`"initial":${digits}`)
    // And again from the project as the page took it back, through a change of the server itself.
    expect(await store.upsertDevice({ ...store.project!.devices[0], name: 'Line' })).toBe(true)
    for (const digits of wide) expect(stored).toContain(`"initial":${digits}`)
    expect(stored).toContain('"name":"Wide 1234567890123456"')
    expect(store.project!.devices[0].points.map((p) => valueText(p.initial))).toEqual(wide)
    // A new value source starts from the nearest number.
    expect(switchKind(store.project!.devices[0].points[0], 'constant').simulation).toEqual({ kind: 'constant', value: 9223372036854775807 })
  })

  it('takes the project file member, refusing the wrong shape', async () => {
    const core = uaCore()
    const store = useOpcuaProjectStore()
    await store.load()
    store.points['opc-1'] = []
    const file = useProjectFileStore()
    expect(await store.applyFromSaveFile(null)).toBe(false)
    await expect(store.applyFromSaveFile({ devices: [] })).rejects.toThrow('invalid OPC UA project')
    await file.members.opcua.apply({ formatVersion: 1, devices: [server('opc-8', 4888)] })
    expect(core.stored().devices.map((d) => d.id)).toEqual(['opc-8'])
    expect(store.points).toEqual({})
    expect(file.members.opcua.held()).toEqual(store.project)
    expect(JSON.parse(localStorage.getItem(OPCUA_PROJECT_CACHE_KEY)!).devices[0].id).toBe('opc-8')
  })

  it('without the OPC UA commands in the core, keeps an opened file member as read for the next save', async () => {
    fakeCore({})
    const store = useOpcuaProjectStore()
    const member = { formatVersion: 1, name: 'kept', devices: [server('opc-3', 4842)] }
    expect(await useProjectFileStore().members.opcua.apply(member)).toBeUndefined()
    expect(store.project).toBeNull()
    expect(useProjectFileStore().members.opcua.held()).toEqual(member)
  })
})
