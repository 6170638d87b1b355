import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { defineComponent, h } from 'vue'
import { setTransport } from '../../../src/bridge'
import { resetBridgeForTests } from '../../../src/bridge/events'
import OpcuaDataView from '../../../src/opcua/OpcuaDataView.vue'
import OpcuaDeviceDialog from '../../../src/opcua/OpcuaDeviceDialog.vue'
import OpcuaPointRow from '../../../src/opcua/OpcuaPointRow.vue'
import OpcuaFrameView from '../../../src/opcua/OpcuaFrameView.vue'
import { useOpcuaFramesStore } from '../../../src/opcua/opcuaFrames'
import { useOpcuaProjectStore } from '../../../src/opcua/opcuaProject'
import type { OpcuaFrameEvent, OpcuaServer } from '../../../src/opcua/types'
import UaFrameDetail from '../../../src/opcua/UaFrameDetail.vue'
import { useI18nStore } from '../../../src/stores/i18n'
import { useUiStore } from '../../../src/stores/ui'
import { fakeCore } from '../fake-core'
import { expectWindowed } from '../windowed'
import { countDraws, expectDrawnOnlyWhenShown, inWorkspaceView } from '../hiddenView'
// A new server's port avoids those of every protocol the registry serves, its own included.
import '../../../src/protocols/registry'

const server = (over: Partial<OpcuaServer> = {}): OpcuaServer => ({
  id: 'opc-1', name: 'Line', bind: '0.0.0.0', port: 4840, maxSessions: 10, applicationUri: '',
  security: { policy: 'none', mode: 'none', identity: 'anonymous', users: [] },
  points: [
    { name: 'Running', dataType: 'boolean', writable: true, historizing: false, simulation: { kind: 'pulse', onS: 2, offS: 1 } },
    { name: 'Setpoint', dataType: 'int32', initial: 50, writable: true, historizing: false, simulation: { kind: 'constant', value: 50 } },
  ],
  ...over,
})
const rows = (overridden = false) => [
  { name: 'Running', nodeId: 'ns=1;i=2001', dataType: 'boolean', value: { boolean: true }, writable: true, historizing: false, overridden: false },
  { name: 'Setpoint', nodeId: 'ns=1;i=2002', dataType: 'int32', value: { int32: 50 }, writable: true, historizing: false, overridden },
]

function uaCore(running: boolean, extra: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  let project = { formatVersion: 1, devices: [server()] }
  return fakeCore({
    opcua_points: () => rows(),
    opcua_write_point: () => rows(true),
    opcua_reset_override: () => rows(),
    opcua_snapshot: () => ({ projectName: 'x', configuredDevices: 1, activeDevices: running ? 1 : 0, devices: [{ deviceId: 'opc-1', running, port: 4840, clients: 0 }] }),
    get_opcua_project: () => JSON.stringify(project),
    set_opcua_project: ({ json }) => {
      project = JSON.parse(json as string)
      return JSON.stringify(project)
    },
    opcua_start_device: () => null,
    ...extra,
  })
}

/** The store as a page that took the core's project finds it. */
async function storeWith() {
  const store = useOpcuaProjectStore()
  await store.load()
  return store
}

beforeEach(() => {
  localStorage.clear()
  document.body.innerHTML = ''
  setActivePinia(createPinia())
  resetBridgeForTests()
  useI18nStore().setLocale('en')
})
afterEach(() => setTransport(null))

async function mountData(running: boolean, extra = {}) {
  const core = uaCore(running, extra)
  const store = await storeWith()
  const w = mount(OpcuaDataView, { props: { device: store.project!.devices[0] }, attachTo: document.body })
  await flushPromises()
  return { core, store, w }
}

const sent = (core: ReturnType<typeof fakeCore>, command: string) => core.calls.filter(([c]) => c === command).map(([, a]) => a)

