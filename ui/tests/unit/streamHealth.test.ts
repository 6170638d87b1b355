// What the page says when it cannot show all the traffic, and the counts it reads instead of
// waiting for an event: the status bar over Modbus and DL/T 645, the event stream's thinning, the
// lateness rule, the health finding, the OPC UA sessions and IEC 104 masters of a view just opened.
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { setTransport } from '../../src/bridge'
import { initBridge, resetBridgeForTests } from '../../src/bridge/events'
import { admitTraffic, BEHIND_FOR_MS, CATCH_UP_MS, HOLD_MAX, onLost, STALE_MS } from '../../src/bridge/streamLoss'
import AppStatusBar from '../../src/components/shell/AppStatusBar.vue'
import { useDiagStore } from '../../src/diagnostics/diagStore'
import { useDltFramesStore } from '../../src/dlt/dltFrames'
import { useDltStore } from '../../src/dlt/dltStore'
import type { DltMeter } from '../../src/dlt/types'
import { useIecProjectStore } from '../../src/iec104/iecProject'
import { useOpcuaProjectStore } from '../../src/opcua/opcuaProject'
import { useModbusFramesStore } from '../../src/modbus/modbusFrames'
import { useI18nStore } from '../../src/stores/i18n'
import { useModbusProjectStore } from '../../src/modbus/modbusProject'
import { useUiStore } from '../../src/stores/ui'
import { fakeCore } from './fake-core'

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
  resetBridgeForTests()
  useI18nStore().setLocale('en')
})
afterEach(() => {
  setTransport(null)
  vi.useRealTimers()
})

function meter(id: string, address: DltMeter['address']): DltMeter {
  return { id, name: id, connection: { kind: 'tcp', port: 5020 }, version: '2007', address, password: '', items: [] }
}

describe('status bar', () => {
  it('counts Modbus and DL/T 645 together and names the selected meter', async () => {
    const modbus = useModbusProjectStore()
    modbus.project = { format_version: 2, name: 'Demo', tick_interval_ms: 100, devices: [{ id: 'dev-1', name: 'A', connection: { type: 'tcp', port: 502 }, unit: { mode: 'any' }, registers: 'full' }] } as never
    const dlt = useDltStore()
    dlt.project = { formatVersion: 1, name: 'm', tickIntervalMs: 100, devices: [meter('m1', { mode: 'any' }), meter('m2', { mode: 'fixed', meter: '000000000042' })] }
    dlt.runningIds = ['m2']
    Object.assign(useModbusFramesStore().stats, { rx: 2, tx: 2, rxBytes: 24, txBytes: 30 })
    Object.assign(useDltFramesStore().stats, { rx: 1, tx: 1, rxBytes: 1000, txBytes: 500 })
    const ui = useUiStore()
    const w = mount(AppStatusBar)
    const text = () => w.text().replace(/\s+/g, ' ')
    // Only a meter runs: the bar still says Running.
    expect(text()).toContain('Running')
    expect(text()).toContain('3 active')
    expect(text()).toContain('RX 1.0KB / 3 pkts')
    expect(text()).toContain('TX 530B / 3 pkts')
    expect(w.find('[data-test="frames-lost"]').exists()).toBe(false)
    const cases: [string, 'dlt' | 'modbus', number | null, string][] = [
      ['m1', 'dlt', null, 'Any meter'],
      ['m2', 'dlt', null, '000000000042'],
      ['dev-1', 'modbus', 4, '#4'],
      ['dev-1', 'modbus', null, 'Shared'],
    ]
    for (const [id, kind, unit, shown] of cases) {
      ui.setActiveSlave(id, unit, kind)
      await flushPromises()
      expect(w.find('[data-test="bar-unit"]').text(), id).toBe(shown)
    }
    // A day's polling: the counts stay short, exact in the tooltip, in both languages.
    Object.assign(useModbusFramesStore().stats, { rx: 12345677, tx: 9998, rxBytes: 24, txBytes: 30 })
    await flushPromises()
    expect(text()).toContain('RX 1.0KB / 12.3M pkts')
    expect(text()).toContain('TX 530B / 9999 pkts')
    expect(w.find('[data-test="bar-rx"]').attributes('title')).toBe('12,345,678 frames received, 1,024 bytes')
    expect(w.find('[data-test="bar-rx"]').attributes('data-pkts')).toBe('12345678')
    useI18nStore().setLocale('zh')
    await flushPromises()
    expect(text()).toContain('RX 1.0KB / 1234.6万 pkts')
    expect(w.find('[data-test="bar-tx"]').attributes('title')).toBe('已发送 9,999 帧,530 字节')
    useI18nStore().setLocale('en')
    useModbusFramesStore().lost = 5
    useDltFramesStore().lost = 2
    await flushPromises()
    expect(w.find('[data-test="frames-lost"]').text()).toBe('7 not shown')
    // The meter's line went away while the program still counts it running: nothing serves. The
    // count is of the devices configured.
    dlt.faults = { m2: { message: 'serial port closed', startFailed: false } }
    await flushPromises()
    expect(text()).toContain('Stopped')
    expect(text()).toContain('3 active')
  })
})

