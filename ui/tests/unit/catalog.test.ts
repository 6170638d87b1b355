import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import ProtocolCatalog from '../../src/components/sidebar/ProtocolCatalog.vue'
import { catalogChips, filterCatalog } from '../../src/lib/catalog'
import { PROTOCOL_CATALOG } from '../../src/protocols/registry'
import { dltSerial, matchesFilter, modbusDisplay } from '../../src/lib/display'
import type { ModbusDevice } from '../../src/lib/modbus'
import { translate } from '../../src/stores/i18n'

describe('protocol catalog', () => {
  it('has 30 entries of which four can be chosen', () => {
    expect(PROTOCOL_CATALOG).toHaveLength(30)
    expect(PROTOCOL_CATALOG.filter((e) => !e.planned).map((e) => e.id)).toEqual(['modbus', 'opcua', 'iec104', 'dlt645'])
  })
  it.each([
    ['rtu', ['modbus'], ['fieldbus']],
    ['  RTU ', ['modbus'], ['fieldbus']],
    ['645', ['dlt645'], ['power']],
    ['电', ['iec104', 'dlt645'], ['power']],
    ['tcp', ['modbus', 'raw', 'iec104'], ['fieldbus', 'network', 'power']],
    ['zzz', [], []],
  ])('query %j', (q, ids, chips) => {
    expect(filterCatalog(PROTOCOL_CATALOG, 'all', q).map((e) => e.id)).toEqual(ids)
    expect(catalogChips(PROTOCOL_CATALOG, q)).toEqual(chips)
  })
  it('limits to the chosen category', () => {
    expect(filterCatalog(PROTOCOL_CATALOG, 'iot', '').map((e) => e.id)).toEqual(['mqtt', 'amqp', 'coap', 'lwm2m'])
  })

  const props = { items: PROTOCOL_CATALOG, soonLabel: 'coming soon', locale: 'en' as const, searchPh: 's', allLabel: 'All', noMatchLabel: 'No matching protocols' }
  it('"rtu" leaves the Modbus tile and the chips All and Fieldbus; MQTT does nothing', async () => {
    const w = mount(ProtocolCatalog, { props })
    await w.find('input').setValue('rtu')
    expect(w.findAll('.tile').map((t) => t.attributes('data-protocol'))).toEqual(['modbus'])
    expect(w.findAll('.chips button').map((b) => b.text())).toEqual(['All', 'Fieldbus & Industrial'])
    await w.find('input').setValue('')
    await w.find('[data-protocol="mqtt"]').trigger('click')
    expect(w.emitted('select')).toBeUndefined()
    expect(w.find('[data-protocol="mqtt"]').text()).toContain('coming soon')
    await w.find('[data-protocol="opcua"]').trigger('click')
    expect((w.emitted('select')![0][0] as { id: string }).id).toBe('opcua')
  })
  it.each([
    ['mod', 'modbus'],
    ['104', 'iec104'],
    // Two can be chosen (Modbus and IEC 104), or only planned ones are left, or none: Enter waits.
    ['tcp', null],
    ['mqtt', null],
    ['zzz', null],
  ])('Enter in the search box after %j chooses %j', async (q, chosen) => {
    const w = mount(ProtocolCatalog, { props })
    await w.find('input').setValue(q)
    await w.find('input').trigger('keydown', { key: 'Enter' })
    expect((w.emitted('select') ?? []).map(([e]) => (e as { id: string }).id)).toEqual(chosen ? [chosen] : [])
  })
  it('is one Tab stop that the arrows move across three columns, entered with Down from the search box', async () => {
    const w = mount(ProtocolCatalog, { props, attachTo: document.body })
    const focused = () => (document.activeElement as HTMLElement).dataset.protocol
    const stops = () => w.findAll('.tile').filter((t) => t.attributes('tabindex') === '0').map((t) => t.attributes('data-protocol'))
    const ids = PROTOCOL_CATALOG.map((e) => e.id)
    expect(stops()).toEqual([ids[0]])
    ;(w.find('input').element as HTMLElement).focus()
    await w.find('input').trigger('keydown', { key: 'ArrowDown' })
    expect(focused()).toBe(ids[0])
    const steps: [string, number][] = [
      ['ArrowRight', 1], ['ArrowDown', 4], ['ArrowLeft', 3], ['ArrowUp', 0],
      // Past an edge the focus stays.
      ['ArrowUp', 0], ['ArrowLeft', 0], ['End', ids.length - 1], ['ArrowDown', ids.length - 1], ['ArrowRight', ids.length - 1], ['Home', 0],
    ]
    for (const [key, at] of steps) {
      const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true })
      document.activeElement!.dispatchEvent(event)
      await w.vm.$nextTick()
      expect([key, focused(), event.defaultPrevented]).toEqual([key, ids[at], true])
      expect(stops()).toEqual([ids[at]])
    }
    await w.find('[data-protocol="opcua"]').trigger('focus')
    expect(stops()).toEqual(['opcua'])
    // Another query starts at its first tile.
    await w.find('input').setValue('645')
    expect(stops()).toEqual(['dlt645'])
    w.unmount()
  })
  it('shows the category label when a choosable entry has no hint, and the no-match text', async () => {
    const w = mount(ProtocolCatalog, { props: { ...props, locale: 'zh', items: [{ id: 'x', name: 'X', category: 'power', glyph: 'X' }] } })
    expect(w.find('.sub').text()).toBe('电力 / 计量')
    await w.find('input').setValue('nothing')
    expect(w.find('.none').text()).toBe('No matching protocols')
  })
})

