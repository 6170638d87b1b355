import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { setTransport } from '../../src/bridge'
import { resetBridgeForTests } from '../../src/bridge/events'
import { useDltStore } from '../../src/dlt/dltStore'
import type { DltItem, DltItemRow, DltMeter } from '../../src/dlt/types'
import {
  editedItem, formatOctets, formatText, itemProblem, itemsAfterSave, parseNumber, parseRaw, proposeDi, shownSimulation, simulationFor, valueText, versionForm,
} from '../../src/dlt/items'
import { ExactInteger, stringifyExact } from '../../src/lib/exactJson'
import ItemRow from '../../src/dlt/ItemRow.vue'
import ItemsView from '../../src/dlt/ItemsView.vue'
import { useI18nStore } from '../../src/stores/i18n'
import { fakeCore } from './fake-core'
import { countDraws, expectDrawnOnlyWhenShown, inWorkspaceView } from './hiddenView'
import { expectWindowed } from './windowed'

const bcd = (i: number, f: number, signed = false) => ({ kind: 'bcd' as const, int_digits: i, frac_digits: f, signed })

describe('DL/T 645 item formats', () => {
  it.each([
    [bcd(6, 2), 'BCD 6.2', 4, 1234.5, '1234.50'],
    [bcd(3, 1, true), 'BCD 3.1±', 2, 220, '220.0'],
    [bcd(3, 0), 'BCD 3.0', 2, 7, '7'],
    [{ kind: 'bin' as const, bytes: 2, frac_digits: 1, signed: false }, 'BIN 2B.1', 2, 5, '5.0'],
    [{ kind: 'float' as const }, 'Float', 4, 5.5, '5.500'],
  ])('%o reads %s, %i octets, %d shown as %s', (f, text, octets, v, shown) => {
    expect(formatText(f)).toBe(text)
    expect(formatOctets(f)).toBe(octets)
    expect(valueText(v, f)).toBe(shown)
  })
})

describe('DL/T 645 identifiers', () => {
  it.each([
    ['02010100', '2007', '02010100'],
    ['02010100', '1997', '020101'],
    ['2 01,01', '2007', '00020101'],
    ['', '1997', '000000'],
    ['1234567890', '2007', '34567890'],
  ])('%s under %s is %s', (di, v, form) => expect(versionForm(di, v)).toBe(form))

  it('proposes the first common identifier not yet a row, per version', () => {
    expect(proposeDi('1997', [])).toBe('020101')
    expect(proposeDi('1997', ['020101'])).toBe('020201')
    expect(proposeDi('2007', ['02010100', '02020100', '02030000', '00010000', '02800002'])).toBe('00020000')
    expect(proposeDi('2007', ['02010100', '02020100', '02030000', '00010000', '02800002', '00020000'])).toBe('')
  })

  it('stores a normalised identifier and refuses a wrong length or a duplicate in any letter case', () => {
    const item = (di: string): DltItem => editedItem({ di, format: bcd(3, 1), value: 0, writable: false, simulation: null }, '')
    expect(item(' 0201010a ')).toMatchObject({ di: '0201010A', value: 0, simulation: null })
    const keys = ['02010100', '0201010A']
    expect(itemProblem(item('0201010'), '2007', null, keys)).toEqual(['dlt.diBad', { n: '8' }])
    expect(itemProblem(item('02010100'), '1997', null, keys)).toEqual(['dlt.diBad', { n: '6' }])
    expect(itemProblem(item('0201010a'), '2007', null, keys)).toEqual(['dlt.diDup', { di: '0201010A' }])
    // The edited row itself is no duplicate.
    expect(itemProblem(item('0201010a'), '2007', '0201010A', keys)).toBeNull()
    expect(itemProblem(item('02010100'), '2007', '0201010A', keys)).toEqual(['dlt.diDup', { di: '02010100' }])
  })

  it('stores a curve\'s period and seed as the whole numbers from 0 the project holds', () => {
    const stored = (simulation: Record<string, unknown>) => editedItem({ di: '02010100', format: bcd(3, 1), value: 0, writable: false, simulation }, '1').simulation
    expect(stored({ kind: 'sine', period_ms: -5, amplitude: 1.5, offset: -2 })).toEqual({ kind: 'sine', period_ms: 0, amplitude: 1.5, offset: -2 })
    expect(stored({ kind: 'random', seed: 1.6, min: -1, max: 2 })).toEqual({ kind: 'random', seed: 2, min: -1, max: 2 })
    // A seed beyond 2^53: shown as its digits, which are stored as they are when left so.
    const shown = shownSimulation({ kind: 'random', seed: new ExactInteger('18446744073709551615'), min: 0, max: 1 })
    expect(shown).toEqual({ kind: 'random', seed: '18446744073709551615', min: 0, max: 1 })
    expect(stringifyExact(stored(shown!))).toBe('{"kind":"random","seed":18446744073709551615,"min":0,"max":1}')
    expect(stringifyExact(stored({ kind: 'random_walk', seed: 2 ** 63, min: 0, max: 1, max_step: 1 }))).toContain('"seed":9223372036854775808')
  })

  it('replaces the edited item in place and appends a new one', () => {
    const a = editedItem({ di: '02010100 ', format: bcd(3, 1), value: 0, writable: false, simulation: null }, '1')
    const b = editedItem({ di: '02020100', format: bcd(3, 3), value: 0, writable: false, simulation: null }, '2')
    const c = { ...b, di: '02030000' }
    expect(itemsAfterSave([{ ...a, di: '02010100 ' }, b], '02010100', c).map((i) => i.di)).toEqual(['02030000', '02020100'])
    expect(itemsAfterSave([a], null, b).map((i) => i.di)).toEqual(['02010100', '02020100'])
  })
})