describe('OPC UA data view', () => {
  /** The view over a program that answers its first store only once `answer` is called, as a slow or paused one. */
  async function mountFirstStoreHeld() {
    let project = JSON.stringify({ formatVersion: 1, devices: [server()] })
    let answer!: () => void
    const held = new Promise<void>((resolve) => (answer = resolve))
    let first = true
    const mounted = await mountData(false, {
      get_opcua_project: () => project,
      set_opcua_project: ({ json }: Record<string, unknown>) => {
        const stored = () => (project = String(json))
        if (!first) return stored()
        first = false
        return held.then(stored)
      },
    })
    return { ...mounted, answer }
  }

  it('removes both points when the second is pressed before the program answered the first', async () => {
    const { core, w, answer } = await mountFirstStoreHeld()
    const removes = () => w.findAll('[data-test="ua-remove"]')
    await removes()[0].trigger('click')
    await flushPromises()
    await removes()[1].trigger('click')
    answer()
    await flushPromises()
    await flushPromises()
    expect(sent(core, 'set_opcua_project').map((a) => JSON.parse(a.json as string).devices[0].points.length)).toEqual([1, 0])
  })

  it('a new point whose name another save took while this one waited stays open with the reason, not closed as saved', async () => {
    const { core, w, answer } = await mountFirstStoreHeld()
    const addNamed = async (name: string) => {
      await w.get('[data-test="ua-add"]').trigger('click')
      await w.get('[data-test="ua-point-name"]').setValue(name)
      await w.get('[data-test="ua-point-save"]').trigger('click')
    }
    await addNamed('Level')
    await flushPromises()
    await addNamed('Level')
    answer()
    await flushPromises()
    await flushPromises()
    const stores = sent(core, 'set_opcua_project').map((a) => JSON.parse(a.json as string).devices[0].points.map((p: { name: string }) => p.name))
    expect(stores).toEqual([['Running', 'Setpoint', 'Level']])
    expect(w.find('[data-test="ua-editor"]').exists()).toBe(true)
    expect(w.get('[data-test="ua-editor-error"]').text()).toBe('Duplicated point name Level')
    // The editor stays open beside the header's language button: its reason follows the language.
    useI18nStore().setLocale('zh')
    await flushPromises()
    expect(w.get('[data-test="ua-editor-error"]').text()).toBe('点名 Level 重复')
  })

  it('holds an entry\'s Save while its save waits: pressed again it says nothing of its own name taken', async () => {
    const { core, w, answer } = await mountFirstStoreHeld()
    await w.get('[data-test="ua-add"]').trigger('click')
    await w.get('[data-test="ua-point-name"]').setValue('Level')
    await w.get('[data-test="ua-point-save"]').trigger('click')
    await flushPromises()
    expect(w.get('[data-test="ua-point-save"]').attributes('aria-disabled')).toBe('true')
    await w.get('[data-test="ua-point-name"]').trigger('keydown', { key: 'Enter' })
    answer()
    await flushPromises()
    await flushPromises()
    expect(sent(core, 'set_opcua_project')).toHaveLength(1)
    expect([w.find('[data-test="ua-editor"]').exists(), useOpcuaProjectStore().error]).toEqual([false, null])
  })

  it('a point renamed from the keyboard hands the focus to its row drawn anew, not to the page', async () => {
    let project = JSON.stringify({ formatVersion: 1, devices: [server()] })
    uaCore(false, {
      get_opcua_project: () => project,
      set_opcua_project: ({ json }: Record<string, unknown>) => (project = String(json)),
    })
    const store = await storeWith()
    // As the workspace gives it: the server as the store holds it now.
    const w = mount(defineComponent(() => () => h(OpcuaDataView, { device: store.project!.devices[0] })), { attachTo: document.body })
    await flushPromises()
    const cell = w.findAll('[data-test="ua-row"]')[1].find('td')
    ;(cell.element as HTMLElement).focus()
    await cell.trigger('click')
    const name = w.get('[data-test="ua-point-name"]')
    await name.setValue('Level')
    ;(name.element as HTMLElement).focus()
    await name.trigger('keydown', { key: 'Enter' })
    await flushPromises()
    await flushPromises()
    expect([w.find('[data-test="ua-editor"]').exists(), document.activeElement?.textContent]).toEqual([false, 'Level'])
    w.unmount()
  })

  it('filters the points by name or type, in any case; a value typed into a found row reaches its point', async () => {
    const { w, core } = await mountData(true)
    const names = () => w.findAll('[data-test="ua-row"]').map((r) => r.find('td').text())
    const field = w.get('[data-test="ua-filter"] input')
    for (const [query, expected] of [['SET', ['Setpoint']], ['boolean', ['Running']], ['', ['Running', 'Setpoint']]] as const) {
      await field.setValue(query)
      expect(names(), query).toEqual(expected)
    }
    await field.setValue('point')
    const input = w.get('[data-test="ua-value-input"]')
    await input.setValue('7')
    await input.trigger('keydown.enter')
    await flushPromises()
    expect(sent(core, 'opcua_write_point')).toEqual([{ deviceId: 'opc-1', point: 'Setpoint', value: 7 }])
    await field.setValue('nothing')
    expect(w.text()).toContain('Nothing matches the filter')
  })

  it('a server of 10,000 points draws a screenful of rows, those scrolled to with their own live values, and the filter finds any', async () => {
    const many = Array.from({ length: 10_000 }, (_, i) => ({ name: `Tag${i}`, dataType: 'int32', writable: false, historizing: false, simulation: { kind: 'constant', value: i } }))
    const live = many.map((p, i) => ({ name: p.name, nodeId: `ns=1;i=${3000 + i}`, dataType: 'int32', value: { int32: i * 2 }, writable: false, historizing: false, overridden: false }))
    const { w } = await mountData(true, {
      get_opcua_project: () => JSON.stringify({ formatVersion: 1, devices: [server({ points: many })] }),
      opcua_points: () => live,
    })
    const drawn = () => w.findAll('[data-test="ua-row"]').map((r) => [r.find('td').text(), r.find('[data-test="ua-value"]').text()])
    await expectWindowed(w, drawn, {
      rowHeight: 37, first: ['Tag0', '0'], deep: 6000, deepRow: ['Tag6000', '12000'], filter: '[data-test="ua-filter"]', query: 'Tag9999', found: ['Tag9999', '19998'],
    })
  })

  it('a hidden view draws none of the live values, and shows the latest at once when shown again', async () => {
    const core = uaCore(true)
    const store = await storeWith()
    await store.initRuntimeListeners()
    const { w, shown } = await inWorkspaceView(OpcuaDataView, { device: store.project!.devices[0] })
    const tick = (value: number) => core.emit('brask:opcua:data', { deviceId: 'opc-1', name: 'Setpoint', nodeId: 'ns=1;i=2002', value: { int32: value }, tsMs: 0 })
    const setpoint = () => w.findAll('[data-test="ua-value-input"]')[1].attributes('placeholder') ?? ''
    await expectDrawnOnlyWhenShown(w, () => w.findAllComponents(OpcuaPointRow)[1], shown, tick, setpoint, [
      [true, 51, '51', 1],
      // Hidden: drawn once with what it held then, then not again.
      [false, 52, '52', 1],
      [false, 53, '52', 0],
      [true, null, '53', 1],
      [true, 54, '54', 1],
    ])
  })

  it('a tick draws again only the rows whose value text changed, and a value being typed keeps its text and the focus', async () => {
    const core = uaCore(true)
    const store = await storeWith()
    await store.initRuntimeListeners()
    const w = mount(OpcuaDataView, { props: { device: store.project!.devices[0] }, attachTo: document.body })
    await flushPromises()
    const [running, setpoint] = w.findAllComponents(OpcuaPointRow)
    const draws = { view: countDraws(w.vm), Running: countDraws(running.vm), Setpoint: countDraws(setpoint.vm) }
    const input = setpoint.find<HTMLInputElement>('[data-test="ua-value-input"]')
    input.element.focus()
    await input.setValue('7')
    for (const d of Object.values(draws)) d.n = 0
    const value = (name: string, v: unknown) => core.emit('brask:opcua:data', { deviceId: 'opc-1', name, nodeId: '', value: v, tsMs: 0 })
    // One batch: the setpoint moves, the other point sends the value it shows already.
    value('Setpoint', { int32: 51 })
    value('Running', { boolean: true })
    await flushPromises()
    expect(Object.fromEntries(Object.entries(draws).map(([k, d]) => [k, d.n]))).toEqual({ view: 0, Running: 0, Setpoint: 1 })
    expect([input.element.placeholder, input.element.value, document.activeElement === input.element]).toEqual(['51', '7', true])
  })

  it('a stopped server shows the configured initial values muted, no value fields and the start hint, and is not asked for sessions', async () => {
    const { w, store, core } = await mountData(false)
    expect(sent(core, 'opcua_sessions')).toEqual([])
    store.points = {}
    await flushPromises()
    expect(w.find('[data-test="ua-hint"]').text()).toBe('Start the server to write')
    expect(w.findAll('[data-test="ua-value-input"]')).toHaveLength(0)
    expect(w.findAll('[data-test="ua-value"]').map((c) => [c.text(), c.classes('muted')])).toEqual([['—', true], ['50', true]])
  })

  it('sends a value typed with Enter once, by the point type, and shows the pin with its resume button', async () => {
    const { w, core } = await mountData(true)
    const [running, setpoint] = w.findAll('[data-test="ua-value-input"]')
    await running.setValue('On')
    await running.trigger('keydown.enter')
    await running.trigger('blur')
    await setpoint.setValue(' 12.5 ')
    await setpoint.trigger('blur')
    await flushPromises()
    expect(sent(core, 'opcua_write_point')).toEqual([
      { deviceId: 'opc-1', point: 'Running', value: true },
      { deviceId: 'opc-1', point: 'Setpoint', value: 12.5 },
    ])
    await w.find('[data-test="ua-resume"]').trigger('click')
    await flushPromises()
    expect(sent(core, 'opcua_reset_override')).toEqual([{ deviceId: 'opc-1', point: 'Setpoint' }])
    expect(w.find('[data-test="ua-resume"]').exists()).toBe(false)
  })

  it('a server stopped with a pinned point shows its stopped rows: no Resume, the configured value', async () => {
    let stopped = false
    const { w, store } = await mountData(true, {
      opcua_write_point: () => rows(true),
      // A stopped server answers its configured values (none for Running), nothing pinned.
      opcua_points: () => (stopped ? [{ ...rows()[0], value: 'null' }, rows()[1]] : rows()),
    })
    const setpoint = w.findAll('[data-test="ua-value-input"]')[1]
    await setpoint.setValue('77')
    await setpoint.trigger('keydown.enter')
    await flushPromises()
    expect(w.find('[data-test="ua-resume"]').exists()).toBe(true)
    stopped = true
    store.runningDeviceIds = []
    await flushPromises()
    expect(w.find('[data-test="ua-resume"]').exists()).toBe(false)
    expect(w.findAll('[data-test="ua-value"]').map((c) => c.text())).toEqual(['', '50'])
  })

  it('raises an event with the trimmed message; a refusal keeps the text', async () => {
    let refuse = false
    const { w, core } = await mountData(true, {
      opcua_raise_event: () => {
        if (refuse) throw "device 'opc-1' is not running"
        return '00112233445566778899aabbccddeeff'
      },
    })
    const ui = useUiStore()
    const field = w.find('[data-test="ua-event-text"]')
    await field.setValue('  ')
    await field.trigger('keydown.enter')
    await field.setValue(' Overheat ')
    await field.trigger('keydown.enter')
    await flushPromises()
    expect(sent(core, 'opcua_raise_event')).toEqual([{ deviceId: 'opc-1', message: 'Overheat', severity: 5 }])
    expect(ui.toast).toBe('Event raised ✓')
    expect((field.element as HTMLInputElement).value).toBe('')
    refuse = true
    await field.setValue('again')
    await w.find('[data-test="ua-raise"]').trigger('click')
    await flushPromises()
    expect([ui.toast, ui.toastTone]).toEqual(["device 'opc-1' is not running", 'error'])
    expect((field.element as HTMLInputElement).value).toBe('again')
  })

  it('lists the sessions, an absent principal as anonymous', async () => {
    const { w, store } = await mountData(true)
    expect(w.find('[data-test="ua-sessions"]').text()).toBe('0 sessions')
    store.sessions = { 'opc-1': [{ id: 's1', channelId: 1, state: 'activated', applicationUri: 'urn:client', securityMode: 'SignAndEncrypt', principal: null }] }
    await w.find('[data-test="ua-sessions"]').trigger('click')
    expect(w.find('[data-test="ua-session-list"]').text()).toContain('anonymous')
    expect(w.find('[data-test="ua-sessions"]').text()).toBe('1 session')
    // A screen reader hears that the button opened the list, and closed it again.
    expect(w.find('[data-test="ua-sessions"]').attributes('aria-expanded')).toBe('true')
    await w.find('[data-test="ua-sessions"]').trigger('click')
    expect(w.find('[data-test="ua-sessions"]').attributes('aria-expanded')).toBe('false')
  })

  it('the open session list closes when its last session goes, and a later client does not open it', async () => {
    const { w, store } = await mountData(true)
    const one = (id: string) => ({ 'opc-1': [{ id, channelId: 1, state: 'Activated', applicationUri: 'urn:client', securityMode: 'None', principal: null }] })
    store.sessions = one('s1')
    await w.find('[data-test="ua-sessions"]').trigger('click')
    expect(w.find('[data-test="ua-session-list"]').exists()).toBe(true)
    store.sessions = { 'opc-1': [] }
    await flushPromises()
    store.sessions = one('s2')
    await flushPromises()
    expect(w.find('[data-test="ua-session-list"]').exists()).toBe(false)
    // One press opens it again, not two.
    await w.find('[data-test="ua-sessions"]').trigger('click')
    expect(w.find('[data-test="ua-session-list"]').exists()).toBe(true)
  })

  it.each(['Cancel', 'Escape'])('the point editor closed with %s gives the focus back to the cell that opened it', async (closer) => {
    const { w } = await mountData(false)
    const cell = () => w.findAll<HTMLElement>('[data-test="ua-row"]')[1].element.querySelector('td')!
    // A click focuses what it lands on before it acts, as the browser does.
    cell().focus()
    cell().click()
    await flushPromises()
    const cancel = w.get('[data-test="ua-editor"]').findAll('button').find((b) => b.text() === 'Cancel')!
    const name = w.get<HTMLInputElement>('[data-test="ua-point-name"]').element
    name.focus()
    if (closer === 'Escape') name.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))
    else {
      ;(cancel.element as HTMLElement).focus()
      await cancel.trigger('click')
    }
    await flushPromises()
    expect(w.find('[data-test="ua-editor"]').exists()).toBe(false)
    expect(document.activeElement).toBe(cell())
  })

  it('removing points from the keyboard keeps the focus in the table, then on Add once the last is gone', async () => {
    const { w, store } = await mountData(true)
    const focused = () => document.activeElement as HTMLElement
    const removes = () => w.findAll('[data-test="ua-remove"]')
    for (const left of [1, 0]) {
      const button = removes()[removes().length - 1]
      ;(button.element as HTMLElement).focus()
      await button.trigger('click')
      await flushPromises()
      // The workspace hands the view the server as stored.
      await w.setProps({ device: store.project!.devices[0] })
      await flushPromises()
      expect(removes()).toHaveLength(left)
      expect(focused().dataset.test, `${left} left`).toBe(left > 0 ? 'ua-remove' : 'ua-add')
    }
  })

  it('reaches a row\'s buttons with the arrows, past a row without Resume', async () => {
    const { w, store } = await mountData(true)
    store.points = { 'opc-1': rows(true) }
    await flushPromises()
    const press = async (key: string) => {
      ;(document.activeElement as HTMLElement).dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }))
      await flushPromises()
    }
    const table = w.get('table').element
    expect(table.querySelectorAll('[tabindex="0"]')).toHaveLength(1)
    ;(table.querySelector('[tabindex="0"]') as HTMLElement).focus()
    const row = (i: number) => w.findAll('[data-test="ua-row"]')[i].element
    const focused = () => document.activeElement as HTMLElement
    await press('End')
    expect([row(0).contains(focused()), focused().dataset.test]).toEqual([true, 'ua-remove'])
    // The first row has no Resume: left of its remove button is its last cell.
    await press('ArrowLeft')
    expect([row(0).contains(focused()), (focused() as HTMLTableCellElement).cellIndex]).toEqual([true, 6])
    await press('ArrowDown')
    await press('ArrowRight')
    expect([row(1).contains(focused()), focused().dataset.test]).toEqual([true, 'ua-resume'])
    await press('ArrowRight')
    expect(focused().dataset.test).toBe('ua-remove')
    // The value field keeps its own left and right; up and down leave it.
    await press('Home')
    await press('ArrowRight')
    await press('ArrowRight')
    await press('ArrowRight')
    expect([row(1).contains(focused()), focused().dataset.test]).toEqual([true, 'ua-value-input'])
    ;(focused() as HTMLInputElement).value = '12'
    ;(focused() as HTMLInputElement).setSelectionRange(1, 1)
    await press('ArrowLeft')
    expect(focused().dataset.test).toBe('ua-value-input')
    await press('ArrowUp')
    expect([row(0).contains(focused()), focused().dataset.test]).toEqual([true, 'ua-value-input'])
  })

  it('keeps a refused save\'s reason in the editor, beside the fields, until it closes', async () => {
    const reason = "invalid project: device 'opc-1' point 'Running': sine: period_s must be > 0"
    const { w, store } = await mountData(false, { set_opcua_project: () => { throw reason } })
    const line = () => (w.find('[data-test="ua-editor-error"]').exists() ? w.get('[data-test="ua-editor-error"]').text() : null)
    await w.findAll('[data-test="ua-row"]')[0].find('td').trigger('click')
    await w.find('[data-test="ua-point-save"]').trigger('click')
    await flushPromises()
    expect(store.error).toBe(reason)
    expect(line()).toBe(reason)
    await w.find('[data-test="ua-point-name"]').setValue('Setpoint')
    await w.find('[data-test="ua-point-save"]').trigger('click')
    expect(line()).toBe('Duplicated point name Setpoint')
    await w.find('[data-test="ua-editor"] .btn-ghost').trigger('click')
    await w.findAll('[data-test="ua-row"]')[0].find('td').trigger('click')
    expect(line()).toBeNull()
  })

  it('shows an int64 initial beyond 2^53 as its digits, and an edit of another field keeps them', async () => {
    const big = server({ points: [{ name: 'Count', dataType: 'int64', initial: 'WIDE' as never, writable: false, historizing: false, simulation: { kind: 'constant', value: 1 } }] })
    let project = JSON.stringify({ formatVersion: 1, devices: [big] }).replace('"WIDE"', '9223372036854775807')
    const { w, core } = await mountData(false, {
      get_opcua_project: () => project,
      set_opcua_project: ({ json }: Record<string, unknown>) => (project = json as string),
      opcua_points: () => [],
    })
    expect(w.get('[data-test="ua-value"]').text()).toBe('9223372036854775807')
    await w.get('[data-test="ua-row"] td').trigger('click')
    expect((w.get('[data-test="ua-point-initial"]').element as HTMLInputElement).value).toBe('9223372036854775807')
    await w.get('[data-test="ua-point-writable"]').setValue(true)
    await w.get('[data-test="ua-point-save"]').trigger('click')
    await flushPromises()
    expect(String(sent(core, 'set_opcua_project')[0].json)).toContain('"initial":9223372036854775807,"writable":true')
  })

  it('refuses a rename onto another point, stores an added point and removes one', async () => {
    const { w, core, store } = await mountData(false)
    await w.findAll('[data-test="ua-row"]')[0].find('td').trigger('click')
    await w.find('[data-test="ua-point-name"]').setValue('Setpoint')
    await w.find('[data-test="ua-point-save"]').trigger('click')
    expect(store.error).toBe('Duplicated point name Setpoint')
    expect(sent(core, 'set_opcua_project')).toHaveLength(0)

    await w.find('[data-test="ua-add"]').trigger('click')
    expect((w.find('[data-test="ua-point-name"]').element as HTMLInputElement).value).toBe('Temperature')
    await w.find('[data-test="ua-point-save"]').trigger('click')
    await flushPromises()
    const stored = JSON.parse(sent(core, 'set_opcua_project')[0].json as string)
    expect(stored.devices[0].points.map((p: { name: string }) => p.name)).toEqual(['Running', 'Setpoint', 'Temperature'])
    expect(w.find('[data-test="ua-editor"]').exists()).toBe(false)
  })
})