describe('traffic the page does not list', () => {
  it('counts what the core lost before a record, and holds a record too late against the quickest one', () => {
    const lost: number[] = []
    const delivered: unknown[] = []
    onLost('brask:frame', (n) => lost.push(n))
    const now = 1_000_000
    // The core's clock runs 60 s behind the page's: the quickest record sets the base, not the clock.
    const cases: [Record<string, unknown>, number, boolean, number[]][] = [
      [{ ts_ms: now - 60_000 }, now, true, []],
      [{ ts_ms: now - 60_000 + 10, lost: 12 }, now + 10, true, [12]],
      [{ ts_ms: now - 60_000 }, now + STALE_MS, true, []],
      [{ ts_ms: now - 60_000 }, now + STALE_MS + 1, false, []],
      [{ ts_ms: now - 60_000, lost: 3 }, now + 5000, false, [3]],
      [{ lost: 0 }, now + 9000, true, []],
      [{}, now + 9000, true, []],
    ]
    for (const [payload, at, now_, counted] of cases) {
      lost.length = 0
      expect(admitTraffic('brask:frame', payload, (_e, p) => delivered.push(p), at), JSON.stringify(payload)).toBe(now_)
      expect(lost).toEqual(counted)
    }
    // The two late ones were listed before the first current record after them.
    expect(delivered.slice(3, 5)).toEqual([cases[3][0], cases[4][0]])
  })

  /** The Modbus traffic store and the health verdict on a fake core, under fake timers. */
  async function behindPage() {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
    const core = fakeCore({})
    const frames = useModbusFramesStore()
    const diag = useDiagStore()
    await frames.initListeners()
    await diag.initListeners()
    const frame = (n: number, ts: number) => ({ device_id: 'd', direction: 'recv', unit_id: 1, transaction_id: n, function: 3, is_exception: false, raw: [1], kind: 'decoded', ts_ms: ts })
    return { core, frames, diag, frame }
  }

  it('a page that fell behind lists the newest late frames once it has caught up, and says it was behind until then', async () => {
    const { core, frames, diag, frame } = await behindPage()
    core.emit('brask:frame', frame(0, Date.now()))
    frames.flush()
    // A burst that reaches the page late: more than it would keep, the first one saying 9 were lost before it.
    const late = Date.now() - STALE_MS - 500
    core.emit('brask:frame', { ...frame(1, late), lost: 9 })
    for (let n = 2; n <= HOLD_MAX + 100; n++) core.emit('brask:frame', frame(n, late))
    frames.flush()
    expect(frames.frames.map((f) => f.transaction_id)).toEqual([0])
    expect(diag.health).toBe('warn')
    expect(diag.findings.map((f) => f.id)).toEqual(['page_behind'])
    core.emit('diag:update', { health: { level: 'err', findings: [{ id: 'error_burst', severity: 'crit' }] } })
    expect([diag.health, diag.findings.map((f) => f.id)]).toEqual(['err', ['error_burst', 'page_behind']])
    core.emit('diag:update', { health: { level: 'ok', findings: [] } })
    // Nothing late for a moment: caught up. The newest held frames are listed, the rest counted.
    vi.advanceTimersByTime(CATCH_UP_MS)
    frames.flush()
    const ids = frames.frames.map((f) => f.transaction_id)
    expect(ids.at(-1)).toBe(HOLD_MAX + 100)
    expect(frames.stats.rx).toBe(1 + HOLD_MAX)
    expect(frames.lost).toBe(9 + 100)
    expect(frames.stats.rx + frames.lost).toBe(1 + 9 + HOLD_MAX + 100)
    // It lost records: it says so for a while after, then the verdict is the core's again.
    expect(diag.health).toBe('warn')
    vi.advanceTimersByTime(BEHIND_FOR_MS)
    expect([diag.health, diag.findings]).toEqual(['ok', []])
    frames.clear()
    expect(frames.lost).toBe(0)
  })

  it('late frames are held while more late ones keep coming, and a current one lists them first', async () => {
    const { core, frames, diag, frame } = await behindPage()
    core.emit('brask:frame', frame(0, Date.now()))
    for (let n = 1; n <= 5; n++) {
      core.emit('brask:frame', frame(n, Date.now() - STALE_MS - 1000))
      vi.advanceTimersByTime(CATCH_UP_MS - 50)
    }
    frames.flush()
    expect(frames.frames.map((f) => f.transaction_id)).toEqual([0])
    expect(diag.health).toBe('warn')
    core.emit('brask:frame', frame(6, Date.now()))
    frames.flush()
    expect(frames.frames.map((f) => f.transaction_id)).toEqual([0, 1, 2, 3, 4, 5, 6])
    // Nothing was lost: the page is no longer behind once it has caught up.
    expect([frames.lost, diag.health]).toEqual([0, 'ok'])
  })
})

