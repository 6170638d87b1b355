import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { setTransport } from '../../src/bridge'
import { resetBridgeForTests } from '../../src/bridge/events'
import { nextCell } from '../../src/components/widgets/gridKeys'
import IecDataView from '../../src/iec104/IecDataView.vue'
import { useIecProjectStore } from '../../src/iec104/iecProject'
import type { IecStation } from '../../src/iec104/points'
import type { ModbusDevice } from '../../src/lib/modbus'
import DataView from '../../src/modbus/DataView.vue'
import { useModbusProjectStore } from '../../src/modbus/modbusProject'
import { useWindowsStore } from '../../src/modbus/windows'
import { fakeCore } from './fake-core'

beforeEach(() => {
  localStorage.clear()
  localStorage.setItem('brask-one-locale', 'en')
  document.body.innerHTML = ''
  setActivePinia(createPinia())
  resetBridgeForTests()
})
afterEach(() => setTransport(null))

const press = async (key: string, init: KeyboardEventInit = {}) => {
  ;(document.activeElement as HTMLElement).dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init }))
  await flushPromises()
}
const tabStops = (root: Element) => [...root.querySelectorAll<HTMLElement>('[tabindex="0"]')]

describe('moving between cells', () => {
  const at = (line: number, pos: number) => ({ el: null as unknown as HTMLElement, line, pos })
  // A table whose first row lacks the cell at place 2 (a row without a Resume button), and a grid
  // of two columns where the second, the last, is shorter.
  const table = [at(0, 0), at(0, 1), at(0, 3), at(1, 0), at(1, 1), at(1, 2), at(1, 3)]
  const columns = [at(0, 0), at(0, 1), at(0, 2), at(0, 3), at(1, 0), at(1, 1)]
  // Twenty rows of three cells.
  const long = Array.from({ length: 60 }, (_, i) => at(Math.floor(i / 3), i % 3))
  it.each<[string, ReturnType<typeof at>[], [number, number], Parameters<typeof nextCell>[2], [number, number] | null]>([
    ['along a line past a missing place', table, [0, 1], { line: 0, pos: 1 }, [0, 3]],
    ['back along a line past a missing place', table, [0, 3], { line: 0, pos: -1 }, [0, 1]],
    ['onto a line lacking the place: the nearest there', table, [1, 2], { line: -1, pos: 0 }, [0, 1]],
    ['onto a shorter line: its last cell', columns, [0, 3], { line: 1, pos: 0 }, [1, 1]],
    ['past the end of a line: nowhere', columns, [1, 1], { line: 0, pos: 1 }, null],
    ['past the last line: nowhere', table, [1, 0], { line: 1, pos: 0 }, null],
    ['home and end keep to the line', table, [1, 1], 'end', [1, 3]],
    ['the first cell of all', table, [1, 3], 'first', [0, 0]],
    ['the last cell of all', columns, [0, 0], 'last', [1, 1]],
    // A page: as far as it reaches, or to the end that way, never past it.
    ['a page down the rows', long, [1, 2], { line: 10, pos: 0 }, [11, 2]],
    ['a page down past the last row: the last', long, [15, 0], { line: 10, pos: 0 }, [19, 0]],
    ['a page up past the first row: the first', long, [4, 1], { line: -10, pos: 0 }, [0, 1]],
    ['a page up onto a row lacking the place: the nearest there', table, [1, 2], { line: -10, pos: 0 }, [0, 1]],
    ['a page down a column: as far as it goes', columns, [0, 1], { line: 0, pos: 10 }, [0, 3]],
    ['a page up a column', columns, [0, 3], { line: 0, pos: -2 }, [0, 1]],
    ['a page from the last row: nowhere', long, [19, 0], { line: 10, pos: 0 }, null],
  ])('%s', (_, cells, [line, pos], step, expected) => {
    const from = cells.find((c) => c.line === line && c.pos === pos)!
    const to = nextCell(cells, from, step)
    expect(to && [to.line, to.pos]).toEqual(expected)
  })
})