const chunk = (over: Partial<OpcuaFrameEvent> = {}): OpcuaFrameEvent => ({
  deviceId: 'opc-1', direction: 'recv', raw: [0x48, 0x45, 0x4c], tsMs: Date.UTC(2026, 0, 1, 0, 0, 0, 7),
  summary: { msgType: 'HEL', chunkType: 'F', messageSize: 3, plain: true }, ...over,
})

describe('OPC UA traffic view', () => {
  it('selecting a chunk opens its detail; filtered out, the detail is empty though still selected', async () => {
    const core = fakeCore({})
    const frames = useOpcuaFramesStore()
    await frames.initListeners()
    const ui = useUiStore()
    if (ui.detailPanelOpen) ui.toggleDetailPanel()
    core.emit('brask:opcua:frame', chunk())
    core.emit('brask:opcua:frame', chunk({ direction: 'send', summary: { msgType: 'ACK', chunkType: 'F', messageSize: 3, plain: true } }))
    core.emit('brask:opcua:call', { deviceId: 'opc-1', service: 'ReadRequest', channelId: 1, requestHandle: 2, status: 0, statusGood: true })
    frames.flush()
    const w = mount(OpcuaFrameView, { attachTo: document.body })
    await flushPromises()
    await w.findAll('[data-test="ua-chunk-row"]')[0].trigger('click')
    expect(ui.detailPanelOpen).toBe(true)
    expect(w.find('[data-test="ua-frame-detail"]').text()).toContain('UATCP Chunk Header')
    await w.find('[data-test="ua-dir-send"]').trigger('click')
    expect(ui.listFilter('opcua-wire').selectedId).toBe(1)
    expect(w.find('[data-test="ua-frame-detail"]').text()).toBe('Select a chunk to inspect')
    await w.find('[data-test="ua-clear"]').trigger('click')
    expect([frames.wire.length, frames.frames.length, frames.stats.total]).toEqual([0, 0, 0])
  })

  it('shows the calls with their counters and status colours', async () => {
    const core = fakeCore({})
    const frames = useOpcuaFramesStore()
    await frames.initListeners()
    core.emit('brask:opcua:call', { deviceId: 'opc-1', service: 'WriteRequest', channelId: 4, requestHandle: 9, status: 0x803b0000, statusGood: false })
    frames.flush()
    const w = mount(OpcuaFrameView, { attachTo: document.body })
    await w.find('[data-test="ua-tab-calls"]').trigger('click')
    expect(w.find('[data-test="ua-call-count"]').text()).toBe('1/1 · calls 1 · errors 1')
    expect(w.find('[data-test="ua-call-row"]').text()).toContain('ch 4')
    expect(w.find('.status').text()).toBe('0x803b0000')
    expect(w.find('.status').classes()).toContain('t-error')
  })

  it.each<[string, Partial<OpcuaFrameEvent>, string[], string[]]>([
    ['an encrypted chunk without a service', { summary: { msgType: 'MSG', chunkType: 'F', messageSize: 3, plain: false } }, ['cipher (real bytes)'], ['Transport Negotiation']],
    ['an acknowledge without an endpoint', { summary: { msgType: 'ACK', chunkType: 'F', messageSize: 28, plain: true, negotiation: { protocolVersion: 0, receiveBuffer: 8192, sendBuffer: 8192, maxMessage: 0, maxChunkCount: 0 } } },
      ['Transport Negotiation', '8192', '28 B'], ['Endpoint URL']],
    ['an error chunk', { summary: { msgType: 'ERR', chunkType: 'F', messageSize: 30, plain: true, error: { code: 0x80820000, reason: 'too big' } } }, ['0x80820000', 'too big'], []],
    ['a chunk with its own error', { error: 'link reset' }, ['Illegal frame', 'link reset'], []],
  ])('details %s', (_, over, shown, absent) => {
    const w = mount(UaFrameDetail, { props: { frame: { ...chunk(over), id: 1 } } })
    for (const text of shown) expect(w.text()).toContain(text)
    for (const text of absent) expect(w.text()).not.toContain(text)
  })
})

