import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { h } from 'vue'
import { setTransport } from '../../src/bridge'
import TrafficView, { type TrafficFrame } from '../../src/components/widgets/TrafficView.vue'
import type { TrafficControl } from '../../src/components/widgets/TrafficControls.vue'
import { useI18nStore } from '../../src/stores/i18n'
import { DETAIL_PANEL_KEY, useUiStore } from '../../src/stores/ui'
import { fakeCore } from './fake-core'

interface Rec {
  id: number
  direction: 'recv' | 'send'
}

const rec = (id: number): Rec => ({ id, direction: id % 2 ? 'recv' : 'send' })
const frame = (r: Rec): TrafficFrame => ({ ts: 0, direction: r.direction, raw: [r.id & 0xff], invalid: null, chip: null })

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
  useI18nStore().setLocale('en')
})
afterEach(() => setTransport(null))

/** A list of `rows`, its count as "shown/passing" and its detail as the selected id (or "none"). */
function list(rows: Rec[], props: Record<string, unknown> = {}) {
  return mount(TrafficView<Rec>, {
    attachTo: document.body,
    props: {
      filter: useUiStore().listFilter('test'), choices: [], placeholder: '', rows, lost: 0, emptyText: 'empty',
      controls: ['detail', 'export', 'clear'], testids: { choices: 't-', count: 't-count', row: 't-row', clear: 't-clear', export: 't-export' },
      frame, ...props,
    },
    slots: {
      count: ({ shown, passing }: { shown: number; passing: number }) => `${shown}/${passing}`,
      detail: ({ selected }: { selected: Rec | null }) => h('i', { 'data-test': 't-detail' }, selected ? String(selected.id) : 'none'),
    },
  })
}

describe('TrafficView', () => {
  it('draws the newest 800 passing records and exports every passing one', async () => {
    let written = ''
    fakeCore({ 'plugin:dialog|save': () => '/tmp/f.csv', write_text_file: ({ content }) => void (written = String(content)) })
    const w = list(Array.from({ length: 801 }, (_, i) => rec(i + 1)), { csv: (rows: readonly Rec[]) => rows.map((r) => r.id).join(',') })
    expect(w.get('[data-test="t-count"]').text()).toBe('800/801')
    await w.get('[data-test="t-export"]').trigger('click')
    await flushPromises()
    expect(written.split(',')).toHaveLength(801)
    expect(useUiStore().toast).toBe('Exported 801 frames ✓')
  })

  it.each([
    ['among all records, a filtered-out selection stays in the detail', true, '1'],
    ['among the shown rows, a filtered-out selection leaves the detail empty', false, 'none'],
  ])('looks the selection up %s', async (_, fromAll, after) => {
    const all = [rec(1), rec(2)]
    const w = list(all, fromAll ? { selectFrom: all } : {})
    await w.findAll('[data-test="t-row"]')[0].trigger('click')
    expect(w.get('[data-test="t-detail"]').text()).toBe('1')
    await w.setProps({ rows: [all[1]] })
    expect(w.get('[data-test="t-detail"]').text()).toBe(after)
  })

  it.each([true, false])('selecting a row opens the detail panel when asked (%s), never storing the choice', async (opens) => {
    const ui = useUiStore()
    ui.detailPanelOpen = false
    const w = list([rec(1)], { opensDetail: opens })
    await w.get('[data-test="t-row"]').trigger('click')
    expect([ui.listFilter('test').selectedId, ui.detailPanelOpen, localStorage.getItem(DETAIL_PANEL_KEY)]).toEqual([1, opens, null])
    await w.get('[data-test="t-row"]').trigger('click')
    expect(ui.listFilter('test').selectedId).toBeNull()
  })

  it('is one Tab stop whose arrows move the selection from row to row, Escape dropping it', async () => {
    const ui = useUiStore()
    ui.detailPanelOpen = false
    const w = list([rec(1), rec(2), rec(3)])
    const rows = w.get('.rows')
    expect(rows.attributes('tabindex')).toBe('0')
    const selected = () => ui.listFilter('test').selectedId
    const keys: [string, number | null][] = [
      ['ArrowUp', 3], ['ArrowUp', 2], ['Home', 1], ['ArrowUp', 1], ['ArrowDown', 2], ['End', 3], ['ArrowDown', 3], ['Escape', null], ['ArrowDown', 1],
    ]
    for (const [key, id] of keys) {
      await rows.trigger('keydown', { key })
      expect(selected(), key).toBe(id)
    }
    expect([ui.detailPanelOpen, w.get('[data-test="t-detail"]').text()]).toEqual([true, '1'])
  })

  it('is a named list box to a screen reader, its selected row the active option as the arrows move', async () => {
    const w = list([rec(1), rec(2)])
    const rows = w.get('.rows')
    const options = () => w.findAll('[data-test="t-row"]')
    expect([rows.attributes('role'), rows.attributes('aria-label')]).toEqual(['listbox', 'Frame list'])
    expect(options().map((o) => [o.attributes('role'), o.attributes('aria-selected')])).toEqual([['option', 'false'], ['option', 'false']])
    // The arrow is read as the direction's word.
    expect(options().map((o) => o.get('.dir').attributes('aria-label'))).toEqual(['Recv', 'Send'])
    expect(rows.attributes('aria-activedescendant')).toBeUndefined()
    for (const [key, at] of [['ArrowDown', 0], ['ArrowDown', 1]] as const) {
      await rows.trigger('keydown', { key })
      const active = rows.attributes('aria-activedescendant')
      expect(active, key).toBe(options()[at].attributes('id'))
      expect(options()[at].attributes('aria-selected')).toBe('true')
    }
    // A selection the filter no longer shows is no option of the list.
    await w.setProps({ rows: [rec(1)] })
    expect(rows.attributes('aria-activedescendant')).toBeUndefined()
  })

  it('clear asks the owner to empty its records and drops the selection', async () => {
    const w = list([rec(1)])
    await w.get('[data-test="t-row"]').trigger('click')
    await w.get('[data-test="t-clear"]').trigger('click')
    expect(w.emitted('clear')).toHaveLength(1)
    expect(useUiStore().listFilter('test').selectedId).toBeNull()
  })

  it.each<[string, Record<string, unknown>, string[], (string | undefined)[]]>([
    ['labelled, in the toolbar', {}, ['Detail panel', 'Auto-scroll', 'Clear'], [undefined, undefined, undefined]],
    ['as icons named by their tooltips, in the tab bar', { tabs: [{ key: 'a', label: 'A' }], tab: 'a' }, ['▤', '↧', '⌫'], ['Detail panel', 'Auto-scroll', 'Clear']],
  ])('draws the controls in the given order, %s', (_, props, texts, titles) => {
    const controls: TrafficControl[] = ['detail', 'autoScroll', 'clear']
    const w = list([], { ...props, controls })
    const buttons = w.findAll(props.tabs ? '.tabs .btn' : '.toolbar .btn')
    expect(buttons.map((b) => b.text())).toEqual(texts)
    expect(buttons.map((b) => b.attributes('title'))).toEqual(titles)
  })
})

