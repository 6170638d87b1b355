import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { setTransport } from '../../../src/bridge'
import { initBridge, resetBridgeForTests } from '../../../src/bridge/events'
import { useIecProjectStore } from '../../../src/iec104/iecProject'
import FrameView from '../../../src/modbus/FrameView.vue'
import { useModbusFramesStore, type ModbusFrameEvent } from '../../../src/modbus/modbusFrames'
import { useModbusProjectStore } from '../../../src/modbus/modbusProject'
import { useI18nStore } from '../../../src/stores/i18n'
import { useUiStore } from '../../../src/stores/ui'
import { fakeCore } from '../fake-core'
// The empty list asks whether any protocol the registry serves has a device.
import '../../../src/protocols/registry'

const request: ModbusFrameEvent = {
  device_id: 'dev-1', direction: 'recv', unit_id: 1, transaction_id: 12, function: 3, is_exception: false,
  raw: [0, 12, 0, 0, 0, 6, 1, 3, 0, 0, 0, 10], kind: 'decoded', ts_ms: 1,
}

beforeEach(() => {
  localStorage.clear()
  document.body.innerHTML = ''
  setActivePinia(createPinia())
  resetBridgeForTests()
  useI18nStore().setLocale('en')
})
afterEach(() => setTransport(null))

async function withFrames(handlers: Record<string, (a: Record<string, unknown>) => unknown>, frames: ModbusFrameEvent[]) {
  const core = fakeCore(handlers)
  const store = useModbusFramesStore()
  await store.initListeners()
  await initBridge()
  for (const f of frames) core.emit('brask:frame', f)
  store.flush()
  const w = mount(FrameView, { attachTo: document.body })
  await flushPromises()
  return { core, w }
}

describe('Modbus traffic view', () => {
  const station = { id: 'iec-1', name: 'S', port: 2404, commonAddr: 1, points: [] }
  it.each([
    // Start is disabled while no protocol has a device: the list says how to make one.
    ['no device in any protocol', [], [], false, 'No devices yet; click New to create one'],
    ['a stopped Modbus device', ['dev-1'], [], false, 'Start the simulation to capture frames'],
    ['only an IEC 104 station', [], [station], false, 'Start the simulation to capture frames'],
    ['a running Modbus device', ['dev-1'], [], true, 'Waiting for frames…'],
  ])('with no frame, %s', async (_, modbusIds, stations, running, shown) => {
    const project = useModbusProjectStore()
    project.project = { format_version: 2, name: 'p', devices: modbusIds.map((id) => ({ id, name: id, connection: { type: 'tcp', port: 502 }, unit: { mode: 'any' }, registers: 'full' })) }
    project.running = running
    useIecProjectStore().project = { formatVersion: 1, devices: stations } as never
    const { w } = await withFrames({}, [])
    expect(w.find('.ws-empty .title').text()).toBe(shown)
  })

  it('says so when there is nothing to export', async () => {
    const { w } = await withFrames({}, [])
    await w.find('[data-test="frame-export"]').trigger('click')
    expect([useUiStore().toast, useUiStore().toastTone]).toEqual(['No frames to export', 'ok'])
  })

  it('exports only the frames passing the filters and counts them', async () => {
    let written = ''
    const { w } = await withFrames(
      { 'plugin:dialog|save': () => '/tmp/f.csv', write_text_file: ({ content }) => void (written = String(content)) },
      [request, { ...request, direction: 'send', raw: [0, 12, 0, 0, 0, 5, 1, 3, 2, 0, 7] }],
    )
    useUiStore().directionFilter = 'send'
    await flushPromises()
    expect(w.find('[data-test="frame-count"]').text()).toBe('1 / 2')
    await w.find('[data-test="frame-export"]').trigger('click')
    await flushPromises()
    expect(written.split('\n')).toHaveLength(3)
    expect(written).toContain('"SEND"')
    expect(useUiStore().toast).toBe('Exported 1 frame ✓')
  })

  it('shows a failed export with the error tone and the core text', async () => {
    const { w } = await withFrames({ 'plugin:dialog|save': () => '/ro/f.csv', write_text_file: () => Promise.reject('Permission denied (os error 13)') }, [request])
    await w.find('[data-test="frame-export"]').trigger('click')
    await flushPromises()
    expect([useUiStore().toast, useUiStore().toastTone]).toEqual(['Permission denied (os error 13)', 'error'])
  })

  it('gives an undecodable row the BAD badge and no function chip, and shows the detail in the shared panel', async () => {
    const garbage: ModbusFrameEvent = { ...request, transaction_id: 0, unit_id: 0, function: 0, raw: [0xde, 0xad], kind: 'undecodable', error: 'bad crc' }
    const { w } = await withFrames({}, [request, garbage])
    const rows = w.findAll('[data-test="frame-row"]')
    expect(rows.map((r) => r.find('.chip').text())).toEqual(['FC3', ''])
    expect(rows[1].text()).toContain('BAD')
    expect(w.find('aside.detail [data-test="frame-detail"]').exists()).toBe(true)
  })

  // ":01030000000AF2" CR LF, as a master set to ASCII sends it; the same with a lost CR.
  const ascii = [...':01030000000AF2\r\n'].map((c) => c.charCodeAt(0))
  const connections = {
    rtu: { type: 'serial', uri: 'serial:///dev/ttyS1?baud=9600', mode: 'rtu', baud_rate: 9600 },
    ascii: { type: 'serial', uri: 'serial:///dev/ttyS1?baud=9600', mode: 'ascii', baud_rate: 9600 },
    rtuOverTcp: { type: 'rtu_over_tcp', port: 1502, gap_ms: 20 },
  } as const
  it.each<[string, number[], keyof typeof connections, boolean]>([
    ['an ASCII frame on an RTU line', ascii, 'rtu', true],
    ['an ASCII frame on RTU over TCP', ascii, 'rtuOverTcp', true],
    ['an ASCII frame with a bad LRC on an ASCII line', ascii, 'ascii', false],
    ['an ASCII frame without its CR', [...ascii.slice(0, -2), 0x0a], 'rtu', false],
    ['RTU noise', [0x01, 0x03, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x0d, 0x0a], 'rtu', false],
  ])('names a transport mismatch in the detail of an undecodable frame: %s', async (_, raw, kind, named) => {
    useModbusProjectStore().project = {
      format_version: 2, name: 'p',
      devices: [{ id: 'dev-1', name: 'd', connection: connections[kind], unit: { mode: 'fixed', unit_id: 1 }, registers: 'full' }],
    }
    const garbage: ModbusFrameEvent = { ...request, transaction_id: 0, unit_id: 0, function: 0, raw, kind: 'undecodable', error: 'Modbus frame checksum mismatch' }
    const { w } = await withFrames({}, [garbage])
    await w.find('[data-test="frame-row"]').trigger('click')
    await flushPromises()
    const cause = w.find('aside.detail [data-test="frame-cause"]')
    expect(cause.exists()).toBe(named)
    if (named) expect(cause.text()).toContain('does not read ASCII')
  })
})