function clickText(text: string): void {
  const button = [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === text)
  if (!button) throw new Error(`no button ${text}`)
  button.click()
}

describe('OPC UA server dialog', () => {
  const pki = { generated: true, serverSha1: 'AABBCCDDEEFF0011', clientSha1: '0011223344556677', createdAtUnixS: 1, generation: 2 }

  it('a new server gets the free port and offers no generation', async () => {
    uaCore(false)
    const store = await storeWith()
    store.project!.devices[0].port = 4840
    const w = mount(OpcuaDeviceDialog, { props: { show: true, editing: null }, attachTo: document.body })
    await flushPromises()
    expect((document.querySelector('[data-test="ua-port"]') as HTMLInputElement).value).toBe('4841')
    clickText('Advanced')
    await flushPromises()
    clickText('② Username/password')
    await flushPromises()
    expect(document.querySelector('[data-test="ua-pairing"]')?.textContent).toContain("generated automatically on the device's first start")
    expect(document.querySelector('[data-test="ua-pki-generate"]')).toBeNull()
    expect(document.querySelector('[data-test="ua-export-serverCert"]')).toBeNull()
    w.unmount()
  })

  it('exports the client key through the save dialog and writes its bytes', async () => {
    const core = uaCore(false, {
      opcua_pki_info: () => pki,
      opcua_pki_read: () => [1, 2, 3],
      write_binary_file: () => null,
      'plugin:dialog|save': ({ options }) => `/tmp/${(options as { defaultPath: string }).defaultPath}`,
    })
    const store = await storeWith()
    const editing = { ...store.project!.devices[0], security: { policy: 'basic256Sha256', mode: 'sign', identity: 'certificate', users: [] } }
    const w = mount(OpcuaDeviceDialog, { props: { show: true, editing }, attachTo: document.body })
    await flushPromises()
    clickText('Advanced')
    await flushPromises()
    expect(document.querySelector('[data-test="ua-fingerprints"]')?.textContent).toBe('S:AABBCCDD · C:00112233')
    ;(document.querySelector('[data-test="ua-export-clientKey"]') as HTMLElement).click()
    await flushPromises()
    expect(sent(core, 'opcua_pki_read')).toEqual([{ deviceId: 'opc-1', which: 'clientKey' }])
    expect(sent(core, 'write_binary_file')).toEqual([{ path: '/tmp/opc-1_client_key.der', bytes: [1, 2, 3] }])
    expect(useUiStore().toast).toBe('Exported to /tmp/opc-1_client_key.der')
    w.unmount()
  })

  // The reader's position: the 1-based byte column of the last port's value in the one-line text.
  const atLastPort = (json: string) => {
    const at = json.lastIndexOf('"port":') + '"port":'.length
    return new TextEncoder().encode(json.slice(0, at)).length + String(parseInt(json.slice(at))).length
  }
  it.each([
    ["invalid project: device 'opc-2': port 4840 used twice", "invalid project: device 'opc-2': port 4840 used twice"],
    // A port past 65535 is refused by the core's reader, at a column of the text the user never saw.
    [(json: string) => `project json: invalid value: integer \`70000\`, expected u16 at line 1 column ${atLastPort(json)}`,
      'project json: invalid value: integer `70000`, expected u16 at devices[1].port (device "opc-2")\nThe value 70000 is outside 0–65535: correct the field that holds it (a port is 1–65535).'],
  ])('a refused server keeps the dialog open with the core text in its error line: %s', async (refusal, shown) => {
    uaCore(false, { set_opcua_project: ({ json }) => { throw typeof refusal === 'string' ? refusal : refusal(json as string) } })
    await storeWith()
    const w = mount(OpcuaDeviceDialog, { props: { show: true, editing: null }, attachTo: document.body })
    await flushPromises()
    ;(document.querySelector('[data-test="ua-submit"]') as HTMLElement).click()
    await flushPromises()
    expect(document.querySelector('[data-test="ua-error"]')?.textContent).toBe(shown)
    expect(w.emitted('update:show')).toBeUndefined()
    w.unmount()
  })
})
