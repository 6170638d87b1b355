import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, nextTick } from 'vue'
import AppInfoMenu from '../../src/components/shell/AppInfoMenu.vue'
import ToastHost from '../../src/components/shell/ToastHost.vue'
import DeviceDialogActions from '../../src/components/widgets/DeviceDialogActions.vue'
import AppTabs from '../../src/components/shell/AppTabs.vue'
import type { DeviceFault } from '../../src/lib/deviceFaults'
import NoDeviceState from '../../src/components/widgets/NoDeviceState.vue'
import { useIecProjectStore } from '../../src/iec104/iecProject'
import { useModbusProjectStore } from '../../src/modbus/modbusProject'
// The registry tells the stores which protocols are served beside them.
import '../../src/protocols/registry'
import EntityCard from '../../src/components/sidebar/EntityCard.vue'
import FlagDot from '../../src/components/widgets/FlagDot.vue'
import DiagHealthChip from '../../src/diagnostics/DiagHealthChip.vue'
import DialogShell from '../../src/components/widgets/DialogShell.vue'
import DialogTabs from '../../src/components/widgets/DialogTabs.vue'
import { dialogTop } from '../../src/components/widgets/dialogFocus'
import FrameRowChrome from '../../src/components/widgets/FrameRowChrome.vue'
import HexTable from '../../src/components/widgets/HexTable.vue'
import ResourceFilter from '../../src/components/widgets/ResourceFilter.vue'
import SegmentedControl from '../../src/components/widgets/SegmentedControl.vue'
import FrameDisplaySegment from '../../src/components/widgets/FrameDisplaySegment.vue'
import TrafficControls from '../../src/components/widgets/TrafficControls.vue'
import { useUiStore } from '../../src/stores/ui'
import { useI18nStore } from '../../src/stores/i18n'
import { connection } from '../../src/bridge'
import SerialParamsFieldset from '../../src/components/widgets/SerialParamsFieldset.vue'
import Sparkline from '../../src/components/widgets/Sparkline.vue'
import StatusPill from '../../src/components/widgets/StatusPill.vue'
import { baudChoices, portToFill, STANDARD_BAUDS, type SerialSettings } from '../../src/lib/serial'

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
})

describe('HexTable', () => {
  it('shows a dash for no bytes', () => {
    expect(mount(HexTable, { props: { bytes: [] } }).text()).toBe('—')
    expect(mount(HexTable).text()).toBe('—')
  })
  it('draws offsets, padded hex and printable characters', () => {
    const w = mount(HexTable, { props: { bytes: [0x48, 0x69, 126, 127, 0, 1, 2, 3, 0x41] } })
    const rows = w.findAll('.hex-row').map((r) => r.findAll('span').map((s) => s.text()))
    expect(rows[0]).toEqual(['0000', '48 69 7E 7F 00 01 02 03', 'Hi~.....'])
    expect(rows[1][0]).toBe('0008')
    expect(w.findAll('.hex')[1].element.textContent).toBe('41'.padEnd(23))
  })
})

describe('FrameRowChrome', () => {
  const base = { time: '09:05:03.042', direction: 'recv', hex: '01 03 00', byteCount: 3 }
  it('mixed mode with an invalid frame shows the badge and the hex line in the error colour', () => {
    const w = mount(FrameRowChrome, { props: { ...base, mode: 'mixed', invalid: 'bad crc', invalidLabel: 'BAD!' }, slots: { summary: 'sum' } })
    expect(w.find('.bad').text()).toBe('BAD!')
    expect(w.find('.bad').attributes('title')).toBe('bad crc')
    const line = w.find('.hex-wrap')
    expect(line.text()).toBe('01 03 00')
    expect(line.classes()).toContain('t-error')
    expect(w.find('.bytes').text()).toBe('3B')
    expect(line.attributes('title')).toBe('bad crc')
  })
  it('mixed mode keeps a long hex line to one line, the whole text in its tooltip', () => {
    const hex = Array.from({ length: 200 }, () => 'AB').join(' ')
    const line = mount(FrameRowChrome, { props: { ...base, hex, mode: 'mixed' } }).find('.hex-wrap')
    expect(line.attributes('title')).toBe(hex)
  })
  it('hex mode puts the reason before the hex in the tooltip', () => {
    const w = mount(FrameRowChrome, { props: { ...base, direction: 'send', mode: 'hex', invalid: 'short' } })
    expect(w.find('.hex-line').attributes('title')).toBe('short · 01 03 00')
    expect(w.find('.dir').classes()).toContain('t-send')
    expect(w.find('.hex-wrap').exists()).toBe(false)
  })
  it('emits click', async () => {
    const w = mount(FrameRowChrome, { props: { ...base, mode: 'summary' } })
    await w.trigger('click')
    expect(w.emitted('click')).toHaveLength(1)
  })
})

