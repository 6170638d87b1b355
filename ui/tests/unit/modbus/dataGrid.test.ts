import { mount } from '@vue/test-utils'
import { describe, expect, it, vi } from 'vitest'
import DataGrid from '../../../src/modbus/DataGrid.vue'
import { buildCells } from '../../../src/modbus/values'

// Every cell the grid draws places itself through gridCell: its calls count the cells drawn.
const placed = vi.hoisted(() => ({ count: 0 }))
vi.mock('../../../src/components/widgets/gridKeys', async (original) => {
  const actual = await original<typeof import('../../../src/components/widgets/gridKeys')>()
  return { ...actual, gridCell: (line: number, pos: number) => (placed.count++, actual.gridCell(line, pos)) }
})

const props = (values: number[], over: Record<string, unknown> = {}) => ({
  cells: buildCells(3, 0, values.length, 'dec', values), style: 'modern' as const, showNotes: false, notes: {}, simulated: new Set<number>(),
  selected: null, classicWidth: 6, simBadge: 'Sim', label: 'Holding registers', ...over,
})

describe('Modbus data grid', () => {
  it('an answer redraws the cells whose value changed, not the whole window', async () => {
    const values = Array.from({ length: 125 }, (_, i) => i)
    const w = mount(DataGrid, { props: props(values) })
    // Each step: the next answer, and how many cells it draws again.
    const steps: [string, number[], Record<string, unknown>, number][] = [
      ['the same values', [...values], {}, 0],
      ['one register changed', values.map((v, i) => (i === 7 ? 700 : v)), {}, 1],
      ['two more changed', values.map((v, i) => (i === 7 ? 700 : i === 9 || i === 100 ? 900 : v)), {}, 2],
      ['a cell selected', values.map((v, i) => (i === 7 ? 700 : i === 9 || i === 100 ? 900 : v)), { selected: 3 }, 1],
    ]
    for (const [what, next, over, drawn] of steps) {
      placed.count = 0
      await w.setProps(props(next, over))
      expect(placed.count, what).toBe(drawn)
      const texts = w.findAll('[data-test="cell-value"]').map((c) => c.text())
      expect(texts, what).toEqual(next.map(String))
    }
  })

  it('a cell drawn with an earlier answer opens the write dialog and its note on the value shown now', async () => {
    const w = mount(DataGrid, { props: props([1, 2, 3]) })
    await w.setProps(props([1, 5, 3]))
    await w.setProps(props([1, 5, 3], { selected: 0 }))
    const cell = w.findAll('[data-test="data-cell"]')[1]
    await cell.trigger('dblclick')
    await cell.trigger('click')
    await cell.trigger('contextmenu')
    const texts = (name: 'write' | 'select' | 'note') => (w.emitted(name) ?? []).map(([c]) => (c as { text: string }).text)
    expect([texts('write'), texts('select'), texts('note')]).toEqual([['5'], ['5'], ['5']])
  })
})
