import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { setTransport } from '../../../src/bridge'
import { resetBridgeForTests } from '../../../src/bridge/events'
import { frameSummary, functionName } from '../../../src/lib/modbusFrame'
import { MODBUS_FRAME_CAP, useModbusFramesStore, type ModbusFrameEvent } from '../../../src/modbus/modbusFrames'
import { exceptionDetail } from '../../../src/modbus/frameRows'
import { useModbusProjectStore } from '../../../src/modbus/modbusProject'
import { translate, useI18nStore } from '../../../src/stores/i18n'
import { fakeCore } from '../fake-core'

const demo = (port = 502) => ({
  format_version: 2,
  name: 'Demo',
  tick_interval_ms: 100,
  devices: [{ id: 'dev-1', name: 'A', connection: { type: 'tcp', port }, unit: { mode: 'any' }, registers: 'full' }],
})

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
  resetBridgeForTests()
})
afterEach(() => {
  setTransport(null)
  vi.useRealTimers()
})

function frame(direction: 'recv' | 'send', over: Partial<ModbusFrameEvent> = {}): ModbusFrameEvent {
  return { device_id: 'dev-1', direction, unit_id: 1, transaction_id: 1, function: 3, is_exception: false, raw: [1, 2, 3], kind: 'decoded', ts_ms: 5, ...over }
}

describe('frames store', () => {
  it('batches events, keeps the newest 1000 and counts every one', async () => {
    const core = fakeCore({})
    const frames = useModbusFramesStore()
    await frames.initListeners()
    await frames.initListeners()
    for (let i = 0; i < 1200; i++) core.emit('brask:frame', frame(i % 2 ? 'send' : 'recv', { transaction_id: i }))
    core.emit('brask:frame', frame('recv', { kind: 'undecodable', error: 'bad', raw: [9] }))
    core.emit('brask:frame', frame('send', { is_exception: true, ts_ms: 0 }))
    expect(frames.frames).toHaveLength(0)
    frames.flush()
    expect(frames.frames).toHaveLength(MODBUS_FRAME_CAP)
    expect(frames.frames[0].transaction_id).toBe(202)
    expect(frames.frames.at(-1)!.id).toBe(1202)
    expect(frames.frames.at(-1)!.ts).toBeGreaterThan(5)
    expect(frames.frames.at(-2)!.ts).toBe(5)
    expect({ ...frames.stats }).toEqual({ rx: 601, tx: 601, rxBytes: 1801, txBytes: 1803, exceptions: 1, garbage: 1 })
    core.emit('brask:frame', frame('recv'))
    frames.flush()
    expect(frames.frames).toHaveLength(MODBUS_FRAME_CAP)
    expect(frames.frames[0].transaction_id).toBe(203)
    frames.clear()
    expect([frames.frames.length, frames.stats.rx, frames.stats.rxBytes]).toEqual([0, 0, 0])
  })
})