describe('serial settings', () => {
  it.each([
    [9600, STANDARD_BAUDS],
    [250000, [...STANDARD_BAUDS, 250000]],
    [0, STANDARD_BAUDS],
    [-5, STANDARD_BAUDS],
    [9600.5, STANDARD_BAUDS],
  ])('baud %d', (baud, choices) => expect(baudChoices(baud)).toEqual(choices))

  it.each([
    ['', [], 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', '/dev/tty.usbserial'],
    ['', [], 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'COM1'],
    ['', [], 'Mozilla/5.0 (X11; Linux x86_64)', '/dev/ttyUSB0'],
    ['', [{ port_name: '/dev/ttyS4' }], 'Mozilla/5.0 (Macintosh)', '/dev/ttyS4'],
    ['/dev/mine', [], 'Mozilla/5.0 (Macintosh)', null],
  ])('port %j listed %j', (current, listed, agent, fill) => expect(portToFill(current, listed, agent)).toBe(fill))

  const settings: SerialSettings = { port: '', baudRate: 250000, dataBits: 8, stopBits: 1, parity: 'none', flowControl: 'none' }

  it('lists ports on first show, fills an empty port and emits whole records', async () => {
    const listPorts = vi.fn(async () => [{ port_name: '/dev/ttyACM0', description: 'USB' }])
    const w = mount(SerialParamsFieldset, { props: { modelValue: settings, listPorts, t: (k: string) => k } })
    await vi.waitFor(() => expect(w.emitted('update:modelValue')).toBeTruthy())
    expect(w.emitted('update:modelValue')![0][0]).toEqual({ ...settings, port: '/dev/ttyACM0' })
    expect(w.findAll('select')[0].findAll('option').map((o) => o.text()).at(-1)).toBe('250000')
    expect(w.find('input').attributes('placeholder')).toBe('COM1 / /dev/ttyUSB0')
    expect(w.find('[data-test="serial-none"]').exists()).toBe(false)
  })

  it('logs a failed listing and falls back to the platform port', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const listPorts = vi.fn(async () => Promise.reject('no access'))
    const w = mount(SerialParamsFieldset, { props: { modelValue: settings, listPorts, t: (k: string) => k, sections: ['port'] } })
    await vi.waitFor(() => expect(w.emitted('update:modelValue')).toBeTruthy())
    expect(error).toHaveBeenCalledWith('list serial ports failed:', 'no access')
    expect(w.find('input').attributes('placeholder')).toBe('serial.noPorts')
    // The placeholder is hidden by the port filled in: the field says no port was found.
    await w.setProps({ modelValue: { ...settings, port: '/dev/ttyUSB0' } })
    expect(w.get('[data-test="serial-none"]').text()).toBe('serial.noPorts')
    expect(w.findAll('select')).toHaveLength(0)
  })

  it('does not list ports without the port section', () => {
    const listPorts = vi.fn(async () => [])
    mount(SerialParamsFieldset, { props: { modelValue: settings, listPorts, t: (k: string) => k, sections: ['line'] } })
    expect(listPorts).not.toHaveBeenCalled()
  })
})

