import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { nextTick } from 'vue'
import { setTransport } from '../../../src/bridge'
import { resetBridgeForTests } from '../../../src/bridge/events'
import type { ModbusDevice } from '../../../src/lib/modbus'
import DataGrid from '../../../src/modbus/DataGrid.vue'
import DataView from '../../../src/modbus/DataView.vue'
import { useWindowsStore } from '../../../src/modbus/windows'
import { useModbusFramesStore } from '../../../src/modbus/modbusFrames'
import { useModbusProjectStore } from '../../../src/modbus/modbusProject'
import { useUiStore } from '../../../src/stores/ui'
import { useI18nStore } from '../../../src/stores/i18n'
import { fakeCore } from '../fake-core'
import { expectDrawnOnlyWhenShown, inWorkspaceView } from '../hiddenView'

const device = (unit: ModbusDevice['unit'], over: Partial<ModbusDevice> = {}): ModbusDevice => ({
  id: 'dev-1', name: 'A', connection: { type: 'tcp', port: 1502 }, unit, registers: 'full', windows: [], simulations: [], ...over,
})

function setup(d: ModbusDevice, values: (number | boolean)[], config: Parameters<ReturnType<typeof useWindowsStore>['createWindow']>[2] = {}) {
  const core = fakeCore({
    read_device: () => ({ type: typeof values[0] === 'boolean' ? 'bits' : 'registers', values }),
    write_device: () => null,
    snapshot: () => ({ project_name: 'x', configured_devices: 1, active_devices: 1, devices: [{ device_id: 'dev-1', running: true, clients: 2 }] }),
  })
  const project = useModbusProjectStore()
  project.project = { format_version: 2, name: 'x', tick_interval_ms: 100, devices: [d] }
  project.runningDeviceIds = ['dev-1']
  useWindowsStore().createWindow('dev-1', undefined, config)
  return core
}

async function mountView(d: ModbusDevice) {
  const w = mount(DataView, { props: { device: d }, attachTo: document.body })
  await flushPromises()
  return w
}

const reads = (core: ReturnType<typeof fakeCore>) => core.calls.filter(([c]) => c === 'read_device').map(([, a]) => (a.command as { unitId: number }).unitId)

beforeEach(() => {
  localStorage.clear()
  document.body.innerHTML = ''
  setActivePinia(createPinia())
  resetBridgeForTests()
})
afterEach(() => setTransport(null))