describe('DL/T 645 inline entries and simulations', () => {
  it.each([
    ['12.5', 12.5], ['-1e3', -1000], ['+.5', 0.5], ['0x1F', 31], ['0b101', 5], ['0o17', 15],
    ['', null], ['abc', null], ['1e999', null], ['0x', null], ['1.2.3', null],
  ])('the number %s is %s', (text, n) => expect(parseNumber(text)).toBe(n))

  it.each<[string, number, number[] | null]>([
    ['0a-0b', 2, [10, 11]],
    ['abc', 2, [10, 188]],
    ['abc', 1, null],
    ['12 34,56_78', 4, [0x12, 0x34, 0x56, 0x78]],
    ['zz', 1, null],
  ])('raw %s for %i octets gives %o', (text, n, octets) => expect(parseRaw(text, n)).toEqual(octets))

  it.each([
    ['sine', 230, { kind: 'sine', period_ms: 2000, amplitude: 23, offset: 230 }],
    ['sine', 5, { kind: 'sine', period_ms: 2000, amplitude: 1, offset: 5 }],
    ['ramp', 10, { kind: 'ramp', min: 10, max: 1010, step: 0.5, period_ms: 1000 }],
    ['random', 0, { kind: 'random', seed: 1, min: 0, max: 1 }],
    ['random_walk', 3, { kind: 'random_walk', seed: 1, min: 0, max: 6, max_step: 0.5 }],
    ['pulse', 0, { kind: 'pulse', on: 1, off: 0, period_ms: 2000, duty: 0.5 }],
    ['constant', 7, { kind: 'constant', value: 7 }],
    ['none', 7, null],
  ] as const)('%s from %d', (kind, v, sim) => expect(simulationFor(kind, v)).toEqual(sim))
})

// ---- the view against a fake core ----

const items: DltItem[] = [
  { di: '00010100', format: bcd(6, 2), value: 600, writable: true, simulation: { kind: 'constant', value: 600 } },
  { di: '02010100 ', format: bcd(3, 1), value: 220, writable: false, simulation: null },
]
const meter = (over: Partial<DltMeter> = {}): DltMeter => ({
  id: 'dlt-1', name: 'M', connection: { kind: 'tcp', port: 5020 }, version: '2007', address: { mode: 'any' }, password: '', items, ...over,
})