describe('project store', () => {
  it('loads the core project when nothing is cached and refreshes the running state', async () => {
    const core = fakeCore({
      get_project: () => JSON.stringify(demo()),
      snapshot: () => ({ project_name: 'Demo', configured_devices: 1, active_devices: 1, devices: [{ device_id: 'dev-1', running: true, clients: 0 }] }),
    })
    const p = useModbusProjectStore()
    await p.load()
    expect(p.project?.name).toBe('Demo')
    expect([p.running, p.runningDeviceIds]).toEqual([true, ['dev-1']])
    expect(core.calls.map((c) => c[0])).toEqual(['get_project', 'snapshot'])
  })

  it('a page opened while the core holds the cached project leaves its devices running', async () => {
    const text = JSON.stringify(demo(), null, 2)
    localStorage.setItem('brask-one-project-cache', text)
    const core = fakeCore({
      get_project: () => text,
      set_project: () => Promise.reject('storing would stop dev-1'),
      snapshot: () => ({ project_name: 'Demo', configured_devices: 1, active_devices: 1, devices: [{ device_id: 'dev-1', running: true, clients: 0 }] }),
    })
    const p = useModbusProjectStore()
    await p.load()
    expect(core.calls.map((c) => c[0])).toEqual(['get_project', 'snapshot'])
    expect([p.running, p.error]).toEqual([true, null])
    expect(localStorage.getItem('brask-one-project-cache')).toBe(text)
  })

  it('keeps a cached project that the core refuses aside and says so', async () => {
    localStorage.setItem('brask-one-project-cache', '{"format_version":1}')
    fakeCore({
      set_project: () => Promise.reject('invalid project: too old'),
      get_project: () => JSON.stringify(demo()),
      snapshot: () => ({ project_name: 'Demo', configured_devices: 1, active_devices: 0, devices: [] }),
    })
    const p = useModbusProjectStore()
    await p.load()
    expect(p.project?.name).toBe('Demo')
    expect(localStorage.getItem('brask-one-project-cache')).toBeNull()
    expect(localStorage.getItem('brask-one-project-cache-rejected')).toBe('{"format_version":1}')
    expect(p.error).toContain('invalid project: too old')
  })

  it('restarts the devices that ran before storing and caches the core answer', async () => {
    let active = ['dev-1']
    const core = fakeCore({
      get_project: () => JSON.stringify(demo()),
      set_project: ({ json }) => {
        active = []
        return JSON.stringify(JSON.parse(json as string), null, 2)
      },
      start_device: ({ deviceId }) => {
        active.push(deviceId as string)
        return null
      },
      snapshot: () => ({ project_name: 'Demo', configured_devices: 1, active_devices: active.length, devices: active.map((id) => ({ device_id: id, running: true, clients: 0 })) }),
    })
    const p = useModbusProjectStore()
    await p.load()
    const changed = { ...p.project!.devices[0], name: 'B' }
    expect(await p.upsertDevice(changed)).toBe(true)
    // The project is read before it is stored: it is still the one this page took.
    expect(core.calls.map((c) => c[0])).toEqual(['get_project', 'snapshot', 'get_project', 'set_project', 'start_device', 'snapshot'])
    expect(p.runningDeviceIds).toEqual(['dev-1'])
    expect(JSON.parse(localStorage.getItem('brask-one-project-cache')!).devices[0].name).toBe('B')
    expect(p.newDeviceId()).toBe('dev-2')
  })

  it('rolls a refused edit back and keeps the running list; the error clears after 8 s', async () => {
    vi.useFakeTimers()
    fakeCore({
      get_project: () => JSON.stringify(demo()),
      set_project: () => Promise.reject('invalid project: duplicate device id'),
      snapshot: () => ({ project_name: 'Demo', configured_devices: 1, active_devices: 1, devices: [{ device_id: 'dev-1', running: true, clients: 0 }] }),
    })
    const p = useModbusProjectStore()
    await p.load()
    await p.removeDevice('dev-1')
    expect(p.project?.devices.map((d) => d.id)).toEqual(['dev-1'])
    expect([p.running, p.runningDeviceIds]).toEqual([true, ['dev-1']])
    expect(p.error).toBe('invalid project: duplicate device id')
    expect(localStorage.getItem('brask-one-project-cache')).toBeNull()
    vi.advanceTimersByTime(8000)
    expect(p.error).toBeNull()
  })

  it('shows a failed start as "Start failed: {e}"', async () => {
    fakeCore({
      start: () => Promise.reject('Address already in use (os error 98)'),
      snapshot: () => ({ project_name: 'Demo', configured_devices: 1, active_devices: 0, devices: [] }),
    })
    const p = useModbusProjectStore()
    await p.start()
    expect(p.error).toBe('启动失败: Address already in use (os error 98)')
  })

  it('says after a refused port what to change in the device', async () => {
    const denied = 'I/O error: failed to bind TCP listener 0.0.0.0:502: Permission denied (os error 13)'
    fakeCore({
      start_device: () => Promise.reject(denied),
      snapshot: () => ({ project_name: 'Demo', configured_devices: 1, active_devices: 0, devices: [] }),
    })
    useI18nStore().setLocale('en')
    const p = useModbusProjectStore()
    await p.startDevice('dev-1')
    expect(p.error?.split('\n')).toEqual([`Start failed: ${denied}`, expect.stringContaining('such as 1502')])
  })
})