describe('small widgets', () => {
  it('Sparkline draws nothing for one point and a line with a dot for more', () => {
    expect(mount(Sparkline, { props: { points: [3], label: 'cpu' } }).find('path').exists()).toBe(false)
    const w = mount(Sparkline, { props: { points: [0, 5, 10], label: 'cpu' } })
    expect(w.find('path').attributes('d')).toBe('M0.0 22.0 L30.0 12.0 L60.0 2.0')
    expect([w.find('circle').attributes('cx'), w.find('circle').attributes('cy')]).toEqual(['60.0', '2.0'])
  })
  it('choosers and switches say which of them is on to assistive technology, not by colour alone', async () => {
    const pressed = (w: ReturnType<typeof mount>) => w.findAll('button').map((b) => b.attributes('aria-pressed') ?? '-').join(' ')
    const cases: [string, () => ReturnType<typeof mount>, string][] = [
      ['segmented', () => mount(SegmentedControl, { props: { options: [{ value: 'a', label: 'A' }, { value: 'b', label: 'B' }], modelValue: 'b' } }), 'false true'],
      ['display switch', () => mount(FrameDisplaySegment, { props: { modelValue: 'mixed', labels: { hex: 'H', summary: 'S', mixed: 'M' } } }), 'false false true'],
      // Auto-scroll on, the detail panel off; export and clear are no switches.
      ['traffic buttons', () => {
        const ui = useUiStore()
        ui.autoScroll = true
        if (ui.detailPanelOpen) ui.toggleDetailPanel()
        return mount(TrafficControls, { props: { controls: ['autoScroll', 'detail', 'export', 'clear'], testids: {} } })
      }, 'true false - -'],
    ]
    for (const [what, make, expected] of cases) expect(pressed(make()), what).toBe(expected)
    const w = mount(TrafficControls, { props: { controls: ['autoScroll', 'detail'], testids: {} } })
    await w.findAll('button')[1].trigger('click')
    expect(pressed(w)).toBe('true true')
  })

  it('traffic buttons drawn as icons are named by their word, in the locale', () => {
    useI18nStore().setLocale('en')
    const w = mount(TrafficControls, { props: { controls: ['autoScroll', 'detail', 'clear'], icons: true, testids: {} } })
    expect(w.findAll('button').map((b) => b.attributes('aria-label'))).toEqual(['Auto-scroll', 'Detail panel', 'Clear'])
  })

  it('a yes/no dot and the health chip say in words what their colour shows, in the locale', () => {
    const i18n = useI18nStore()
    const cases: [string, 'en' | 'zh', () => ReturnType<typeof mount>, string][] = [
      ['dot on', 'en', () => mount(FlagDot, { props: { on: true, label: 'Writable' } }), 'Writable: yes'],
      ['dot off', 'en', () => mount(FlagDot, { props: { on: false, label: 'Writable' } }), 'Writable: no'],
      ['dot off', 'zh', () => mount(FlagDot, { props: { on: false, label: '存档' } }), '存档:否'],
      ['chip', 'en', () => mount(DiagHealthChip, { props: { health: 'warn', text: 'Notice', title: 'Diagnostics' } }), 'Diagnostics: Notice'],
    ]
    for (const [what, locale, make, expected] of cases) {
      i18n.setLocale(locale)
      const el = make().element as HTMLElement
      expect(el.getAttribute('aria-label'), `${what} ${locale}`).toBe(expected)
    }
  })

  it('SegmentedControl does not emit for a disabled option', async () => {
    const w = mount(SegmentedControl, {
      props: { options: [{ value: 'a', label: 'A' }, { value: 'b', label: 'B', disabled: true }], modelValue: 'a' },
    })
    await w.findAll('button')[1].trigger('click')
    await w.findAll('button')[0].trigger('click')
    expect(w.emitted('update:modelValue')).toEqual([['a']])
  })
  it('a device card whose long name ends in an ellipsis gives the whole name in its tooltip', () => {
    const name = 'Pump station north-east compressor building 7, main feed controller'
    const w = mount(EntityCard, { props: { selected: false, entry: { kind: 'modbus', id: 'm', name, running: false, switching: false, fault: null, unit: null, display: { label: 'Modbus TCP', summary: ':502' } } } })
    expect(w.get('.name').attributes('title')).toBe(name)
  })
  it('a device card keeps why it does not serve, in words the user can act on, in the locale', async () => {
    const entry = (fault: DeviceFault | null) => ({ kind: 'iec' as const, id: 'i', name: 'RTU', running: false, switching: false, fault, unit: null, display: { label: 'IEC 60870-5-104', summary: ':2404' } })
    const taken = 'failed to bind TCP listener 0.0.0.0:2404: Address already in use (os error 98)'
    const w = mount(EntityCard, { props: { selected: false, entry: entry({ message: taken, startFailed: true }) } })
    expect([w.get('[data-test="pill-fault"]').text(), w.get('[data-test="card-fault"]').text()]).toEqual(['启动失败', '端口 2404 已被其他程序或本工程的另一台设备占用:请先停止占用者,或在设备设置中改用其他端口。'])
    expect(w.get('[data-test="card-fault"]').attributes('title')).toBe(`启动失败: ${taken}\n端口 2404 已被其他程序或本工程的另一台设备占用:请先停止占用者,或在设备设置中改用其他端口。`)
    await w.setProps({ entry: entry({ message: 'serial line closed', startFailed: false }) })
    expect([w.get('[data-test="pill-fault"]').text(), w.get('[data-test="card-fault"]').text()]).toEqual(['故障', 'serial line closed'])
    await w.setProps({ entry: entry(null) })
    expect(w.find('[data-test="card-fault"]').exists()).toBe(false)
  })
  it('a data view without a device points to the list, or to New while no protocol has a device', async () => {
    const w = mount(NoDeviceState, { props: { title: 'pick one' } })
    expect(w.text()).toBe('还没有设备,点击“新建”创建一个')
    useModbusProjectStore().project = { format_version: 2, name: 'p', devices: [] }
    useIecProjectStore().project = { formatVersion: 1, devices: [{ id: 'iec-1', name: 'S', port: 2404, commonAddr: 1, points: [] }] } as never
    await nextTick()
    expect(w.text()).toBe('pick one')
  })
  it('StatusPill follows the locale', async () => {
    const w = mount(StatusPill, { props: { running: true } })
    expect(w.text()).toBe('运行中')
    await w.setProps({ running: false })
    expect(w.text()).toBe('未运行')
  })
  it('ResourceFilter clears on Escape only while it has the focus', async () => {
    const w = mount(ResourceFilter, { props: { modelValue: 'abc' }, attachTo: document.body })
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(w.emitted('update:modelValue')).toBeUndefined()
    ;(w.find('input').element as HTMLInputElement).focus()
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(w.emitted('update:modelValue')).toEqual([['']])
    await w.find('.clear').trigger('click')
    expect(w.emitted('update:modelValue')).toHaveLength(2)
    w.unmount()
  })
  it('ResourceFilter takes Ctrl+F', async () => {
    const w = mount(ResourceFilter, { props: { modelValue: '' }, attachTo: document.body })
    const event = new KeyboardEvent('keydown', { key: 'f', ctrlKey: true, cancelable: true })
    window.dispatchEvent(event)
    await nextTick()
    expect(document.activeElement).toBe(w.find('input').element)
    expect(event.defaultPrevented).toBe(true)
    w.unmount()
  })
})