describe('the Modbus data grid from the keyboard', () => {
  const d: ModbusDevice = { id: 'dev-1', name: 'A', connection: { type: 'tcp', port: 1502 }, unit: { mode: 'any' }, registers: 'full', windows: [], simulations: [] }

  async function grid(count: number) {
    const core = fakeCore({
      read_device: () => ({ type: 'registers', values: Array.from({ length: count }, (_, i) => i) }),
      write_device: () => null,
      snapshot: () => ({ project_name: 'x', configured_devices: 1, active_devices: 1, devices: [{ device_id: 'dev-1', running: true, clients: 0 }] }),
    })
    const project = useModbusProjectStore()
    project.project = { format_version: 2, name: 'x', tick_interval_ms: 100, devices: [d] }
    project.runningDeviceIds = ['dev-1']
    useWindowsStore().createWindow('dev-1', undefined, { count })
    const w = mount(DataView, { props: { device: d }, attachTo: document.body })
    await flushPromises()
    return { core, w }
  }
  /** The focused cell as [column, row] of the grid. */
  const place = () => {
    const cell = document.activeElement as HTMLElement
    const col = cell.closest('.col')!
    return [[...col.parentElement!.children].indexOf(col), [...col.children].indexOf(cell)]
  }

  it('is one Tab stop; arrows move the focus and the selection, column by column', async () => {
    const { w } = await grid(7)
    const root = w.get('[data-test="data-grid"]').element
    const perColumn = root.querySelector('.col')!.children.length
    // Two columns, the second shorter.
    expect([root.children.length, perColumn > 7 - perColumn]).toEqual([2, true])
    expect(tabStops(root)).toHaveLength(1)
    tabStops(root)[0].focus()
    await flushPromises()
    expect(place()).toEqual([0, 0])
    await press('ArrowDown')
    expect(place()).toEqual([0, 1])
    // The focused cell is the selected one, as after a click.
    expect(root.querySelectorAll('[aria-selected="true"]')).toEqual(expect.objectContaining({ length: 1 }))
    expect(document.activeElement!.getAttribute('aria-selected')).toBe('true')
    expect(w.get('[data-test="sim-open"]').attributes('disabled')).toBeUndefined()
    // The stop follows the focus: Tab comes back to this cell.
    expect(tabStops(root)).toEqual([document.activeElement])
    await press('ArrowUp')
    await press('ArrowUp')
    expect(place()).toEqual([0, 0])
    await press('End')
    expect(place()).toEqual([0, perColumn - 1])
    // The last column is shorter: right from below its end lands on its last cell.
    await press('ArrowRight')
    expect(place()).toEqual([1, 7 - perColumn - 1])
    await press('ArrowLeft')
    await press('Home', { ctrlKey: true })
    expect(place()).toEqual([0, 0])
    await press('End', { ctrlKey: true })
    expect(place()).toEqual([1, 7 - perColumn - 1])
    expect(document.activeElement!.getAttribute('aria-selected')).toBe('true')
  })

  it('Enter opens the write dialog as a double click does; closing it gives the cell back the focus', async () => {
    const { core, w } = await grid(4)
    const cells = () => w.findAll<HTMLElement>('[data-test="data-cell"]').map((c) => c.element)
    cells()[0].focus()
    await press('ArrowDown')
    await press('Enter')
    const field = document.querySelector<HTMLInputElement>('[data-test="write-value"]')!
    expect(field.value).toBe('1')
    expect(document.activeElement).toBe(field)
    // Selected, so that what is typed replaces the value rather than extends it.
    expect([field.selectionStart, field.selectionEnd]).toEqual([0, 1])
    await press('Escape')
    expect(document.querySelector('[data-test="write-dialog"]')).toBeNull()
    expect(document.activeElement).toBe(cells()[1])
    await press('Enter')
    document.querySelector<HTMLInputElement>('[data-test="write-value"]')!.value = '9'
    document.querySelector<HTMLInputElement>('[data-test="write-value"]')!.dispatchEvent(new Event('input'))
    await press('Enter')
    expect(core.calls.find(([c]) => c === 'write_device')?.[1]).toMatchObject({ command: { address: 1, values: [9] } })
    expect(document.activeElement).toBe(cells()[1])
  })
})