describe('event stream loop: a page that is behind', () => {
  class FakeSocket {
    static last: FakeSocket
    onopen: (() => void) | null = null
    onmessage: ((m: { data: unknown }) => void) | null = null
    onclose: (() => void) | null = null
    readyState = 1
    sent: string[] = []
    send(text: string) {
      this.sent.push(text)
    }
    constructor() {
      FakeSocket.last = this
    }
  }

  it('holds one batch with the page, then hands over the newest traffic with the rest counted', async () => {
    vi.useFakeTimers()
    vi.stubGlobal('WebSocket', FakeSocket)
    type Note = { type: string; text?: string; lost?: Record<string, number> }
    const notes: Note[] = []
    const scope = { postMessage: (n: Note) => notes.push(n), onmessage: null as ((m: MessageEvent<unknown>) => void) | null }
    const { batchEvents, eventStreamLoop } = await import('../../src/bridge/transport')
    eventStreamLoop(scope as never, ['brask:frame', 'brask:iec:frame'])
    scope.onmessage!({ data: 'ws://h/' } as MessageEvent<unknown>)
    const socket = FakeSocket.last
    socket.onopen!()
    const send = (event: string, payload: unknown) => socket.onmessage!({ data: JSON.stringify({ event, payload }) })
    send('brask:frame', { n: 0 })
    vi.advanceTimersByTime(16)
    expect(batchEvents(notes.at(-1)!.text!)).toEqual([['brask:frame', { n: 0 }]])
    // The page has not taken it yet: everything meanwhile waits, however long.
    for (let n = 1; n <= 2600; n++) send(n % 2 ? 'brask:frame' : 'brask:iec:frame', { n, ...(n === 1 ? { lost: 40 } : {}) })
    send('brask:state', { kind: 'started' })
    vi.advanceTimersByTime(100)
    expect(notes).toHaveLength(2)
    scope.onmessage!({ data: { type: 'taken' } } as MessageEvent<unknown>)
    const batch = notes.at(-1)!
    const items = batchEvents(batch.text!)
    expect(items).toHaveLength(2001)
    expect(items[0]).toEqual(['brask:frame', { n: 601 }])
    expect(items.at(-1)).toEqual(['brask:state', { kind: 'started' }])
    // 600 dropped, half of each; the first also carried the core's own 40.
    expect(batch.lost).toEqual({ 'brask:frame': 340, 'brask:iec:frame': 300 })
    // The core was told how many arrived, in steps while they came and all of them at the end.
    expect(socket.sent.slice(0, 3)).toEqual(['{"read":1}', '{"read":257}', '{"read":513}'])
    expect(socket.sent.at(-1)).toBe('{"read":2602}')
    vi.unstubAllGlobals()
  })

  it('asking while the stream still brings the backlog, it gets the batch once the stream pauses, or after the hold if it never does', async () => {
    vi.useFakeTimers()
    vi.stubGlobal('WebSocket', FakeSocket)
    type Note = { type: string; text?: string; lost?: Record<string, number> }
    const notes: Note[] = []
    const scope = { postMessage: (n: Note) => n.type === 'events' && notes.push(n), onmessage: null as ((m: MessageEvent<unknown>) => void) | null }
    const { batchEvents, eventStreamLoop } = await import('../../src/bridge/transport')
    eventStreamLoop(scope as never, ['brask:frame'])
    scope.onmessage!({ data: 'ws://h/' } as MessageEvent<unknown>)
    const socket = FakeSocket.last
    socket.onopen!()
    let n = 0
    const frames = (count: number) => {
      for (let i = 0; i < count; i++) socket.onmessage!({ data: JSON.stringify({ event: 'brask:frame', payload: { n: n++ } }) })
    }
    const take = () => scope.onmessage!({ data: { type: 'taken' } } as MessageEvent<unknown>)
    const newest = () => batchEvents(notes.at(-1)!.text!).at(-1)![1]
    frames(1)
    vi.advanceTimersByTime(16)
    expect(notes).toHaveLength(1)

    // The flood's backlog still arriving in steps when the page asks: nothing until it pauses.
    frames(2500)
    take()
    for (let step = 0; step < 5; step++) {
      vi.advanceTimersByTime(30)
      frames(100)
      expect(notes).toHaveLength(1)
    }
    // Meanwhile the core hears at once what arrived, so its held-back relays go on.
    vi.advanceTimersByTime(0)
    expect(socket.sent.at(-1)).toBe(`{"read":${n}}`)
    vi.advanceTimersByTime(49)
    expect(notes).toHaveLength(1)
    vi.advanceTimersByTime(1)
    expect(notes).toHaveLength(2)
    expect(newest()).toEqual({ n: n - 1 })
    expect(notes[1].lost).toEqual({ 'brask:frame': 3000 - 2000 })

    // A stream that never pauses: the batch leaves at the end of the hold, with the newest so far.
    frames(2500)
    take()
    for (let t = 0; t < 580; t += 20) {
      vi.advanceTimersByTime(20)
      frames(10)
    }
    expect(notes).toHaveLength(2)
    vi.advanceTimersByTime(20)
    expect(notes).toHaveLength(3)
    expect(newest()).toEqual({ n: n - 1 })
    // A page that keeps up is never held: a small batch leaves as soon as it asks.
    frames(10)
    take()
    vi.advanceTimersByTime(16)
    expect(notes).toHaveLength(4)
    vi.unstubAllGlobals()
  })
})