describe('VirtualList', () => {
  it('draws only the rows in view plus the margin', async () => {
    const { default: VirtualList } = await import('../../src/components/widgets/VirtualList.vue')
    const items = Array.from({ length: 1000 }, (_, i) => i)
    const w = mount(VirtualList, {
      props: { items, rowHeight: 20, overscan: 4 },
      slots: { default: '<template #default="{ item }"><span class="cell">{{ item }}</span></template>' },
    })
    await nextTick()
    const drawn = w.findAll('.cell').map((c) => Number(c.text()))
    expect(drawn.length).toBeLessThan(40)
    expect(drawn[0]).toBe(0)
    expect((w.element.firstElementChild as HTMLElement).style.height).toBe('20000px')
  })

  it('following, draws the newest rows in the update that brings them, across batches and a clear', async () => {
    const { default: VirtualList } = await import('../../src/components/widgets/VirtualList.vue')
    const upTo = (n: number) => Array.from({ length: n }, (_, i) => i)
    const w = mount(VirtualList, {
      props: { items: upTo(1000), rowHeight: 20, overscan: 4, follow: true },
      slots: { default: '<template #default="{ item }"><span class="cell">{{ item }}</span></template>' },
    })
    for (const n of [1000, 1037, 5, 0, 2000]) {
      await w.setProps({ items: upTo(n) })
      const drawn = w.findAll('.cell').map((c) => Number(c.text()))
      expect(drawn.at(-1) ?? -1).toBe(n - 1)
      expect(drawn).toEqual(upTo(drawn.length).map((i) => n - drawn.length + i))
    }
  })

  it('not following, keeps the rows in view where they are while the oldest drop and new ones come', async () => {
    const { default: VirtualList } = await import('../../src/components/widgets/VirtualList.vue')
    const from = (a: number, n: number) => Array.from({ length: n }, (_, i) => a + i)
    const w = mount(VirtualList, {
      props: { items: from(0, 1000), rowHeight: 20, overscan: 0 },
      slots: { default: '<template #default="{ item }"><span class="cell">{{ item }}</span></template>' },
    })
    const scroller = w.element as HTMLElement
    scroller.scrollTop = 500 * 20 + 7
    await w.trigger('scroll')
    const firstDrawn = () => Number(w.find('.cell').text())
    expect(firstDrawn()).toBe(500)
    // The rows in view stay, whether still listed at the cap or after appends alone; once the first of them is
    // dropped the list shows the oldest left; a list with none of them left stays where it was.
    const cases: [number[], number, number][] = [
      [from(100, 1000), 500, 400 * 20 + 7],
      [from(150, 1000), 500, 350 * 20 + 7],
      [from(150, 1050), 500, 350 * 20 + 7],
      [from(600, 1000), 600, 0],
      [from(5000, 1000), 5000, 0],
    ]
    for (const [items, first, at] of cases) {
      await w.setProps({ items })
      await nextTick()
      expect([firstDrawn(), scroller.scrollTop]).toEqual([first, at])
    }
  })

  it('not following, keeps the row at the top when its rows change height', async () => {
    const { default: VirtualList } = await import('../../src/components/widgets/VirtualList.vue')
    const w = mount(VirtualList, {
      props: { items: Array.from({ length: 1000 }, (_, i) => i), rowHeight: 22, overscan: 0 },
      slots: { default: '<template #default="{ item }"><span class="cell">{{ item }}</span></template>' },
    })
    const scroller = w.element as HTMLElement
    scroller.scrollTop = 300 * 22
    await w.trigger('scroll')
    for (const rowHeight of [40, 22]) {
      await w.setProps({ rowHeight })
      await nextTick()
      expect([Number(w.find('.cell').text()), scroller.scrollTop]).toEqual([300, 300 * rowHeight])
    }
  })
})