// `held`: stores answered only once the promise at the head settles, as by a slow or paused program.
function viewCore(running: boolean, m: DltMeter = meter(), refusal: () => string | null = () => null, held: Promise<void>[] = []) {
  let project = { formatVersion: 1, name: 'p', tickIntervalMs: 500, devices: [m] }
  const readings = (): DltItemRow[] => project.devices[0].items.map((it) => ({
    di: it.di.trim(), format: it.format, value: it.di.startsWith('0201') ? null : it.value, bytes: [0x00, 0x06, 0x00, 0x00].slice(0, it.format.kind === 'bcd' ? Math.ceil((it.format.int_digits + it.format.frac_digits) / 2) : 4), writable: it.writable,
  }))
  return fakeCore({
    get_dlt_project: () => JSON.stringify(project),
    set_dlt_project: ({ json }) => {
      const refused = refusal()
      if (refused) throw refused
      const stored = () => {
        project = JSON.parse(json as string)
        return JSON.stringify(project)
      }
      const wait = held.shift()
      return wait ? wait.then(stored) : stored()
    },
    dlt_snapshot: () => ({ devices: [{ deviceId: 'dlt-1', running, clients: 0 }] }),
    dlt_start_device: () => null,
    dlt_items: () => readings(),
    dlt_set_value: () => held.shift()?.then(readings) ?? readings(),
    dlt_set_bytes: () => held.shift()?.then(readings) ?? readings(),
  })
}