describe('sidebar display', () => {
  const t = (k: string, p?: Record<string, string | number>) => translate('en', k, p)
  const device = (over: Partial<ModbusDevice>): ModbusDevice => ({
    id: 'dev-1', name: 'Gateway', connection: { type: 'tcp', port: 502 }, unit: { mode: 'any' }, registers: 'full', ...over,
  })
  it.each([
    [device({}), { label: 'Modbus TCP', summary: ':502 · Shared · Full regs' }],
    [device({ connection: { type: 'rtu_over_tcp', port: 1502, gap_ms: 20 }, unit: { mode: 'fixed', unit_id: 3 }, registers: 'custom' }),
      { label: 'Modbus RTU/TCP', summary: ':1502 · Slave #3 · Custom regs' }],
    [device({ connection: { type: 'serial', uri: 'serial:///dev/tty.usbserial-1?baud=9600', mode: 'ascii', baud_rate: 9600 } }),
      { label: 'Modbus ASCII', summary: 'usbserial-1 · 9600 · Shared · Full regs', detail: '/dev/tty.usbserial-1 · 9600 · Shared · Full regs' }],
    [device({ connection: { type: 'serial', uri: 'serial://' } }),
      { label: 'Modbus RTU', summary: '— · ? · Shared · Full regs', detail: undefined }],
  ])('%#', (d, expected) => expect(modbusDisplay(d, t)).toEqual(expected))

  it.each([
    ['serial://%2Fdev%2FttyUSB1?baud=2400', { port: '/dev/ttyUSB1', baud: 2400 }],
    ['serial:///dev/ttyS0?baud=0', { port: '/dev/ttyS0', baud: 1200 }],
    ['serial:///dev/ttyS0?baud=x', { port: '/dev/ttyS0', baud: 1200 }],
    ['serial:///dev/ttyS0', { port: '/dev/ttyS0', baud: 1200 }],
    ['tcp://1.2.3.4:5', { port: '', baud: 1200 }],
  ])('DL/T 645 serial text %s', (uri, expected) => expect(dltSerial(uri)).toEqual(expected))

  it('filters on name and summary, trimmed and lower-cased', () => {
    const entry = { name: 'Gateway', display: { label: 'Modbus TCP', summary: ':502 · Shared' } }
    expect(['', '  gate ', 'shared', ':502', 'modbus'].map((f) => matchesFilter(entry, f))).toEqual([true, true, true, true, false])
  })
})