describe('PointTable', () => {
  // A large table whose IOA cells note the rows they are drawn for.
  async function table() {
    const { default: PointTable } = await import('../../src/components/widgets/PointTable.vue')
    const drawn: string[] = []
    const rows = Array.from({ length: 2000 }, (_, i) => ({ key: String(i + 1), cells: { ioa: { text: String(i + 1) }, value: { text: String(i) } } }))
    const w = mount(PointTable, {
      props: { columns: [{ key: 'ioa', label: 'IOA' }, { key: 'value', label: 'Value' }], rows, selectedKey: undefined as string | undefined },
      slots: { 'cell-ioa': (p: { row: { key: string } }) => (drawn.push(p.row.key), p.row.key) },
    })
    await nextTick()
    return { w, rows, drawn }
  }

  it('draws the rows in view, with spacers and the row count standing for the rest', async () => {
    const { w } = await table()
    const shown = w.findAll('tbody tr[aria-selected]')
    expect(shown.length).toBeGreaterThan(0)
    expect(shown.length).toBeLessThan(60)
    expect(shown[0].attributes('aria-rowindex')).toBe('2')
    expect(w.find('table').attributes('aria-rowcount')).toBe('2001')
    expect(w.findAll('tbody tr.spacer')).toHaveLength(1)
    expect(w.find('tbody tr.spacer').attributes('style')).toContain(`height: ${(2000 - shown.length) * 22}px`)
  })

  it('draws again only the rows whose selection or data changed', async () => {
    const { w, rows, drawn } = await table()
    const cases: { change: () => Promise<unknown>; redrawn: string[] }[] = [
      { change: () => w.setProps({ selectedKey: '3' }), redrawn: ['3'] },
      { change: () => w.setProps({ selectedKey: '5' }), redrawn: ['3', '5'] },
      { change: () => w.setProps({ selectedKey: undefined }), redrawn: ['5'] },
      { change: () => w.setProps({ rows: rows.map((r, i) => (i === 6 ? { ...r, cells: { ...r.cells, value: { text: 'x' } } } : r)) }), redrawn: ['7'] },
    ]
    for (const c of cases) {
      drawn.length = 0
      await c.change()
      expect([...drawn].sort()).toEqual(c.redrawn)
    }
    expect(w.find('tbody tr[aria-selected="true"]').exists()).toBe(false)
  })
})

describe('DialogTabs', () => {
  const TABS = [{ id: 'env', label: 'Environment' }, { id: 'run', label: 'Runtime' }, { id: 'box', label: 'Blackbox' }]
  // The same keys in every row of tabs: a dialog's, and the header's Data and Frames.
  const rows: [string, string][] = [
    ['DialogTabs', `<DialogTabs v-model="tab" :tabs="tabs" />`],
    ['AppTabs', `<AppTabs v-model="tab" :items="tabs.map((t) => ({ key: t.id, label: t.label, icon: '' }))" />`],
  ]

  describe.each(rows)('%s', (_, template) => {
    it.each([
      ['ArrowRight', 'run', 'box'],
      ['ArrowRight', 'box', 'env'],
      ['ArrowLeft', 'run', 'env'],
      ['ArrowLeft', 'env', 'box'],
      ['Home', 'box', 'env'],
      ['End', 'env', 'box'],
    ])('%s on %s shows and focuses %s; only the tab shown is a Tab stop', async (key, from, to) => {
      document.body.innerHTML = ''
      const w = mount(defineComponent({
        components: { DialogTabs, AppTabs },
        data: () => ({ tab: from }),
        template,
        computed: { tabs: () => TABS },
      }), { attachTo: document.body })
      const buttons = () => [...document.querySelectorAll<HTMLButtonElement>('[role="tab"]')]
      expect(buttons().map((b) => b.tabIndex)).toEqual(TABS.map((t) => (t.id === from ? 0 : -1)))
      buttons()[TABS.findIndex((t) => t.id === from)].focus()
      buttons()[0].dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }))
      await nextTick()
      await nextTick()
      expect((w.vm as unknown as { tab: string }).tab).toBe(to)
      expect(document.activeElement?.textContent?.trim()).toBe(TABS.find((t) => t.id === to)!.label)
      expect(buttons().map((b) => b.tabIndex)).toEqual(TABS.map((t) => (t.id === to ? 0 : -1)))
      w.unmount()
    })
  })

  it('a dialog with no field to type into begins at the tab it shows, not at the first tab', async () => {
    document.body.innerHTML = ''
    const w = mount(defineComponent({
      components: { DialogShell, DialogTabs },
      data: () => ({ open: false, tab: 'run' }),
      computed: { tabs: () => TABS },
      template: `<div><DialogShell v-model:show="open" title="D"><DialogTabs v-model="tab" :tabs="tabs" /><button id="refresh">refresh</button></DialogShell></div>`,
    }), { attachTo: document.body })
    await w.setData({ open: true })
    await nextTick()
    await nextTick()
    expect(document.activeElement?.textContent).toBe('Runtime')
    w.unmount()
  })
})