describe('DL/T 645 data items view', () => {
  beforeEach(() => {
    localStorage.clear()
    document.body.innerHTML = ''
    resetBridgeForTests()
    setActivePinia(createPinia())
    useI18nStore().setLocale('en')
  })
  afterEach(() => setTransport(null))

  async function view(running: boolean, m?: DltMeter, refusal?: () => string | null, held?: Promise<void>[]) {
    const core = viewCore(running, m, refusal, held)
    await useDltStore().load()
    const w = mount(ItemsView, { props: { meterId: 'dlt-1' }, attachTo: document.body })
    await flushPromises()
    return { core, w }
  }

  it('reads the readings again on the shown meter\'s data events only', async () => {
    const { core, w } = await view(true)
    await useDltStore().initRuntimeListeners()
    const reads = () => core.calls.filter(([c]) => c === 'dlt_items').map(([, a]) => a.deviceId)
    const before = reads().length
    core.emit('brask:dlt:data', { device_id: 'dlt-1' })
    core.emit('brask:dlt:data', { device_id: 'dlt-2' })
    await flushPromises()
    expect(reads().slice(before)).toEqual(['dlt-1'])
    // Another protocol's device shown: the meter's ticks cost no reads, loaded earlier or not.
    await w.setProps({ meterId: null })
    core.emit('brask:dlt:data', { device_id: 'dlt-1' })
    await flushPromises()
    expect(reads().slice(before)).toEqual(['dlt-1'])
    w.unmount()
    core.emit('brask:dlt:data', { device_id: 'dlt-1' })
    await flushPromises()
    expect(reads().slice(before)).toEqual(['dlt-1'])
  })

  it('a hidden view draws none of the readings its data events bring, and shows the latest at once when shown again', async () => {
    let value = 220
    const core = fakeCore({
      get_dlt_project: () => JSON.stringify({ formatVersion: 1, name: 'p', tickIntervalMs: 500, devices: [meter({ items: [items[1]] })] }),
      dlt_snapshot: () => ({ devices: [{ deviceId: 'dlt-1', running: true, clients: 0 }] }),
      dlt_items: () => [{ di: '02010100', format: bcd(3, 1), value, bytes: [0, 0], writable: false }],
    })
    await useDltStore().load()
    await useDltStore().initRuntimeListeners()
    const { w, shown } = await inWorkspaceView(ItemsView, { meterId: 'dlt-1' })
    const tick = (v: number) => {
      value = v
      core.emit('brask:dlt:data', { device_id: 'dlt-1' })
    }
    await expectDrawnOnlyWhenShown(w, ItemsView, shown, tick, () => w.get('[data-test="dlt-item-value"]').text(), [
      [true, 221, '221.0', 1],
      [false, 222, '221.0', 0],
      [false, 223, '221.0', 0],
      [true, null, '223.0', 1],
    ])
  })

  /** A running meter of two items shown, the second reading the voltage `reading.voltage` holds at each read. */
  async function tickingMeter() {
    const reading = { voltage: 220 }
    const core = fakeCore({
      get_dlt_project: () => JSON.stringify({ formatVersion: 1, name: 'p', tickIntervalMs: 500, devices: [meter()] }),
      dlt_snapshot: () => ({ devices: [{ deviceId: 'dlt-1', running: true, clients: 0 }] }),
      dlt_items: () => [
        { di: '00010100', format: bcd(6, 2), value: 600, bytes: [0, 0, 6, 0], writable: true },
        { di: '02010100', format: bcd(3, 1), value: reading.voltage, bytes: [0, 0], writable: false },
      ],
    })
    await useDltStore().load()
    await useDltStore().initRuntimeListeners()
    const w = mount(ItemsView, { props: { meterId: 'dlt-1' }, attachTo: document.body })
    await flushPromises()
    return { core, reading, w }
  }

  it('a tick draws again only the rows whose reading changed, and a value being typed keeps its text and the focus', async () => {
    const { core, reading, w } = await tickingMeter()
    const rows = w.findAllComponents(ItemRow)
    const draws = rows.map((row) => countDraws(row.vm))
    const input = rows[0].find<HTMLInputElement>('[data-test="dlt-write-value"]')
    input.element.focus()
    await input.setValue('7')
    for (const d of draws) d.n = 0
    reading.voltage = 221
    core.emit('brask:dlt:data', { device_id: 'dlt-1' })
    await flushPromises()
    expect([draws.map((d) => d.n), rows[1].get('[data-test="dlt-item-value"]').text()]).toEqual([[0, 1], '221.0'])
    expect([input.element.value, document.activeElement === input.element]).toEqual(['7', true])
  })

  it('a tick whose readings did not change draws nothing, and one that changed a reading keeps the other rows as they were', async () => {
    const { core, reading, w } = await tickingMeter()
    const store = useDltStore()
    const view = countDraws(w.vm)
    const held = store.items['dlt-1']
    core.emit('brask:dlt:data', { device_id: 'dlt-1' })
    await flushPromises()
    expect([view.n, store.items['dlt-1'] === held]).toEqual([0, true])
    reading.voltage = 221
    core.emit('brask:dlt:data', { device_id: 'dlt-1' })
    await flushPromises()
    expect([view.n, store.items['dlt-1'][0] === held[0], store.items['dlt-1'][1] === held[1]]).toEqual([1, true, false])
  })

  it('removes both rows when the second is pressed before the program answered the first', async () => {
    let answer!: () => void
    const { core, w } = await view(false, undefined, undefined, [new Promise<void>((resolve) => (answer = resolve))])
    const removes = () => w.findAll('[data-test="dlt-item-remove"]')
    await removes()[0].trigger('click')
    await flushPromises()
    // Still shown, as the program has not answered: the second row is pressed too.
    await removes()[1].trigger('click')
    answer()
    await flushPromises()
    await flushPromises()
    const stored = core.calls.filter(([c]) => c === 'set_dlt_project').map(([, a]) => JSON.parse(a.json as string).devices[0].items.length)
    expect(stored).toEqual([1, 0])
    expect(w.findAll('[data-test="dlt-item-di"]')).toHaveLength(0)
  })

  it('a new item whose identifier another save took while this one waited stays open with the reason, not closed as saved', async () => {
    let answer!: () => void
    const { core, w } = await view(false, undefined, undefined, [new Promise<void>((resolve) => (answer = resolve))])
    const addAs = async (di: string) => {
      await w.get('[data-test="dlt-add-item"]').trigger('click')
      await w.get('[data-test="dlt-editor-di"]').setValue(di)
      await w.get('[data-test="dlt-editor-save"]').trigger('click')
    }
    await addAs('02020100')
    await flushPromises()
    await addAs('02020100')
    answer()
    await flushPromises()
    await flushPromises()
    const stored = core.calls.filter(([c]) => c === 'set_dlt_project').map(([, a]) => JSON.parse(a.json as string).devices[0].items.map((it: { di: string }) => it.di.trim()))
    expect(stored).toEqual([['00010100', '02010100', '02020100']])
    expect(w.find('[data-test="dlt-item-editor"]').exists()).toBe(true)
    expect(w.get('[data-test="dlt-editor-error"]').text()).toContain('02020100')
  })

  it('holds an entry\'s Save while its save waits: pressed again it says nothing of its own identifier taken', async () => {
    let answer!: () => void
    const { core, w } = await view(false, undefined, undefined, [new Promise<void>((resolve) => (answer = resolve))])
    await w.get('[data-test="dlt-add-item"]').trigger('click')
    await w.get('[data-test="dlt-editor-di"]').setValue('02020100')
    await w.get('[data-test="dlt-editor-save"]').trigger('click')
    await flushPromises()
    expect(w.get('[data-test="dlt-editor-save"]').attributes('aria-disabled')).toBe('true')
    await w.get('[data-test="dlt-editor-di"]').trigger('keydown', { key: 'Enter' })
    answer()
    await flushPromises()
    await flushPromises()
    expect(core.calls.filter(([c]) => c === 'set_dlt_project')).toHaveLength(1)
    expect([w.find('[data-test="dlt-item-editor"]').exists(), useDltStore().error]).toEqual([false, null])
  })

  it('filters the rows by identifier or format, in any case, and says when nothing matches', async () => {
    const { w } = await view(false)
    const dis = () => w.findAll('[data-test="dlt-item-di"]').map((c) => c.text())
    const field = w.get('[data-test="dlt-filter"] input')
    for (const [query, expected] of [['0201', ['02010100']], ['BCD', ['00010100', '02010100']], ['', ['00010100', '02010100']]] as const) {
      await field.setValue(query)
      expect(dis(), query).toEqual(expected)
    }
    await field.setValue('9999')
    expect(w.text()).toContain('Nothing matches the filter')
    expect(w.get('[data-test="list-filter-count"]').text()).toBe('0 / 2')
  })

  it('shows the header, each definition beside its reading, and entries only on writable items of a running meter', async () => {
    const { w } = await view(true)
    expect(w.get('[data-test="dlt-items-head"]').text()).toContain('Data items')
    expect(w.get('[data-test="dlt-items-count"]').text()).toBe('2')
    expect(w.get('[data-test="dlt-items-hint"]').text()).toBe('Editing definitions rebuilds the meter image; readings reset to their initial values')
    const rows = w.findAll('[data-test="dlt-item-row"]')
    // A definition with a trailing space matches its reading.
    expect(rows.map((r) => r.get('[data-test="dlt-item-di"]').text())).toEqual(['00010100', '02010100'])
    expect(rows[0].findAll('[data-test="dlt-write-value"]')).toHaveLength(1)
    expect(rows[0].get('[data-test="dlt-item-sim"]').text()).toBe('Constant')
    expect(rows[1].findAll('input')).toHaveLength(0)
    // A reading without a value: "—" in the error colour, its octets still shown.
    expect(rows[1].get('[data-test="dlt-item-value"]').classes()).toContain('t-error')
    expect(rows[1].get('[data-test="dlt-item-raw"]').text()).toBe('00 06')
    // The constant simulation overwrites a write at the next tick, and the page says so.
    expect(w.get('[data-test="dlt-sim-note"]').text()).toContain('recomputed every tick')
  })

  it('a meter of 3000 items draws a screenful of rows, those scrolled to beside their own readings, and the filter finds any', async () => {
    const many: DltItem[] = Array.from({ length: 3000 }, (_, i) => ({ di: (0x04000000 + i).toString(16).toUpperCase().padStart(8, '0'), format: bcd(6, 2), value: i, writable: false, simulation: null }))
    const { w } = await view(true, meter({ items: many }))
    const drawn = () => w.findAll('[data-test="dlt-item-row"]').map((r) => [r.get('[data-test="dlt-item-di"]').text(), r.get('[data-test="dlt-item-value"]').text()])
    await expectWindowed(w, drawn, {
      rowHeight: 37, first: ['04000000', '0.00'], deep: 2500, deepRow: ['040009C4', '2500.00'], filter: '[data-test="dlt-filter"]', query: '04000BB7', found: ['04000BB7', '2999.00'],
    })
  })

  it('shows no entries while the meter is stopped, and its configured octets whenever it is shown', async () => {
    const { w } = await view(false)
    expect(w.get('[data-test="dlt-items-hint"]').text()).toBe('Start the simulation to write')
    expect(w.findAll('[data-test="dlt-items"] input')).toHaveLength(0)
    expect(w.find('[data-test="dlt-sim-note"]').exists()).toBe(false)
    const raw = () => w.findAll('[data-test="dlt-item-raw"]').map((c) => c.text())
    expect(raw()).toEqual(['00 06 00 00', '00 06'])
    // Another edit of the meter stores the project, which drops every meter's readings: read again.
    await useDltStore().upsertMeter({ ...meter(), name: 'Renamed' })
    await flushPromises()
    expect(raw()).toEqual(['00 06 00 00', '00 06'])
  })

  it('writes a value or raw octets, and refuses raw octets of the wrong count before the core', async () => {
    const { core, w } = await view(true)
    const value = w.get('[data-test="dlt-write-value"]')
    await value.setValue('0x10')
    await value.trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(core.calls.find((c) => c[0] === 'dlt_set_value')?.[1]).toEqual({ deviceId: 'dlt-1', di: '00010100', value: 16 })
    const raw = w.get('[data-test="dlt-write-raw"]')
    await raw.setValue('12')
    await raw.trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(useDltStore().error).toBe('Raw value must be 4 bytes of hex')
    expect(core.calls.some((c) => c[0] === 'dlt_set_bytes')).toBe(false)
    await raw.setValue('00 00 07 00')
    await raw.trigger('blur')
    await flushPromises()
    expect(core.calls.find((c) => c[0] === 'dlt_set_bytes')?.[1]).toEqual({ deviceId: 'dlt-1', di: '00010100', bytes: [0, 0, 7, 0] })
  })

  it.each([
    ['dlt-write-value', 'dlt_set_value', '0x10'],
    ['dlt-write-raw', 'dlt_set_bytes', '00 00 07 00'],
  ])('%s: Enter and then Tab away before the program answers writes once; other text typed meanwhile is written after', async (entry, command, text) => {
    const answers: (() => void)[] = []
    const held = () => new Promise<void>((resolve) => answers.push(resolve))
    const { core, w } = await view(true, undefined, undefined, [held(), held()])
    const field = w.get(`[data-test="${entry}"]`)
    await field.setValue(text)
    await field.trigger('keydown', { key: 'Enter' })
    await field.trigger('blur')
    await flushPromises()
    const writes = () => core.calls.filter(([c]) => c === command).length
    expect(writes()).toBe(1)
    await field.setValue(`${text} `.replace('0x10', '17').replace('07', '08'))
    await field.trigger('blur')
    await flushPromises()
    expect(writes()).toBe(2)
    for (const answer of answers) answer()
    await flushPromises()
    await flushPromises()
    expect([writes(), useDltStore().error]).toEqual([2, null])
  })

  it('gives the focus back to the cell or button that opened the editor when Cancel or Escape closes it', async () => {
    const { w } = await view(true)
    const cell = () => w.findAll<HTMLElement>('[data-test="dlt-item-di"]')[1].element
    const add = () => w.get<HTMLElement>('[data-test="dlt-add-item"]').element
    const openers: [string, () => HTMLElement, string][] = [
      ['a cell', cell, 'Cancel'],
      ['the add button', add, 'Cancel'],
      ['a cell', cell, 'Escape'],
      ['the add button', add, 'Escape'],
    ]
    for (const [what, opener, closer] of openers) {
      // A click focuses what it lands on before it acts, as the browser does.
      opener().focus()
      opener().click()
      await flushPromises()
      if (closer === 'Escape') {
        const di = w.get<HTMLInputElement>('[data-test="dlt-editor-di"]').element
        di.focus()
        di.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))
      } else {
        const close = w.get('[data-test="dlt-item-editor"]').findAll('button').find((b) => b.text() === closer)!
        ;(close.element as HTMLElement).focus()
        await close.trigger('click')
      }
      await flushPromises()
      expect(w.find('[data-test="dlt-item-editor"]').exists(), what).toBe(false)
      expect(document.activeElement, what).toBe(opener())
    }
  })

  it('is one Tab stop: Enter on a cell opens its editor, a writable entry takes the focus itself', async () => {
    const { w } = await view(true)
    const table = w.get('[data-test="dlt-items"]').element
    const stops = () => [...table.querySelectorAll<HTMLElement>('[tabindex="0"]')]
    expect(stops()).toHaveLength(1)
    stops()[0].focus()
    const press = async (key: string) => {
      ;(document.activeElement as HTMLElement).dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }))
      await flushPromises()
    }
    await press('ArrowDown')
    await press('Enter')
    expect(w.get('[data-test="dlt-item-editor"]').text()).toContain('Edit data item')
    expect(w.get<HTMLInputElement>('[data-test="dlt-editor-di"]').element.value.trim()).toBe('02010100')
    await press('ArrowUp')
    await press('ArrowRight')
    await press('ArrowRight')
    expect((document.activeElement as HTMLElement).dataset.test).toBe('dlt-write-value')
    expect(stops()).toEqual([document.activeElement])
  })

  it('edits a row: format, writability and simulation are stored, the panel closes', async () => {
    const { core, w } = await view(true)
    await w.findAll('[data-test="dlt-item-row"]')[1].trigger('click')
    const editor = w.get('[data-test="dlt-item-editor"]')
    expect(editor.text()).toContain('Edit data item')
    expect(editor.get('[data-test="dlt-editor-octets"]').text()).toBe('2 B')
    await editor.get('[data-test="dlt-editor-format"]').findAll('button')[1].trigger('click')
    expect(w.get('[data-test="dlt-editor-octets"]').text()).toBe('2 B')
    await w.get('[data-test="dlt-editor-signed"]').setValue(true)
    await w.get('[data-test="dlt-editor-writable"]').setValue(true)
    await w.get('[data-test="dlt-editor-initial"]').setValue('230')
    await w.get('[data-test="dlt-editor-sim"]').setValue('sine')
    expect((w.get('[data-test="dlt-editor-sim-amplitude"]').element as HTMLInputElement).value).toBe('23')
    await w.get('[data-test="dlt-editor-sim-period_ms"]').setValue('4000')
    await w.get('[data-test="dlt-editor-save"]').trigger('click')
    await flushPromises()
    const stored = JSON.parse(core.calls.filter((c) => c[0] === 'set_dlt_project').at(-1)![1].json as string).devices[0].items
    expect(stored[0]).toEqual(items[0])
    expect(stored[1]).toEqual({
      di: '02010100', format: { kind: 'bin', bytes: 2, frac_digits: 1, signed: true }, value: 230, writable: true,
      simulation: { kind: 'sine', period_ms: 4000, amplitude: 23, offset: 230 },
    })
    expect(w.find('[data-test="dlt-item-editor"]').exists()).toBe(false)
    // The meter ran, so it was started again and its readings reloaded.
    expect(core.calls.filter((c) => c[0] === 'dlt_start_device')).toHaveLength(1)
  })

  it('stores a seed typed beyond 2^53 as its digits, the curve\'s other fields as numbers', async () => {
    const { core, w } = await view(true)
    await w.findAll('[data-test="dlt-item-row"]')[1].trigger('click')
    await w.get('[data-test="dlt-editor-sim"]').setValue('random')
    await w.get('[data-test="dlt-editor-sim-min"]').setValue('1')
    await w.get('[data-test="dlt-editor-sim-max"]').setValue('9.5')
    await w.get('[data-test="dlt-editor-sim-seed"]').setValue('18446744073709551614')
    await w.get('[data-test="dlt-editor-save"]').trigger('click')
    await flushPromises()
    const sent = String(core.calls.filter((c) => c[0] === 'set_dlt_project').at(-1)![1].json)
    expect(sent).toContain('"simulation":{"kind":"random","seed":18446744073709551614,"min":1,"max":9.5}')
  })

  it('removing items from the keyboard keeps the focus in the table, then on Add once the last is gone', async () => {
    const { w } = await view(false)
    const removes = () => w.findAll('[data-test="dlt-item-remove"]')
    for (let left = removes().length - 1; left >= 0; left--) {
      const button = removes()[0]
      ;(button.element as HTMLElement).focus()
      await button.trigger('click')
      await flushPromises()
      expect(removes()).toHaveLength(left)
      expect((document.activeElement as HTMLElement).dataset.test, `${left} left`).toBe(left > 0 ? 'dlt-item-remove' : 'dlt-add-item')
    }
  })

  it('keeps a refused save\'s reason in the editor, beside the fields, until it opens on another row', async () => {
    let refusal: string | null = "invalid DL/T 645 simulation project: data item '00010100': period must be non-zero"
    const { w } = await view(true, undefined, () => refusal)
    const line = () => (w.find('[data-test="dlt-editor-error"]').exists() ? w.get('[data-test="dlt-editor-error"]').text() : null)
    await w.findAll('[data-test="dlt-item-row"]')[0].trigger('click')
    await w.get('[data-test="dlt-editor-save"]').trigger('click')
    await flushPromises()
    expect(w.find('[data-test="dlt-item-editor"]').exists()).toBe(true)
    expect(line()).toBe(refusal)
    // The language can change while the editor shows a reason: the program's stays as it came.
    const i18n = useI18nStore()
    const inChinese = async () => {
      i18n.setLocale('zh')
      await flushPromises()
      const text = line()
      i18n.setLocale('en')
      await flushPromises()
      return text
    }
    expect(await inChinese()).toBe(refusal)
    // A check of the page's own says so there too, and follows the language.
    await w.get('[data-test="dlt-editor-di"]').setValue('02010100')
    await w.get('[data-test="dlt-editor-save"]').trigger('click')
    await flushPromises()
    expect(line()).toBe('Duplicated DI 02010100')
    expect(await inChinese()).toBe('数据标识 02010100 重复')
    expect(line()).toBe('Duplicated DI 02010100')
    await w.findAll('[data-test="dlt-item-row"]')[1].trigger('click')
    expect(line()).toBeNull()
    refusal = null
    await w.get('[data-test="dlt-editor-save"]').trigger('click')
    await flushPromises()
    expect(w.find('[data-test="dlt-item-editor"]').exists()).toBe(false)
  })

  it('adds a new item as a last row, refuses a duplicate, and removes a row', async () => {
    const { core, w } = await view(true)
    await w.get('[data-test="dlt-add-item"]').trigger('click')
    const rows = w.findAll('[data-test="dlt-item-row"]')
    expect(rows).toHaveLength(3)
    expect(rows[2].get('[data-test="dlt-item-di"]').text()).toBe('02020100')
    expect(w.get('[data-test="dlt-item-editor"]').text()).toContain('New data item')
    await w.get('[data-test="dlt-editor-di"]').setValue('00010100')
    await w.get('[data-test="dlt-editor-save"]').trigger('click')
    await flushPromises()
    expect(useDltStore().error).toBe('Duplicated DI 00010100')
    await w.get('[data-test="dlt-editor-di"]').setValue('02020100')
    await w.get('[data-test="dlt-editor-save"]').trigger('click')
    await flushPromises()
    expect(useDltStore().meterOf('dlt-1')!.items.map((i) => i.di)).toEqual(['00010100', '02010100 ', '02020100'])
    await w.findAll('[data-test="dlt-item-remove"]')[0].trigger('click')
    await flushPromises()
    expect(useDltStore().meterOf('dlt-1')!.items.map((i) => i.di)).toEqual(['02010100 ', '02020100'])
    expect(core.calls.filter((c) => c[0] === 'set_dlt_project')).toHaveLength(2)
  })
})