describe('counts read when a view opens', () => {
  it('IEC 104 masters come from the snapshot, OPC UA sessions from their list', async () => {
    const core = fakeCore({
      iec_snapshot: () => ({ devices: [{ deviceId: 'iec-1', running: true, clients: 1 }, { deviceId: 'iec-2', running: false, clients: 0 }] }),
      opcua_snapshot: () => ({ devices: [{ deviceId: 'opc-1', running: true, clients: 1 }, { deviceId: 'opc-2', running: false, clients: 0 }] }),
      opcua_sessions: ({ deviceId }) => {
        if (deviceId !== 'opc-1') throw "device 'opc-2' is not running"
        return { sessions: [{ id: 's1', channelId: 1, state: 'activated', applicationUri: 'urn:x', securityMode: 'None', principal: null }], totalCreated: 1 }
      },
    })
    await initBridge()
    const iec = useIecProjectStore()
    await iec.refresh()
    expect(iec.clients).toEqual({ 'iec-1': 1, 'iec-2': 0 })
    const ua = useOpcuaProjectStore()
    await ua.refresh()
    await ua.loadSessions('opc-1')
    await ua.loadSessions('opc-2')
    expect(ua.sessions['opc-1'].map((s) => s.id)).toEqual(['s1'])
    // A stopped server is not asked.
    expect(ua.sessions['opc-2']).toEqual([])
    expect(core.calls.filter(([c]) => c === 'opcua_sessions').map(([, a]) => a.deviceId)).toEqual(['opc-1'])
  })
})