describe('DialogShell', () => {
  // Two dialogs, one over the other, each with its own opener; the second holds a search box.
  const Host = defineComponent({
    components: { DialogShell, ResourceFilter },
    data: () => ({ a: false, b: false, q: 'abc' }),
    template: `
      <div>
        <button id="open-a" @click="a = true">a</button>
        <DialogShell v-model:show="a" title="A"><input id="a1" /><button id="open-b" @click="b = true">b</button></DialogShell>
        <DialogShell v-model:show="b" title="B"><ResourceFilter v-model="q" /><button id="b2">ok</button></DialogShell>
      </div>`,
  })
  const key = (key: string, shiftKey = false) => {
    const event = new KeyboardEvent('keydown', { key, shiftKey, bubbles: true, cancelable: true })
    ;(document.activeElement ?? document.body).dispatchEvent(event)
    return event
  }
  const active = () => (document.activeElement as HTMLElement | null)?.id || document.activeElement?.getAttribute('aria-label') || document.activeElement?.tagName

  it('begins at its first field, keeps Tab inside, closes the top one on Escape and gives the focus back', async () => {
    document.body.innerHTML = ''
    const w = mount(Host, { attachTo: document.body })
    ;(document.getElementById('open-a') as HTMLButtonElement).focus()
    ;(document.getElementById('open-a') as HTMLButtonElement).click()
    await nextTick()
    await nextTick()
    expect(active()).toBe('a1')
    // From the last element Tab goes round to the first (the close button); Shift+Tab back again.
    ;(document.getElementById('open-b') as HTMLElement).focus()
    expect(key('Tab').defaultPrevented).toBe(true)
    expect(active()).toBe('Close dialog')
    key('Tab', true)
    expect(active()).toBe('open-b')

    ;(document.getElementById('open-b') as HTMLButtonElement).focus()
    ;(document.getElementById('open-b') as HTMLButtonElement).click()
    await nextTick()
    await nextTick()
    // The search box takes the first Escape to clear its text; the next closes only the top dialog.
    expect((document.activeElement as HTMLInputElement).value).toBe('abc')
    key('Escape')
    await nextTick()
    expect(w.vm.$data).toMatchObject({ a: true, b: true, q: '' })
    key('Escape')
    await nextTick()
    expect(w.vm.$data).toMatchObject({ a: true, b: false })
    expect(active()).toBe('open-b')
    key('Escape')
    await nextTick()
    expect(w.vm.$data).toMatchObject({ a: false, b: false })
    expect(active()).toBe('open-a')
    w.unmount()
  })

  it('begins at a pre-filled field with its text selected, so typing replaces the value rather than extending it', async () => {
    document.body.innerHTML = ''
    const w = mount(defineComponent({
      components: { DialogShell },
      data: () => ({ open: false }),
      template: `<div><DialogShell v-model:show="open" title="W"><input id="f" value="1234" /><button id="ok">ok</button></DialogShell></div>`,
    }), { attachTo: document.body })
    await w.setData({ open: true })
    await nextTick()
    await nextTick()
    const el = document.activeElement as HTMLInputElement
    expect([el.id, el.selectionStart, el.selectionEnd]).toEqual(['f', 0, 4])
    w.unmount()
  })

  it('draws the dialog opened last over the others, whichever was made first', async () => {
    // The path prompt is made before the diagnostics dialog, and asked for from inside it.
    document.body.innerHTML = ''
    const w = mount(defineComponent({
      components: { DialogShell },
      data: () => ({ prompt: false, diag: false }),
      template: `<div><DialogShell v-model:show="prompt" title="Prompt"><input id="p" /></DialogShell>
        <DialogShell v-model:show="diag" title="Diagnostics"><button id="export" @click="prompt = true">export</button></DialogShell></div>`,
    }), { attachTo: document.body })
    const layer = (title: string) => Number(document.querySelector<HTMLElement>(`[aria-label="${title}"]`)!.parentElement!.style.zIndex)
    await w.setData({ diag: true })
    await nextTick()
    ;(document.getElementById('export') as HTMLButtonElement).click()
    await nextTick()
    await nextTick()
    expect(layer('Prompt')).toBeGreaterThan(layer('Diagnostics'))
    // Closed and asked for again, it is drawn over the diagnostics again; alone, at the bottom layer.
    await w.setData({ prompt: false })
    await nextTick()
    await w.setData({ prompt: true })
    await nextTick()
    expect(layer('Prompt')).toBeGreaterThan(layer('Diagnostics'))
    await w.setData({ prompt: false, diag: false })
    await nextTick()
    await w.setData({ prompt: true })
    await nextTick()
    expect(layer('Prompt')).toBe(50)
    w.unmount()
  })

  it.each([
    ['a text field', '#t', {}, 1],
    ['a number field', '#n', {}, 1],
    ['a check box', '#c', {}, 0],
    ['a button', '#b', {}, 0],
    ['a list', '#s', {}, 0],
    ['a text area', '#a', {}, 0],
    ['a text field with Shift', '#t', { shiftKey: true }, 0],
    ['a text field while an input method composes', '#t', { isComposing: true }, 0],
  ])('Enter in %s submits the dialog %i times', async (_, field, init, submits) => {
    document.body.innerHTML = ''
    const submit = vi.fn()
    const w = mount(defineComponent({
      components: { DialogShell },
      setup: () => ({ submit }),
      template: `<DialogShell :show="true" title="S" @submit="submit"><input id="t" /><input id="n" type="number" /><input id="c" type="checkbox" />
        <button id="b">b</button><select id="s"><option>1</option></select><textarea id="a" /></DialogShell>`,
    }), { attachTo: document.body })
    await nextTick()
    const el = document.querySelector<HTMLElement>(field)!
    el.focus()
    const event = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true, ...init })
    el.dispatchEvent(event)
    expect([submit.mock.calls.length, event.defaultPrevented]).toEqual([submits, submits === 1])
    w.unmount()
  })

  it.each([
    ['opens centred', null, 300, 800, 250],
    ['opens at the margin when taller than the room', null, 750, 800, 48],
    ['keeps its top when its content shrinks', 250, 200, 800, 250],
    ['keeps its top when its content grows and still fits', 250, 400, 800, 250],
    ['moves up only as far as a taller content needs', 250, 600, 800, 152],
    ['moves up when the window gets lower', 250, 300, 500, 170],
    ['never above the margin', 250, 750, 800, 48],
    ['never down when the window gets higher', 100, 300, 1200, 100],
  ])('a dialog %s', (_, previous, height, viewport, top) => {
    expect(dialogTop(previous, height, viewport)).toBe(top)
  })

  it('a dialog keeps its top while its content changes height, so the control just used stays where it was', async () => {
    document.body.innerHTML = ''
    let height = 200
    const heights = Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'offsetHeight')!
    Object.defineProperty(HTMLElement.prototype, 'offsetHeight', {
      configurable: true,
      get(this: HTMLElement) {
        return this.getAttribute('role') === 'dialog' ? height : 0
      },
    })
    const observers: (() => void)[] = []
    vi.stubGlobal('ResizeObserver', class {
      constructor(seen: () => void) {
        observers.push(seen)
      }
      observe(): void {}
      disconnect(): void {}
    })
    try {
      const w = mount(defineComponent({
        components: { DialogShell },
        template: `<DialogShell :show="true" title="T"><select id="kind"><option>1</option></select></DialogShell>`,
      }), { attachTo: document.body })
      await nextTick()
      await nextTick()
      const panel = document.querySelector<HTMLElement>('[role=dialog]')!
      const centred = Math.round((window.innerHeight - 200) / 2)
      const tops = [panel.style.marginTop]
      height = 320
      observers.forEach((seen) => seen())
      await nextTick()
      tops.push(panel.style.marginTop)
      height = 120
      observers.forEach((seen) => seen())
      await nextTick()
      tops.push(panel.style.marginTop)
      expect(tops).toEqual([`${centred}px`, `${centred}px`, `${centred}px`])
      w.unmount()
    } finally {
      Object.defineProperty(HTMLElement.prototype, 'offsetHeight', heights)
      vi.unstubAllGlobals()
    }
  })

  it('the information menu closes on Escape, giving its button the focus, and when Tab leaves it', async () => {
    document.body.innerHTML = ''
    const w = mount(defineComponent({
      components: { AppInfoMenu },
      template: `<div><AppInfoMenu product="p" version="1" diagnostics-label="Diagnostics" /><button id="after">after</button></div>`,
    }), { attachTo: document.body })
    const entry = () => w.findAll('button').find((b) => b.text() === 'Diagnostics')
    const expanded = () => w.get('[data-test="info"]').attributes('aria-expanded')
    expect(expanded()).toBe('false')
    await w.find('[data-test="info"]').trigger('click')
    // To a screen reader: the button opened something, a pane named as the button.
    expect([expanded(), w.get('[role="dialog"]').attributes('aria-label')]).toEqual(['true', 'Application information'])
    ;(entry()!.element as HTMLButtonElement).focus()
    await entry()!.trigger('keydown', { key: 'Escape' })
    expect([entry(), (document.activeElement as HTMLElement).dataset.test, expanded()]).toEqual([undefined, 'info', 'false'])
    await w.find('[data-test="info"]').trigger('click')
    ;(entry()!.element as HTMLButtonElement).focus()
    const after = document.getElementById('after')!
    entry()!.element.dispatchEvent(new FocusEvent('focusout', { bubbles: true, relatedTarget: after }))
    await nextTick()
    expect(entry()).toBeUndefined()
    w.unmount()
  })

  it('a dialog opened from the information menu gives the focus back to its button', async () => {
    document.body.innerHTML = ''
    const Menu = defineComponent({
      components: { AppInfoMenu, DialogShell },
      data: () => ({ diag: false }),
      template: `<div><AppInfoMenu product="p" version="1" diagnostics-label="Diagnostics" @diagnostics="diag = true" />
        <DialogShell v-model:show="diag" title="D"><button id="d1">ok</button></DialogShell></div>`,
    })
    const w = mount(Menu, { attachTo: document.body })
    await w.find('[data-test="info"]').trigger('click')
    const open = w.findAll('button').find((b) => b.text() === 'Diagnostics')!
    ;(open.element as HTMLButtonElement).focus()
    await open.trigger('click')
    await nextTick()
    await nextTick()
    expect(active()).toBe('d1')
    key('Escape')
    await nextTick()
    expect((document.activeElement as HTMLElement).dataset.test).toBe('info')
    w.unmount()
  })
})