describe('the Modbus window tabs from the keyboard', () => {
  it('F2 renames the focused window, Delete removes it and the tab now active takes the focus', async () => {
    const d: ModbusDevice = { id: 'dev-1', name: 'A', connection: { type: 'tcp', port: 1502 }, unit: { mode: 'any' }, registers: 'full', windows: [], simulations: [] }
    fakeCore({ read_device: () => ({ type: 'registers', values: [0] }), snapshot: () => ({ devices: [] }) })
    useModbusProjectStore().project = { format_version: 2, name: 'x', tick_interval_ms: 100, devices: [d] }
    useWindowsStore().createWindow('dev-1', undefined, { count: 1 })
    useWindowsStore().createWindow('dev-1', undefined, { count: 1 })
    const w = mount(DataView, { props: { device: d }, attachTo: document.body })
    await flushPromises()
    const tabs = () => w.findAll<HTMLElement>('[data-test="window-tab"]').map((t) => t.element)
    tabs()[0].focus()
    await press('F2')
    expect(document.querySelector('[data-test="rename-text"]')).not.toBeNull()
    await press('Escape')
    expect(document.querySelector('[data-test="rename-text"]')).toBeNull()
    expect(document.activeElement).toBe(tabs()[0])
    await press('Delete')
    expect(tabs()).toHaveLength(1)
    expect(document.activeElement).toBe(tabs()[0])
    // The last window stays.
    await press('Delete')
    expect(tabs()).toHaveLength(1)
  })
})

describe('the IEC 104 point table from the keyboard', () => {
  const station: IecStation = {
    id: 'a', name: 'a', port: 2404, commonAddr: 1,
    points: [
      { ioa: 1, kind: 'double', value: 2, writable: true },
      { ioa: 2, kind: 'single', value: 0, writable: false },
      { ioa: 16, kind: 'float', value: 60, writable: false },
    ],
  }
  async function table() {
    fakeCore({ iec_points: () => [], iec_snapshot: () => ({ devices: [] }) })
    useIecProjectStore().project = { formatVersion: 1, devices: [station] }
    const w = mount(IecDataView, { props: { device: station }, attachTo: document.body })
    await flushPromises()
    return w
  }
  const focusedIoa = () => (document.activeElement as HTMLElement).closest('tr')?.querySelectorAll('td')[1].textContent

  it('Enter opens the edit bar on the focused row; Escape and Cancel close it and hand the focus back', async () => {
    const w = await table()
    const root = w.get('[data-test="iec-points"]').element
    expect(tabStops(root)).toHaveLength(1)
    tabStops(root)[0].focus()
    await press('ArrowDown')
    await press('ArrowRight')
    expect(focusedIoa()).toBe('2')
    for (const close of ['Escape', 'Cancel', 'Escape in the table']) {
      const opener = document.activeElement
      await press('Enter')
      expect(w.get('[data-test="iec-editor"]').text(), close).toContain('IOA 2')
      expect(w.find('tbody tr.selected').exists()).toBe(true)
      if (close !== 'Escape in the table') (w.get('[data-test="iec-edit-kind"]').element as HTMLElement).focus()
      if (close.startsWith('Escape')) await press('Escape')
      else await w.get('[data-test="iec-edit-close"]').trigger('click')
      await flushPromises()
      expect(w.find('[data-test="iec-editor"]').exists(), close).toBe(false)
      // Closing is not removing: the point stays, unselected, and nothing is unsaved.
      expect(w.findAll('tbody tr')).toHaveLength(3)
      expect(w.find('tbody tr.selected').exists()).toBe(false)
      expect(w.find('[data-test="iec-unsaved"]').exists()).toBe(false)
      expect(document.activeElement, close).toBe(opener)
    }
  })

  it('removing the point the edit bar shows puts the focus on the row now in its place', async () => {
    const w = await table()
    const root = w.get('[data-test="iec-points"]').element
    tabStops(root)[0].focus()
    await press('ArrowDown')
    await press('Enter')
    ;(w.get('[data-test="iec-remove-point"]').element as HTMLElement).focus()
    await w.get('[data-test="iec-remove-point"]').trigger('click')
    await flushPromises()
    expect(w.findAll('tbody tr')).toHaveLength(2)
    expect(focusedIoa()).toBe('16')
    expect(tabStops(root)).toEqual([document.activeElement])
  })

  it('removing every point from its row\'s button leaves the focus on the Add button, not the page', async () => {
    const w = await table()
    const steps: [number, string | undefined][] = [[2, '2'], [1, '1'], [0, undefined]]
    for (const [left, next] of steps) {
      const buttons = w.findAll('[data-test="iec-points"] tbody button')
      const button = buttons[buttons.length - 1]
      ;(button.element as HTMLElement).focus()
      await button.trigger('click')
      await flushPromises()
      expect(w.findAll('[data-test="iec-points"] tbody tr')).toHaveLength(left)
      if (next !== undefined) expect(focusedIoa(), `${left} left`).toBe(next)
      else expect((document.activeElement as HTMLElement).dataset.test).toBe('iec-add-toggle')
    }
  })
})
