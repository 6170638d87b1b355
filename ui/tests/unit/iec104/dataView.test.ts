import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { stringifyExact } from '../../../src/lib/exactJson'
import { setTransport } from '../../../src/bridge'
import { resetBridgeForTests } from '../../../src/bridge/events'
import IecDataView from '../../../src/iec104/IecDataView.vue'
import { useIecProjectStore } from '../../../src/iec104/iecProject'
import type { IecStation } from '../../../src/iec104/points'
import { useUiStore } from '../../../src/stores/ui'
import PointTable from '../../../src/components/widgets/PointTable.vue'
import { fakeCore } from '../fake-core'
import { countDraws, expectDrawnOnlyWhenShown, inWorkspaceView } from '../hiddenView'

const station = (id: string, points: IecStation['points']): IecStation => ({ id, name: id, port: 2404, commonAddr: 1, points })
const a = station('a', [
  { ioa: 1, kind: 'double', value: 2, writable: true },
  { ioa: 16, kind: 'float', value: 60, writable: false, simulation: { kind: 'sine', periodMs: 8000, amplitude: 25, offset: 60 } },
])
const b = station('b', [{ ioa: 7, kind: 'single', value: 1, writable: false }])

function setup(rows: unknown[] = [], extra: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  const core = fakeCore({ iec_points: () => rows, iec_set_value: () => rows, ...extra })
  const store = useIecProjectStore()
  store.project = { formatVersion: 1, devices: [a, b] }
  return { core, store }
}

async function mountView(device: IecStation) {
  const w = mount(IecDataView, { props: { device }, attachTo: document.body })
  await flushPromises()
  return w
}

const cells = (w: Awaited<ReturnType<typeof mountView>>, row: number) =>
  w.findAll('tbody tr')[row].findAll('td').slice(1).map((td) => td.text())

beforeEach(() => {
  localStorage.clear()
  localStorage.setItem('brask-one-locale', 'en')
  document.body.innerHTML = ''
  setActivePinia(createPinia())
  resetBridgeForTests()
})
afterEach(() => setTransport(null))