describe('ToastHost', () => {
  // A screen reader reads out a change inside a live region that was on the page before it, so each
  // tone's region is there while no toast shows, and a toast comes inside the region of its tone.
  it('puts each message inside a live region that was there before it', async () => {
    const w = mount(ToastHost, { props: { message: '' } })
    const regions = () => w.findAll('[aria-live]').map((r) => [r.attributes('role'), r.attributes('aria-live')])
    expect(regions()).toEqual([['status', 'polite'], ['alert', 'assertive']])
    const before = w.findAll('[aria-live]').map((r) => r.element)
    for (const [message, tone, role] of [['Saved', 'ok', 'status'], ['Port taken', 'warn', 'status'], ['Start failed', 'error', 'alert']] as const) {
      await w.setProps({ message, tone })
      expect(w.findAll('[aria-live]').map((r) => r.element)).toEqual(before)
      const toast = w.get('[data-test="toast"]')
      expect([toast.text(), toast.element.closest('[aria-live]')?.getAttribute('role')], tone).toEqual([message, role])
    }
  })
})

describe('DeviceDialogActions', () => {
  // Held while a save runs, not disabled: a disabled button drops the keyboard's focus to the page's
  // body, and a refused save then left the user nowhere in the dialog.
  it('holds its button while saving, keeping it focusable, and takes no press then', async () => {
    const w = mount(DeviceDialogActions, { props: { editing: true, saving: true, submitTestid: 'submit' } })
    const submit = w.get('[data-test="submit"]')
    expect([submit.attributes('aria-disabled'), submit.attributes('disabled')]).toEqual(['true', undefined])
    await submit.trigger('click')
    expect(w.emitted('submit')).toBeUndefined()
    await w.setProps({ saving: false })
    expect(submit.attributes('aria-disabled')).toBeUndefined()
    await submit.trigger('click')
    expect(w.emitted('submit')).toHaveLength(1)
  })
  // The page's line about a silent program lies under a dialog's backdrop: a save pressed then showed
  // only a dimmed button, and the user could not tell a lost press from one waiting to be applied.
  it('says a save waits for a program that does not answer, and only while it waits', async () => {
    useI18nStore().setLocale('en')
    const w = mount(DeviceDialogActions, { props: { editing: true, saving: true, submitTestid: 'submit', running: 2 } })
    const waiting = () => w.find('[data-test="dialog-waiting"]')
    expect([waiting().exists(), w.find('[data-test="dialog-restarts"]').exists()]).toEqual([false, true])
    connection.stalled = true
    await nextTick()
    expect(waiting().text()).toContain('takes effect once it answers')
    expect(w.find('[data-test="dialog-restarts"]').exists()).toBe(false)
    await w.setProps({ saving: false })
    expect(waiting().exists()).toBe(false)
    await w.setProps({ saving: true })
    connection.stalled = false
    await nextTick()
    expect(waiting().exists()).toBe(false)
  })
})