describe('TrafficView in a hidden view', () => {
  // The list inside a workspace view that can be hidden; its rows come from a store-like ref.
  async function hosted() {
    const { default: WorkspaceView } = await import('../../src/components/workspace/WorkspaceView.vue')
    const { ref, defineComponent } = await import('vue')
    const rows = ref<Rec[]>([])
    const shown = ref(true)
    const Host = defineComponent({
      setup: () => () =>
        h(WorkspaceView, { shown: shown.value, name: 'test-frames' }, () =>
          h(TrafficView<Rec>, {
            filter: useUiStore().listFilter('test'), choices: [], placeholder: '', rows: rows.value, lost: 0, emptyText: 'empty',
            controls: ['clear'], testids: { choices: 't-', count: 't-count', row: 't-row' }, frame,
          }, { count: ({ shown: n, passing }: { shown: number; passing: number }) => `${n}/${passing}` }),
        ),
    })
    const w = mount(Host, { attachTo: document.body })
    // A row's one octet (its id's low byte), as the hex or mixed display writes it.
    const ids = () => w.findAll('[data-test="t-row"]').map((r) => Number.parseInt(r.find('.hex-line, .hex-wrap').text(), 16))
    return { w, rows, shown, ids }
  }

  it('draws nothing while hidden and, once shown, the exact newest records in order', async () => {
    const { w, rows, shown, ids } = await hosted()
    const upTo = (n: number, from = 1) => Array.from({ length: n - from + 1 }, (_, i) => rec(from + i))
    // Each step: what the store holds, whether the view is shown, then the count it reads.
    const steps: { rows: Rec[]; shown: boolean; count: string; last?: number }[] = [
      { rows: upTo(5), shown: true, count: '5/5', last: 5 },
      { rows: upTo(5), shown: false, count: '5/5' },
      // Batches arriving while hidden: the drawn rows stay as they were.
      { rows: upTo(40), shown: false, count: '5/40' },
      { rows: upTo(900), shown: false, count: '5/900' },
      // Shown again: the newest 800 of everything that arrived, none lost or reordered.
      { rows: upTo(900), shown: true, count: '800/900', last: 900 },
      // A clear while hidden is drawn once shown.
      { rows: [], shown: false, count: '800/0' },
      { rows: upTo(903, 901), shown: true, count: '3/3', last: 903 },
    ]
    for (const s of steps) {
      rows.value = s.rows
      shown.value = s.shown
      await flushPromises()
      expect(w.find('[data-test="t-count"]').text()).toBe(s.count)
      if (s.last !== undefined) {
        const drawn = ids()
        expect(drawn.at(-1)).toBe(s.last & 0xff)
        for (let i = 1; i < drawn.length; i++) expect(drawn[i]).toBe((drawn[i - 1] + 1) & 0xff)
      }
    }
    w.unmount()
  })
})