describe('IEC 104 data view', () => {
  it('shows live rows beside configured points: type id, value text and quality', async () => {
    setup([{ ioa: 1, kind: 'double', ti: 31, value: 1, writable: true, simulate: false, quality: 0x80 }])
    const w = await mountView(a)
    expect(cells(w, 0).slice(0, 5)).toEqual(['1', 'Double point', '31', '1', '0x80'])
    expect(w.findAll('tbody tr')[0].findAll('td')[5].find('span').attributes('style')).toContain('--c-warn')
    // No live row: the kind's type id and the configured value, no quality.
    expect(cells(w, 1).slice(0, 6)).toEqual(['16', 'Float', '13', '60', '—', 'Sine'])
  })

  it.each([
    ['a float set-point on a single point', 'single', 13, 0.25, '0.25', 'Float', '0.25', 'IEEE 754 f32', 'Single point'],
    ['a float set-point with a time tag', 'single', 36, 23.450000762939453, '23.45', 'Float', '23.45', 'IEEE 754 f32', 'Single point'],
    ['a bitstring command on a float point', 'float', 7, 0xa5, '0xA5', 'Bitstring', '165', '0…4294967295', 'Float'],
    ['a single command on a float point', 'float', 1, 1, '1', 'Single point', '1', '0 or 1', 'Float'],
    ['a type id the page does not know', 'float', 21, 0.5, '0.5', 'Float', '0.5', 'IEEE 754 f32', null],
    ['a point as configured', 'float', 13, 0.5, '0.5', 'Float', '0.5', 'IEEE 754 f32', null],
  ])('shows a live value and its kind as the kind its type id names: %s', async (_, kind, ti, value, shown, held, typed, range, configured) => {
    const c = station('c', [{ ioa: 5, kind: kind as IecStation['points'][number]['kind'], value: 0, writable: true }])
    fakeCore({ iec_points: () => [{ ioa: 5, kind, ti, value, writable: true, simulate: false, quality: 0 }], iec_snapshot: () => ({ devices: [{ deviceId: 'c', running: true }] }) })
    const store = useIecProjectStore()
    store.project = { formatVersion: 1, devices: [c] }
    const w = await mountView(c)
    expect(cells(w, 0).slice(1, 4)).toEqual([held, String(ti), shown])
    // The configured kind, which a restart brings back, is in the tooltip of a kind the station changed.
    const kindCell = w.findAll('tbody tr')[0].findAll('td')[2].find('span')
    if (configured) expect(kindCell.attributes('title')).toContain(`as ${held} since a master's command; it is configured as ${configured}`)
    else expect(kindCell.attributes('title')).toBeUndefined()
    // The value set on the station is typed and checked as the kind it holds.
    await w.findAll('tbody tr')[0].trigger('click')
    const input = w.find('[data-test="iec-live-value"]')
    expect((input.element as HTMLInputElement).value).toBe(typed)
    expect(input.attributes('title')).toBe(range)
  })

  it('redraws a live value in its own row and builds no other row again', async () => {
    const { core, store } = setup([
      { ioa: 1, kind: 'double', ti: 3, value: 1, writable: true, simulate: false, quality: 0 },
      { ioa: 16, kind: 'float', ti: 13, value: 60, writable: false, simulate: true, quality: 0 },
    ])
    await store.initRuntimeListeners()
    const w = await mountView(a)
    const rowsNow = () => (w.vm as unknown as { rows: { cells: unknown }[] }).rows
    const before = rowsNow().map((r) => r.cells)
    core.emit('brask:iec:data', { deviceId: 'a', ioa: 16, ti: 13, value: 61.5, quality: 0x80, cot: 3 })
    await flushPromises()
    expect(cells(w, 1).slice(0, 5)).toEqual(['16', 'Float', '13', '61.5', '0x80'])
    const after = rowsNow().map((r) => r.cells)
    expect(after[0]).toBe(before[0])
    expect(after[1]).not.toBe(before[1])
    // The row a value was set on shows it too, with the one beside it unchanged.
    core.emit('brask:iec:data', { deviceId: 'a', ioa: 1, ti: 31, value: 2, quality: 0, cot: 3 })
    await flushPromises()
    expect(cells(w, 0).slice(0, 4)).toEqual(['1', 'Double point', '31', '2'])
    expect(cells(w, 1)[3]).toBe('61.5')
  })

  it('a tick whose values keep their texts draws nothing; one that changes a text draws its row alone', async () => {
    const { core, store } = setup([
      { ioa: 1, kind: 'double', ti: 3, value: 1, writable: true, simulate: false, quality: 0 },
      { ioa: 16, kind: 'float', ti: 13, value: 60, writable: false, simulate: true, quality: 0 },
    ])
    await store.initRuntimeListeners()
    const w = await mountView(a)
    const draws = countDraws(w.findComponent(PointTable).vm)
    const rowsNow = () => (w.vm as unknown as { rows: { cells: unknown }[] }).rows.map((r) => r.cells)
    const tick = (doubleValue: number, floatValue: number) => {
      core.emit('brask:iec:data', { deviceId: 'a', ioa: 1, ti: 3, value: doubleValue, quality: 0, cot: 3 })
      core.emit('brask:iec:data', { deviceId: 'a', ioa: 16, ti: 13, value: floatValue, quality: 0, cot: 3 })
    }
    const cases: [double: number, float: number, shown: string[], draws: number, rowsDrawn: boolean[]][] = [
      // The float moves below the three decimals shown: nothing to draw.
      [1, 60.0001, ['1', '60'], 0, [false, false]],
      [1, 61.25, ['1', '61.25'], 1, [false, true]],
      [2, 61.25, ['2', '61.25'], 1, [true, false]],
    ]
    for (const [double, float, shown, expected, rowsDrawn] of cases) {
      const before = rowsNow()
      draws.n = 0
      tick(double, float)
      await flushPromises()
      const after = rowsNow()
      expect([[cells(w, 0)[3], cells(w, 1)[3]], draws.n, after.map((c, i) => c !== before[i])]).toEqual([shown, expected, rowsDrawn])
    }
  })

  it('a hidden table draws none of the live values, and shows the latest at once when shown again', async () => {
    const { core, store } = setup([{ ioa: 16, kind: 'float', ti: 13, value: 60, writable: false, simulate: true, quality: 0 }])
    await store.initRuntimeListeners()
    const { w, shown } = await inWorkspaceView(IecDataView, { device: a })
    const tick = (value: number) => core.emit('brask:iec:data', { deviceId: 'a', ioa: 16, ti: 13, value, quality: 0, cot: 3 })
    await expectDrawnOnlyWhenShown(w, PointTable, shown, tick, () => w.findAll('tbody tr')[1].findAll('td')[4].text(), [
      [true, 61, '61', 1],
      // Hidden: drawn once with what it held then, then not again. A value that comes in the step
      // that hides the table is told after it.
      [false, 62, '61', 1],
      [false, 63, '61', 0],
      [true, null, '63', 1],
      [true, 64, '64', 1],
    ])
  })

  it('adds points in order, limits the address and refuses one that exists', async () => {
    setup()
    const w = await mountView(a)
    await w.find('[data-test="iec-add-toggle"]').trigger('click')
    await w.find('[data-test="iec-add-ioa"]').setValue('20000000')
    await w.find('[data-test="iec-add"]').trigger('click')
    expect(w.findAll('tbody tr').map((r) => r.findAll('td')[1].text())).toEqual(['1', '16', '16777215'])
    // Nothing above the last address: the lowest free one is proposed, never one out of range.
    expect((w.find('[data-test="iec-add-ioa"]').element as HTMLInputElement).value).toBe('2')
    await w.find('[data-test="iec-add-ioa"]').setValue('16')
    await w.find('[data-test="iec-add"]').trigger('click')
    expect(useUiStore().toast).toBe('IOA 16 already exists')
    expect(w.findAll('tbody tr')).toHaveLength(3)
    expect(w.find('[data-test="iec-unsaved"]').exists()).toBe(true)
  })

  it('saved from the keyboard, hands the focus on from the button that nothing is left to save to', async () => {
    let held = JSON.stringify({ formatVersion: 1, devices: [a, b] })
    const { store } = setup([], { get_iec_project: () => held, set_iec_project: ({ json }) => (held = String(json)) })
    await store.load()
    const w = await mountView(a)
    await w.find('[data-test="iec-add-toggle"]').trigger('click')
    await w.find('[data-test="iec-add"]').trigger('click')
    const save = w.get<HTMLButtonElement>('[data-test="iec-save"]')
    save.element.focus()
    await save.trigger('click')
    await flushPromises()
    await flushPromises()
    expect([useUiStore().toast, save.element.disabled]).toEqual(['Points saved', true])
    expect((document.activeElement as HTMLElement).dataset.test).toBe('iec-add-toggle')
  })

  it('holds Save while a save waits, and keeps a change made meanwhile unsaved until saved next', async () => {
    let held = JSON.stringify({ formatVersion: 1, devices: [a, b] })
    let answer: (() => void) | null = null
    const { core, store } = setup([], {
      get_iec_project: () => held,
      // The program answers the first store late, as a paused or swamped one does.
      set_iec_project: ({ json }) => {
        const stored = () => (held = String(json))
        if (core.calls.filter(([c]) => c === 'set_iec_project').length > 1) return stored()
        return new Promise((resolve) => (answer = () => resolve(stored())))
      },
    })
    await store.load()
    const w = await mountView(a)
    const removeRow = (ioa: string) => w.findAll('tbody tr').find((r) => r.findAll('td')[1].text() === ioa)!.find('button').trigger('click')
    const storedIoas = () => (JSON.parse(held).devices[0].points as IecStation['points']).map((p) => p.ioa)
    await removeRow('16')
    await w.find('[data-test="iec-save"]').trigger('click')
    await flushPromises()
    await removeRow('1')
    // Pressed again while the program has not answered: held, not a second store queued behind the first.
    await w.find('[data-test="iec-save"]').trigger('click')
    answer!()
    await flushPromises()
    await flushPromises()
    expect(core.calls.filter(([c]) => c === 'set_iec_project')).toHaveLength(1)
    expect(storedIoas()).toEqual([1])
    expect(w.findAll('tbody tr')).toHaveLength(0)
    expect(w.find('[data-test="iec-unsaved"]').exists()).toBe(true)
    await w.find('[data-test="iec-save"]').trigger('click')
    await flushPromises()
    await flushPromises()
    expect(storedIoas()).toEqual([])
    expect(w.find('[data-test="iec-unsaved"]').exists()).toBe(false)
  })

  it('takes no second press of Start while the station\'s start waits, and shows the button busy', async () => {
    let release = () => {}
    let runs = false
    const { core } = setup([], {
      iec_start_device: () => new Promise((resolve) => (release = () => ((runs = true), resolve(null)))),
      iec_snapshot: () => ({ devices: [{ deviceId: 'a', running: runs }] }),
    })
    const w = await mountView(a)
    const run = () => w.get('[data-test="iec-run"]')
    await run().trigger('click')
    await run().trigger('click')
    await flushPromises()
    expect(core.calls.filter(([name]) => name === 'iec_start_device')).toHaveLength(1)
    expect([run().attributes('aria-disabled'), run().attributes('disabled')]).toEqual(['true', undefined])
    release()
    await flushPromises()
    expect([run().text(), run().attributes('aria-disabled')]).toEqual(['Stop', undefined])
  })

  it('takes no second Set of a live value while the first waits, and shows Set busy', async () => {
    let answer = () => {}
    const { core, store } = setup([], { iec_set_value: () => new Promise((resolve) => (answer = () => resolve([]))) })
    store.runningDeviceIds = ['a']
    const w = await mountView(a)
    await w.findAll('tbody tr')[0].trigger('click')
    await w.get('[data-test="iec-live-value"]').setValue('1')
    await w.get('[data-test="iec-live-value"]').trigger('keydown', { key: 'Enter' })
    await w.get('[data-test="iec-live-set"]').trigger('click')
    await flushPromises()
    expect(core.calls.filter(([name]) => name === 'iec_set_value')).toHaveLength(1)
    expect(w.get('[data-test="iec-live-set"]').attributes('aria-disabled')).toBe('true')
    answer()
    await flushPromises()
    expect(w.get('[data-test="iec-live-set"]').attributes('aria-disabled')).toBeUndefined()
  })

  it('takes the focus into the edit bar above the table when a row is pressed from the keyboard, and gives the row it back on Escape', async () => {
    setup()
    const w = await mountView(a)
    const cell = w.findAll('[data-test="iec-points"] td[tabindex]')[0]
    ;(cell.element as HTMLElement).focus()
    await cell.trigger('click')
    await flushPromises()
    // The pointer leaves the focus where it was.
    expect([w.find('[data-test="iec-editor"]').exists(), document.activeElement]).toEqual([true, cell.element])
    await w.get('[data-test="iec-edit-close"]').trigger('click')
    ;(cell.element as HTMLElement).focus()
    await cell.trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(document.activeElement).toBe(w.get('[data-test="iec-edit-kind"]').element)
    await w.get('[data-test="iec-edit-kind"]').trigger('keydown', { key: 'Escape' })
    await flushPromises()
    expect([w.find('[data-test="iec-editor"]').exists(), document.activeElement]).toEqual([false, cell.element])
  })

  it('labels the edit bar\'s values and offers a float\'s live value with the digits it holds', async () => {
    const { store } = setup([{ ioa: 16, kind: 'float', ti: 13, value: 23.450000762939453, writable: false, simulate: true, quality: 0 }])
    store.runningDeviceIds = ['a']
    const w = await mountView(a)
    await w.findAll('tbody tr')[1].trigger('click')
    const labelOf = (test: string) => w.find(`[data-test="${test}"]`).element.closest('label')?.textContent?.trim()
    expect(labelOf('iec-edit-value')).toBe('Initial')
    expect(labelOf('iec-live-value')).toBe('Value')
    // The selects are named by their labels, not by the option they show ("None").
    expect(labelOf('iec-edit-kind')).toMatch(/^Kind/)
    expect(labelOf('iec-edit-sim')).toMatch(/^Sim/)
    expect((w.find('[data-test="iec-live-value"]').element as HTMLInputElement).value).toBe('23.45')
  })

  it('says at the fields what saving would be refused for, in the edit bar and the add form', async () => {
    setup()
    const w = await mountView(a)
    await w.findAll('tbody tr')[1].trigger('click')
    const note = (test: string) => (w.find(`[data-test="${test}"]`).exists() ? w.find(`[data-test="${test}"]`).text() : null)
    expect(note('iec-refusal')).toBeNull()
    await w.find('[data-test="iec-edit-sim"]').setValue('ramp')
    const fields = w.findAll('[data-test="iec-editor"] label input[type="number"]:not([data-test])')
    await fields[0].setValue('100')
    await fields[1].setValue('0')
    expect(note('iec-refusal')).toBe('Min must be below Max: the program refuses this range')
    await fields[1].setValue('200')
    expect(note('iec-refusal')).toBeNull()
    await w.find('[data-test="iec-edit-kind"]').setValue('single')
    expect(note('iec-refusal')).toBe('The program refuses this initial value: a Single point takes 0 or 1')
    // A double point added with the form's first value of 0.
    await w.find('[data-test="iec-add-toggle"]').trigger('click')
    expect(note('iec-add-refusal')).toBeNull()
    await w.find('[data-test="iec-add-kind"]').setValue('double')
    expect(note('iec-add-refusal')).toBe('The program refuses this initial value: a Double point takes 1=off 2=on')
    await w.find('[data-test="iec-add-value"]').setValue('2')
    expect(note('iec-add-refusal')).toBeNull()
  })

  it.each<[string, string, (string | null)[], string]>([
    ['an empty field as its fallback', 'ramp', [null, ''], '{"kind":"ramp","min":0,"max":100,"step":10,"periodMs":10000}'],
    ['a seed typed beyond 2^53 as its digits, the other fields as numbers', 'random', ['18446744073709551614', '-5', '2.5e1'],
      '{"kind":"random","seed":18446744073709551614,"min":-5,"max":25}'],
  ])('applies a curve with %s', async (_, kind, typed, applied) => {
    setup()
    const w = await mountView(a)
    await w.findAll('tbody tr')[1].trigger('click')
    await w.find('[data-test="iec-edit-sim"]').setValue(kind)
    const fields = w.findAll('[data-test="iec-editor"] label input[type="number"]:not([data-test])')
    for (const [i, text] of typed.entries()) if (text !== null) await fields[i].setValue(text)
    await w.find('[data-test="iec-apply"]').trigger('click')
    const sim = (w.vm as unknown as { working: IecStation['points'] }).working[1].simulation
    expect(stringifyExact(sim)).toBe(applied)
  })

  it.each([
    ['stopped, nothing edited', false, false, null],
    ['stopped with unsaved points', false, true, null],
    ['running, nothing edited', true, false, null],
    ['running with unsaved points', true, true, 'Saving restarts every running station, this one included: masters are dropped, values reset'],
  ])('says beside unsaved points that saving restarts a running station: %s', async (_, run, edit, hint) => {
    const { store } = setup()
    if (run) store.runningDeviceIds = ['a']
    const w = await mountView(a)
    if (edit) {
      await w.find('[data-test="iec-add-toggle"]').trigger('click')
      await w.find('[data-test="iec-add"]').trigger('click')
    }
    const shown = w.find('[data-test="iec-restart-hint"]')
    expect(shown.exists() ? shown.text() : null).toBe(hint)
  })

  it('shows the new station points when the station changes, and the unsaved list of the one left on return', async () => {
    setup()
    const w = await mountView(a)
    const ioas = () => w.findAll('tbody tr').map((r) => r.findAll('td')[1].text())
    await w.find('[data-test="iec-add-toggle"]').trigger('click')
    await w.find('[data-test="iec-add"]').trigger('click')
    expect(w.find('[data-test="iec-unsaved"]').exists()).toBe(true)
    await w.setProps({ device: b })
    await flushPromises()
    expect(ioas()).toEqual(['7'])
    expect(w.find('[data-test="iec-unsaved"]').exists()).toBe(false)
    expect(w.find('[data-test="iec-add-form"]').exists()).toBe(false)
    expect(useUiStore().toast).toBe('Unsaved points of a are kept for when you return')
    await w.setProps({ device: a })
    await flushPromises()
    expect(ioas()).toEqual(['1', '16', '100'])
    expect(w.find('[data-test="iec-unsaved"]').exists()).toBe(true)
  })

  it('keeps no list for a station that was removed meanwhile', async () => {
    const { store } = setup()
    const w = await mountView(a)
    await w.find('[data-test="iec-add-toggle"]').trigger('click')
    await w.find('[data-test="iec-add"]').trigger('click')
    await w.setProps({ device: b })
    store.project = { formatVersion: 1, devices: [b] }
    await w.setProps({ device: station('c', []) })
    store.project = { formatVersion: 1, devices: [a, b] }
    await w.setProps({ device: a })
    await flushPromises()
    expect(w.find('[data-test="iec-unsaved"]').exists()).toBe(false)
    expect(w.findAll('tbody tr')).toHaveLength(2)
  })

  it.each<[string, boolean, IecStation['points'], string[], boolean]>([
    ['different points, nothing unsaved: the new list', false, [{ ioa: 5, kind: 'single', value: 0, writable: false }], ['5'], false],
    ['the same points anew, nothing unsaved: the rows kept', false, JSON.parse(JSON.stringify(a.points)), ['1', '16'], true],
    ['one value changed, nothing unsaved: the new list', false, [a.points[0], { ...a.points[1], value: 61 }], ['1', '16'], false],
    ['different points, a point added here: the edit kept', true, [{ ioa: 5, kind: 'single', value: 0, writable: false }], ['1', '16', '100'], false],
  ])('a project answered anew with %s', async (_, edit, points, ioas, sameRows) => {
    const { store } = setup()
    const w = await mountView(a)
    if (edit) {
      await w.find('[data-test="iec-add-toggle"]').trigger('click')
      await w.find('[data-test="iec-add"]').trigger('click')
    }
    const rowsNow = () => (w.vm as unknown as { rows: { cells: unknown }[] }).rows
    const before = rowsNow()
    // The core's answer: every station a new object, as the page parses it.
    const next = { ...a, points }
    store.project = { formatVersion: 1, devices: [next, b] }
    await w.setProps({ device: store.deviceOf('a')! })
    await flushPromises()
    expect(w.findAll('tbody tr').map((r) => r.findAll('td')[1].text())).toEqual(ioas)
    expect(w.find('[data-test="iec-unsaved"]').exists()).toBe(edit)
    if (sameRows) rowsNow().forEach((r, i) => expect(r).toBe(before[i]))
  })

  describe('filter', () => {
    const big = station('big', [
      { ioa: 1, kind: 'double', value: 2, writable: true },
      { ioa: 16, kind: 'float', value: 60, writable: false },
      { ioa: 812, kind: 'single', value: 0, writable: false },
      { ioa: 8123, kind: 'float', value: 5, writable: true },
      { ioa: 18123, kind: 'single', value: 1, writable: false },
    ])
    const ioas = (w: Awaited<ReturnType<typeof mountView>>) => w.findAll('tbody tr').map((r) => r.findAll('td')[1].text())
    const filter = (w: Awaited<ReturnType<typeof mountView>>) => w.find('[data-test="iec-filter"] input')

    it.each<[string, string[]]>([
      ['812', ['812', '8123', '18123']],
      ['  8123 ', ['8123', '18123']],
      ['FLOAT', ['16', '8123']],
      ['double', ['1']],
      ['', ['1', '16', '812', '8123', '18123']],
    ])('%j shows %j', async (query, expected) => {
      setup()
      const w = await mountView(big)
      await filter(w).setValue(query)
      expect(ioas(w)).toEqual(expected)
    })

    it('says when nothing matches, and Escape in the field shows every point again', async () => {
      setup()
      const w = await mountView(big)
      await filter(w).setValue('99999')
      expect(w.find('tbody').exists()).toBe(false)
      expect(w.text()).toContain('Nothing matches the filter')
      ;(filter(w).element as HTMLInputElement).focus()
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
      await flushPromises()
      expect(ioas(w)).toHaveLength(5)
    })

    it('edits a found point in the whole list, which is saved whole', async () => {
      const { core, store } = setup([], { get_iec_project: () => JSON.stringify({ formatVersion: 1, devices: [big] }) })
      await store.load()
      const w = await mountView(big)
      await filter(w).setValue('8123')
      // Enter picks the typed address, not merely the first row shown.
      await filter(w).trigger('keydown', { key: 'Enter' })
      expect(w.find('[data-test="iec-editor"] b').text()).toBe('IOA 8123')
      expect(w.find('tbody tr[aria-selected="true"]').findAll('td')[1].text()).toBe('8123')
      await w.find('[data-test="iec-edit-value"]').setValue('7.5')
      await w.find('[data-test="iec-apply"]').trigger('click')
      await filter(w).setValue('')
      expect(ioas(w)).toEqual(['1', '16', '812', '8123', '18123'])
      expect(w.find('tbody tr[aria-selected="true"]').findAll('td')[1].text()).toBe('8123')
      await w.find('[data-test="iec-save"]').trigger('click')
      await flushPromises()
      const saved = core.calls.filter(([c]) => c === 'set_iec_project').map(([, a]) => JSON.parse(a.json as string).devices)
      const points = saved.at(-1)?.find((d: IecStation) => d.id === 'big')?.points as IecStation['points']
      expect(points.map((p) => [p.ioa, p.value])).toEqual([[1, 2], [16, 60], [812, 0], [8123, 7.5], [18123, 1]])
    })
  })
})