/** A Modbus ASCII frame's characters, CR LF added. */
const ascii = (text: string) => [...text].map((c) => c.charCodeAt(0)).concat(13, 10)

describe('frame summaries', () => {
  const t = (k: string, p?: Record<string, string | number>) => translate('en', k, p)
  const f = (over: object) => ({ direction: 'recv', unit_id: 1, function: 3, is_exception: false, raw: [] as number[], kind: 'decoded', ...over })
  it.each([
    [f({ raw: [0, 1, 0, 0, 0, 6, 1, 3, 0, 10, 0, 4] }), 'Addr=10 Qty=4'],
    [f({ direction: 'send', raw: [0, 1, 0, 0, 0, 7, 1, 3, 4, 0, 1, 0, 2] }), '4 bytes of data'],
    [f({ function: 6, raw: [1, 6, 0, 5, 0xab, 0xcd, 0, 0] }), 'Addr=5 Val=0xABCD'],
    [f({ function: 22, raw: [7, 22, 0, 1, 0, 0xf2, 0, 0x25], unit_id: 7 }), 'Addr=1 AND=0xF2 OR=0x25'],
    [f({ function: 22, raw: [22, 0, 1, 0, 0xf2, 0, 0x25], unit_id: 9 }), 'Addr=1 AND=0xF2 OR=0x25'],
    [f({ function: 3, is_exception: true, raw: [1, 0x83, 2] }), 'Exception Illegal Data Address'],
    [f({ function: 3, is_exception: true, raw: [1, 0x83, 0x20] }), 'Exception 0x20'],
    [f({ function: 3, is_exception: true, raw: [1, 0x83] }), 'Exception 0x'],
    [f({ kind: 'undecodable', raw: [1, 2] }), 'Undecodable: malformed frame (2 bytes)'],
    [f({ kind: 'undecodable', error: 'crc', raw: [] }), 'Undecodable: crc (0 bytes)'],
    [f({ function: 43, raw: [1, 43, 14] }), '3 bytes'],
    // ASCII frames as they come off the line: their fields are in the octets the hex digits spell.
    [f({ unit_id: 4, raw: ascii(':040300000002F7') }), 'Addr=0 Qty=2'],
    [f({ unit_id: 4, direction: 'send', raw: ascii(':04030480007FFFF7') }), '4 bytes of data'],
    [f({ unit_id: 4, function: 16, raw: ascii(':0410000000020400010002E3') }), 'Addr=0 Qty=2'],
    [f({ unit_id: 4, function: 6, raw: ascii(':04060005ABCD79') }), 'Addr=5 Val=0xABCD'],
    [f({ unit_id: 4, is_exception: true, direction: 'send', raw: ascii(':04830277') }), 'Exception Illegal Data Address'],
    [f({ unit_id: 4, function: 43, raw: ascii(':042B0E0100C2') }), '15 bytes'],
  ])('%#: %s', (frame, text) => expect(frameSummary(frame, t)).toBe(text))
  it('names the exception of an ASCII frame in the detail pane', () => {
    expect(exceptionDetail(f({ unit_id: 4, is_exception: true, raw: ascii(':04830178') }))).toBe('Illegal Function')
  })
  it('names functions with the exception bit cleared', () => {
    expect([functionName(3), functionName(0x83), functionName(0x2b)]).toEqual(['Read Holding Registers', 'Read Holding Registers', 'Unknown (0x2B)'])
  })
})