describe('a session list read as its server stops', () => {
  it.each<[string, string, string | null]>([
    ['a server stopped meanwhile has none, without a message', "device 'opc-1' is not running", null],
    ['any other refusal is shown', 'session table unavailable', 'session table unavailable'],
  ])('%s', async (_, refusal, shown) => {
    fakeCore({
      opcua_snapshot: () => ({ devices: [{ deviceId: 'opc-1', running: true, clients: 0 }] }),
      opcua_sessions: () => {
        throw refusal
      },
    })
    const ua = useOpcuaProjectStore()
    await ua.refresh()
    ua.sessions = { 'opc-1': [{ id: 's1', channelId: 1, state: 'activated', applicationUri: 'urn:x', securityMode: 'None', principal: null }] }
    await ua.loadSessions('opc-1')
    expect(ua.sessions['opc-1']).toEqual([])
    expect(ua.error).toBe(shown)
  })
})

describe('devices started and stopped elsewhere', () => {
  it('each protocol reads who runs on its state events and after the event stream comes back, one snapshot at a time', async () => {
    const running: Record<string, string[]> = { modbus: [], dlt: [], iec: [], opcua: [] }
    const snapshots: Record<string, number> = { modbus: 0, dlt: 0, iec: 0, opcua: 0 }
    const camel = (kind: string) => () => {
      snapshots[kind]++
      return { devices: running[kind].map((deviceId) => ({ deviceId, running: true, clients: 0 })) }
    }
    const core = fakeCore({
      snapshot: () => {
        snapshots.modbus++
        return { active_devices: running.modbus.length, devices: running.modbus.map((device_id) => ({ device_id, running: true, clients: 0 })) }
      },
      dlt_snapshot: camel('dlt'),
      iec_snapshot: camel('iec'),
      opcua_snapshot: camel('opcua'),
    })
    const modbus = useModbusProjectStore()
    const dlt = useDltStore()
    const iec = useIecProjectStore()
    const ua = useOpcuaProjectStore()
    await Promise.all([modbus.initStateListener(), dlt.initRuntimeListeners(), iec.initRuntimeListeners(), ua.initRuntimeListeners()])
    const stores = { modbus: () => modbus.runningDeviceIds, dlt: () => dlt.runningIds, iec: () => iec.runningDeviceIds, opcua: () => ua.runningDeviceIds }
    const events = { modbus: ['brask:state', { kind: 'started', device_ids: ['a'] }], dlt: ['brask:dlt:state', { kind: 'started', device_ids: ['a'] }],
      iec: ['brask:iec:state', { deviceId: 'a', running: true, port: 1, detail: '' }], opcua: ['brask:opcua:state', { deviceId: 'a', running: true, port: 1, detail: '' }] } as const
    for (const [kind, [event, payload]] of Object.entries(events)) {
      running[kind] = ['a']
      core.emit(event, payload)
      await flushPromises()
      expect(stores[kind as keyof typeof stores](), kind).toEqual(['a'])
    }
    // Stopped while the stream was down: no event came, the snapshots say so once it is back.
    for (const kind of Object.keys(running)) running[kind] = []
    core.reconnect()
    await flushPromises()
    for (const get of Object.values(stores)) expect(get()).toEqual([])
    // A burst of state events while a snapshot is under way costs one more snapshot, not one each.
    const before = snapshots.iec
    for (let i = 0; i < 5; i++) core.emit('brask:iec:state', events.iec[1])
    await flushPromises()
    expect(snapshots.iec - before).toBe(2)
  })
})