describe('Modbus data view', () => {
  it('a batch of frames redraws the traffic counters, not the whole view with its menus', async () => {
    const d = device({ mode: 'any' })
    setup(d, [1, 2])
    const w = await mountView(d)
    // Counts the view's own renders (its children draw themselves).
    const view = w.vm.$ as unknown as { render: (...a: unknown[]) => unknown }
    const render = view.render
    let renders = 0
    view.render = function (this: unknown, ...a: unknown[]) {
      renders++
      return render.apply(this, a)
    }
    const frames = useModbusFramesStore()
    frames.stats.rx = 40
    frames.stats.tx = 39
    await nextTick()
    expect(w.text()).toContain('收 40 · 发 39 · 垃圾 0')
    expect(renders).toBe(0)
  })

  it.each<[string, ModbusDevice['unit'], number | null, number]>([
    ['a shared device with no unit reads unit 1', { mode: 'any' }, null, 1],
    ['a fixed device reads its own unit', { mode: 'fixed', unit_id: 5 }, null, 5],
    ['a window naming a unit reads that one', { mode: 'fixed', unit_id: 5 }, 7, 7],
  ])('%s', async (_, unit, windowUnit, expected) => {
    const d = device(unit)
    const core = setup(d, [1, 2], { unitId: windowUnit, count: 2 })
    await mountView(d)
    expect(reads(core)).toEqual([expected])
  })

  it.each<[string, ModbusDevice['unit'], number]>([
    ['a fixed unit 1 device ignores data of units 2 and 3', { mode: 'fixed', unit_id: 1 }, 0],
    ['a shared device re-reads once on any unit', { mode: 'any' }, 1],
  ])('%s', async (_, unit, more) => {
    const d = device(unit)
    const core = setup(d, [0])
    await mountView(d)
    const before = reads(core).length
    core.emit('brask:data', { device_id: 'dev-1', unit_ids: [2, 3] })
    core.emit('brask:data', { device_id: 'dev-9', unit_ids: [1] })
    await flushPromises()
    expect(reads(core).length - before).toBe(more)
  })

  it('a device without a window shows, greyed, the settings its first window will get, not those of the device seen before', async () => {
    const first = device({ mode: 'fixed', unit_id: 3 })
    const bare = device({ mode: 'fixed', unit_id: 9 }, { id: 'dev-2', name: 'B' })
    setup(first, [0, 0], { count: 4, start: 100, format: 'hex', functionCode: 4 })
    useModbusProjectStore().project!.devices.push(bare)
    const w = await mountView(first)
    await w.setProps({ device: bare })
    await flushPromises()
    const field = (name: string) => w.find(`[data-test="set-${name}"]`).element as HTMLInputElement | HTMLSelectElement
    expect(['function', 'unit', 'start', 'count', 'format'].map((n) => [field(n).value, field(n).disabled])).toEqual([
      ['3', true], ['9', true], ['0', true], ['10', true], ['dec', true],
    ])
    // Its first window takes the fields again.
    await w.find('[data-test="add-window"]').trigger('click')
    await flushPromises()
    expect(['function', 'unit', 'start', 'count', 'format'].map((n) => [field(n).value, field(n).disabled])).toEqual([
      ['3', false], ['9', false], ['0', false], ['10', false], ['dec', false],
    ])
  })

  it.each<[ModbusDevice['unit'], ModbusDevice['unit'], string]>([
    [{ mode: 'any' }, { mode: 'fixed', unit_id: 3 }, '3'],
    [{ mode: 'fixed', unit_id: 3 }, { mode: 'fixed', unit_id: 8 }, '8'],
    [{ mode: 'fixed', unit_id: 3 }, { mode: 'any' }, ''],
  ])('a window naming no unit shows the unit of its device edited from %j to %j', async (before, after, shown) => {
    const d = device(before)
    setup(d, [0], { count: 1 })
    const w = await mountView(d)
    await w.setProps({ device: device(after) })
    await flushPromises()
    expect((w.find('[data-test="set-unit"]').element as HTMLInputElement).value).toBe(shown)
  })

  it('shows values in the window format and the client count', async () => {
    const d = device({ mode: 'any' })
    setup(d, [0x3f80, 0, 0xffff, 0xffff], { count: 4, format: 'float' })
    const w = await mountView(d)
    expect(w.findAll('[data-test="cell-value"]').map((c) => c.text())).toEqual(['1', 'NaN'])
    expect(w.find('[data-test="clients"]').text()).toContain('2')
  })

  it('offers the opposite state for a coil and writes false for a coil that reads 1', async () => {
    const d = device({ mode: 'any' })
    const core = setup(d, [true, false], { functionCode: 1, count: 2 })
    const w = await mountView(d)
    await w.findAll('[data-test="data-cell"]')[0].trigger('dblclick')
    await flushPromises()
    expect(document.querySelector('[data-test="write-dialog"]')!.textContent).toMatch(/1.*0/)
    ;(document.querySelector('[data-test="write-confirm"]') as HTMLButtonElement).click()
    await flushPromises()
    expect(core.calls.find(([c]) => c === 'write_device')![1]).toEqual({ command: { deviceId: 'dev-1', unitId: 1, area: 'coils', address: 0, values: [false] } })
    expect(document.querySelector('[data-test="write-dialog"]')).toBeNull()
  })

  it('keeps the write dialog open on a refused write and shows the core text as an error', async () => {
    const d = device({ mode: 'any' })
    const core = setup(d, [0])
    core.calls.length = 0
    const w = await mountView(d)
    setTransport(null)
    fakeCore({
      read_device: () => ({ type: 'registers', values: [0] }),
      snapshot: () => ({ project_name: 'x', configured_devices: 1, active_devices: 1, devices: [] }),
      write_device: () => Promise.reject('Modbus exception: illegal data address'),
    })
    await w.findAll('[data-test="data-cell"]')[0].trigger('dblclick')
    await flushPromises()
    const input = document.querySelector('[data-test="write-value"]') as HTMLInputElement
    input.value = 'abc'
    input.dispatchEvent(new Event('input'))
    ;(document.querySelector('[data-test="write-confirm"]') as HTMLButtonElement).click()
    await flushPromises()
    expect(useUiStore().toast).toBe('')
    input.value = '-1'
    input.dispatchEvent(new Event('input'))
    ;(document.querySelector('[data-test="write-confirm"]') as HTMLButtonElement).click()
    await flushPromises()
    expect([useUiStore().toast, useUiStore().toastTone]).toEqual(['Modbus exception: illegal data address', 'error'])
    expect(document.querySelector('[data-test="write-dialog"]')).not.toBeNull()
  })

  it.each(['write', 'read'])('a %s refused for a device another page deleted shows the project as the program holds it, and says why instead of the refusal', async (refused) => {
    const d = device({ mode: 'any' })
    setup(d, [0])
    const project = useModbusProjectStore()
    const w = await mountView(d)
    setTransport(null)
    // Another page deleted the device: the program holds a project without it.
    const core = fakeCore({
      get_project: () => JSON.stringify({ format_version: 2, name: 'x', tick_interval_ms: 100, devices: [] }),
      read_device: () => (refused === 'read' ? Promise.reject("unknown device 'dev-1'") : { type: 'registers', values: [0] }),
      snapshot: () => ({ project_name: 'x', configured_devices: 0, active_devices: 0, devices: [] }),
      write_device: () => Promise.reject("unknown device 'dev-1'"),
    })
    useI18nStore().setLocale('en')
    if (refused === 'write') {
      await w.findAll('[data-test="data-cell"]')[0].trigger('dblclick')
      await flushPromises()
      ;(document.querySelector('[data-test="write-confirm"]') as HTMLButtonElement).click()
    } else {
      // Read again as a device started again is.
      project.runningDeviceIds = []
      await flushPromises()
      project.runningDeviceIds = ['dev-1']
    }
    await flushPromises()
    await flushPromises()
    expect([project.project?.devices.length, project.error, useUiStore().toast, core.calls.filter(([c]) => c === 'get_project').length]).toEqual([
      0, '“A” was deleted in another window or browser tab: this page now shows the project as the program holds it.', '', 1,
    ])
  })

  it('closes on a write\'s answer only the dialog that write was made in, and sends the writes in turn', async () => {
    const d = device({ mode: 'any' })
    setup(d, [1, 2], { count: 2 })
    const w = await mountView(d)
    const answers: (() => void)[] = []
    setTransport(null)
    const core = fakeCore({
      read_device: () => ({ type: 'registers', values: [1, 2] }),
      snapshot: () => ({ project_name: 'x', configured_devices: 1, active_devices: 1, devices: [] }),
      write_device: () => new Promise((resolve) => answers.push(() => resolve(null))),
    })
    const dialog = () => document.querySelector('[data-test="write-dialog"]')
    const confirm = () => document.querySelector('[data-test="write-confirm"]') as HTMLButtonElement
    const writes = () => core.calls.filter(([c]) => c === 'write_device').map(([, a]) => (a.command as { address: number }).address)
    const cells = w.findAll('[data-test="data-cell"]')
    await cells[0].trigger('dblclick')
    await flushPromises()
    confirm().click()
    await flushPromises()
    expect(confirm().getAttribute('aria-disabled')).toBe('true')
    // Cancelled while the write waits, then the next register's dialog opened: its Confirm is its own.
    ;(dialog()!.closest('[role="dialog"]')!.querySelector('.btn-ghost') as HTMLButtonElement).click()
    await flushPromises()
    await cells[1].trigger('dblclick')
    await flushPromises()
    expect([dialog()!.textContent, confirm().getAttribute('aria-disabled')]).toEqual([expect.stringContaining('400002'), null])
    confirm().click()
    await flushPromises()
    expect(writes()).toEqual([0])
    answers.shift()!()
    await flushPromises()
    expect(dialog()?.textContent).toContain('400002')
    expect(writes()).toEqual([0, 1])
    answers.shift()!()
    await flushPromises()
    expect(dialog()).toBeNull()
  })

  it('shows each read\'s answer while newer reads wait, but none asked under settings since changed', async () => {
    const d = device({ mode: 'any' })
    setup(d, [0, 0], { count: 2 })
    // A link slower than the device's tick: every answer comes after the next data event's read began.
    const held: ((v: number[]) => void)[] = []
    setTransport(null)
    const core = fakeCore({
      read_device: () => new Promise((resolve) => held.push((values) => resolve({ type: 'registers', values }))),
      snapshot: () => ({ project_name: 'x', configured_devices: 1, active_devices: 1, devices: [{ device_id: 'dev-1', running: true, clients: 0 }] }),
    })
    const w = await mountView(d)
    held.shift()!([0, 0])
    const shown = () => w.findAll('[data-test="cell-value"]').map((c) => c.text())
    const tick = async () => {
      core.emit('brask:data', { device_id: 'dev-1', unit_ids: [1] })
      await flushPromises()
    }
    await tick()
    await tick()
    held[0]([1, 1])
    await tick()
    await flushPromises()
    expect(shown()).toEqual(['1', '1'])
    held[2]([3, 3])
    held[1]([2, 2])
    await flushPromises()
    expect(shown()).toEqual(['3', '3'])
    // The window's count changed while a read waits: that read's answer is not the new window's.
    await tick()
    useWindowsStore().updateConfig('dev-1', useWindowsStore().windowsOf('dev-1')[0].id, { ...useWindowsStore().windowsOf('dev-1')[0].config, count: 3 })
    await flushPromises()
    held[3]([4, 4])
    await flushPromises()
    expect(shown()).toEqual(['3', '3', '—'])
    held[4]([5, 5, 5])
    await flushPromises()
    expect(shown()).toEqual(['5', '5', '5'])
  })

  it('names the note field by the point it is for, the right click on a cell opening it', async () => {
    useI18nStore().setLocale('en')
    const d = device({ mode: 'any' })
    setup(d, [0])
    const w = await mountView(d)
    await w.findAll('[data-test="data-cell"]')[0].trigger('contextmenu')
    await flushPromises()
    expect(document.querySelector('[data-test="note-text"]')?.getAttribute('aria-label')).toBe('Note for 400001')
  })

  it('points out a value the format cannot hold and writes it as before', async () => {
    const d = device({ mode: 'any' })
    const core = setup(d, [0], { count: 1, format: 'uint' })
    const w = await mountView(d)
    await w.findAll('[data-test="data-cell"]')[0].trigger('dblclick')
    await flushPromises()
    const hint = () => document.querySelector('[data-test="write-hint"]')?.textContent?.trim() ?? null
    const input = document.querySelector('[data-test="write-value"]') as HTMLInputElement
    const type = async (text: string) => {
      input.value = text
      input.dispatchEvent(new Event('input'))
      await flushPromises()
    }
    await type('65535')
    expect(hint()).toBeNull()
    await type('70000')
    expect(hint()).toBe('该格式可取 0 至 65535:此值不会按输入写入寄存器')
    ;(document.querySelector('[data-test="write-confirm"]') as HTMLButtonElement).click()
    await flushPromises()
    const writes = core.calls.filter(([c]) => c === 'write_device').map(([, a]) => (a.command as { values: number[] }).values)
    expect(writes).toEqual([[4464]])
  })

  it('says in the write dialog of a register a simulation writes that a written value lasts a tick, the Sim mark where the simulation is set', async () => {
    // A float sine at 1 writes registers 1 and 2; a constant at 4 writes 4 alone.
    const d = device({ mode: 'any' }, { simulations: [
      { area: 'holding_registers', address: 1, format: 'float', sim: { kind: 'sine', period_ms: 1000, amplitude: 1, offset: 0 } },
      { area: 'holding_registers', address: 4, format: 'signed', sim: { kind: 'constant', value: { I16: 1 } } },
      { area: 'input_registers', address: 0, format: 'signed', sim: { kind: 'constant', value: { I16: 1 } } },
    ] })
    setup(d, [0, 0, 0, 0, 0, 0], { count: 6, format: 'dec' })
    const w = await mountView(d)
    const cells = w.findAll('[data-test="data-cell"]')
    expect(cells.map((c) => c.find('.sim').exists())).toEqual([false, true, false, false, true, false])
    const hintOf = async (at: number) => {
      await cells[at].trigger('dblclick')
      await flushPromises()
      const text = document.querySelector('[data-test="write-sim-hint"]')?.textContent?.trim() ?? null
      ;(document.querySelector('[data-test="write-dialog"]')!.closest('[role="dialog"]')!.querySelector('.btn-ghost') as HTMLButtonElement).click()
      await flushPromises()
      return text
    }
    expect(await hintOf(0)).toBeNull()
    expect(await hintOf(2)).toBe('该点由仿真驱动,写入的值只保持到下一周期;要保留写入值,请把它的仿真设为“无”')
    expect(await hintOf(3)).toBeNull()
    expect(await hintOf(4)).toBe('该点由仿真驱动,写入的值只保持到下一周期;要保留写入值,请把它的仿真设为“无”')
    // The simulation dialog of the register after the float names the point whose value covers it.
    const coveredNote = async (at: number) => {
      await cells[at].trigger('click')
      await w.find('[data-test="sim-open"]').trigger('click')
      await flushPromises()
      const text = document.querySelector('[data-test="sim-covered"]')?.textContent?.trim() ?? null
      ;(document.querySelector('[data-test="sim-dialog"]')!.closest('[role="dialog"]')!.querySelector('.btn-ghost') as HTMLButtonElement).click()
      await flushPromises()
      return text
    }
    expect(await coveredNote(2)).toBe('400002 的仿真值也写入本寄存器')
    expect(await coveredNote(1)).toBeNull()
  })

  it.each<[string, number, number, number, number]>([
    ['a count above the limit reads the limit', 0, 5000, 0, 2000],
    ['a window past the last address ends at it', 65530, 10, 65530, 6],
    ['a start past the last address is the last address', 70000, 4, 65535, 1],
    ['a negative start and a zero count', -5, 0, 0, 1],
  ])('%s', async (_, typedStart, typedCount, start, count) => {
    const d = device({ mode: 'any' })
    const core = setup(d, [0])
    const w = await mountView(d)
    await w.find('[data-test="set-start"]').setValue(typedStart)
    await w.find('[data-test="set-count"]').setValue(typedCount)
    await w.find('[data-test="set-count"]').trigger('change')
    await flushPromises()
    expect(core.calls.filter(([c]) => c === 'read_device').at(-1)![1].command).toMatchObject({ address: start, quantity: count })
    expect([(w.find('[data-test="set-start"]').element as HTMLInputElement).value, (w.find('[data-test="set-count"]').element as HTMLInputElement).value]).toEqual([String(start), String(count)])
  }, 30_000)  // a 2,000-cell grid takes seconds to render in jsdom on a loaded machine

  it('keeps settings typed and not yet taken when the project is answered anew, and reads only as the window says', async () => {
    const d = device({ mode: 'any' })
    const core = setup(d, [0], { start: 4, count: 2 })
    const w = await mountView(d)
    const before = core.calls.filter(([c]) => c === 'read_device').length
    // Typed only: the setting is taken on its change event.
    const typed = w.find('[data-test="set-start"]')
    ;(typed.element as HTMLInputElement).value = '40'
    await typed.trigger('input')
    // A store answered: the same device, a new object with a simulation more.
    await w.setProps({ device: { ...d, simulations: [{ area: 'holding_registers', address: 4, sim: { kind: 'constant', value: 1 } }] } })
    await flushPromises()
    expect((w.find('[data-test="set-start"]').element as HTMLInputElement).value).toBe('40')
    const commands = core.calls.filter(([c]) => c === 'read_device').slice(before).map(([, a]) => (a.command as { address: number }).address)
    expect(commands).toEqual([])
  })

  it('numbers the simulated point like the grid: holding register 9999 is 410000', async () => {
    const d = device({ mode: 'any' })
    setup(d, [0], { start: 9999, count: 1 })
    const w = await mountView(d)
    await w.findAll('[data-test="data-cell"]')[0].trigger('click')
    expect(w.find('[data-test="selected-point"]').text()).toContain('410000')
    await w.find('[data-test="sim-open"]').trigger('click')
    await flushPromises()
    expect(document.querySelector('[data-test="sim-point"]')!.textContent).toBe('410000')
  })

  it.each<[string, number | 'refused', string]>([
    ['a count read before a client connected does not hide it', 0, '3'],
    ['a failed count read does not blank a count that came by event', 'refused', '3'],
  ])('%s', async (_, answer, shown) => {
    const d = device({ mode: 'any' })
    setup(d, [0], { count: 1 })
    let answerSnapshot: () => void = () => {}
    const core = fakeCore({
      read_device: () => ({ type: 'registers', values: [0] }),
      snapshot: () => new Promise((resolve, reject) => (answerSnapshot = () =>
        answer === 'refused' ? reject('core busy') : resolve({ project_name: 'x', configured_devices: 1, active_devices: 1, devices: [{ device_id: 'dev-1', running: true, clients: answer }] }))),
    })
    const w = await mountView(d)
    core.emit('brask:clients', { device_id: 'dev-1', clients: 3 })
    await flushPromises()
    answerSnapshot()
    await flushPromises()
    expect(w.find('[data-test="clients"]').text()).toMatch(new RegExp(`\\b${shown}$`))
  })

  /** A running device whose stop and reads answer only when the test lets them. */
  function stoppableCore() {
    let running = true
    const held: { stop?: () => void; read?: (answer: unknown, refused?: string) => void } = {}
    const core = fakeCore({
      read_device: () => new Promise((resolve, reject) => (held.read = (answer, refused) => (refused ? reject(refused) : resolve(answer)))),
      stop_device: () => new Promise<null>((resolve) => (held.stop = () => ((running = false), resolve(null)))),
      snapshot: () => ({ project_name: 'x', configured_devices: 1, active_devices: running ? 1 : 0, devices: [{ device_id: 'dev-1', running, clients: 0 }] }),
    })
    return { core, held }
  }
  const cellTexts = (w: Awaited<ReturnType<typeof mountView>>) => w.findAll('[data-test="data-cell"]').map((c) => c.text())

  it('reads nothing more from a device the page is stopping, though its data events still arrive', async () => {
    const d = device({ mode: 'any' })
    setup(d, [0], { count: 1 })
    const { core, held } = stoppableCore()
    const w = await mountView(d)
    held.read!({ type: 'registers', values: [7] })
    await flushPromises()
    const before = reads(core).length
    const stopped = useModbusProjectStore().stopDevice('dev-1')
    await flushPromises()
    core.emit('brask:data', { device_id: 'dev-1', unit_ids: [1] })
    await flushPromises()
    expect(reads(core).length).toBe(before)
    held.stop!()
    await stopped
    await flushPromises()
    expect(reads(core).length).toBe(before)
    expect(cellTexts(w)).toEqual(['400001—'])
  })

  it.each<[string, string, string[]]>([
    ['a read refused because the device stopped changes nothing until the stop shows', "device 'dev-1' is not running", ['4000017']],
    ['any other refused read clears the grid', 'Modbus exception: Illegal data address', ['400001—']],
  ])('%s', async (_, refusal, shown) => {
    const d = device({ mode: 'any' })
    setup(d, [0], { count: 1 })
    const { core, held } = stoppableCore()
    const w = await mountView(d)
    held.read!({ type: 'registers', values: [7] })
    await flushPromises()
    core.emit('brask:data', { device_id: 'dev-1', unit_ids: [1] })
    await flushPromises()
    held.read!(null, refusal)
    await flushPromises()
    expect(cellTexts(w)).toEqual(shown)
    expect(useUiStore().toast).toBe('')
  })

  it('a hidden view draws none of the answers its data events bring, and shows the latest at once when shown again', async () => {
    const d = device({ mode: 'any' })
    let held = 1
    const core = fakeCore({
      read_device: () => ({ type: 'registers', values: [held] }),
      snapshot: () => ({ project_name: 'x', configured_devices: 1, active_devices: 1, devices: [{ device_id: 'dev-1', running: true, clients: 0 }] }),
    })
    const project = useModbusProjectStore()
    project.project = { format_version: 2, name: 'x', tick_interval_ms: 100, devices: [d] }
    project.runningDeviceIds = ['dev-1']
    useWindowsStore().createWindow('dev-1', undefined, { count: 1 })
    const { w, shown } = await inWorkspaceView(DataView, { device: d })
    const tick = (v: number) => {
      held = v
      core.emit('brask:data', { device_id: 'dev-1', unit_ids: [1] })
    }
    await expectDrawnOnlyWhenShown(w, DataGrid, shown, tick, () => w.get('[data-test="data-cell"]').text(), [
      [true, 2, '4000012', 1],
      [false, 3, '4000012', 0],
      [false, 4, '4000012', 0],
      [true, null, '4000014', 1],
      [true, 5, '4000015', 1],
    ])
  })
})
