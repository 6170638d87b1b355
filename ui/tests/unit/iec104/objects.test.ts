import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'
import IecFrameDetail from '../../../src/iec104/IecFrameDetail.vue'
import { decodeObjects } from '../../../src/iec104/objects'
import type { IecFrame } from '../../../src/iec104/points'
import { useI18nStore } from '../../../src/stores/i18n'

/** An I frame: start, length, four control octets, then the ASDU with cause 3 and common address 1. */
const apdu = (ti: number, vsq: number, objects: number[]) => {
  const asdu = [ti, vsq, 3, 0, 1, 0, ...objects]
  return [0x68, asdu.length + 4, 0x02, 0x00, 0x00, 0x00, ...asdu]
}
const ioa = (n: number) => [n & 0xff, (n >> 8) & 0xff, n >> 16]
const f32 = (v: number) => [...new Uint8Array(new Float32Array([v]).buffer)]
// 2026-12-18 (a Friday) 10:20:25.123.
const TIME = [25123 & 0xff, 25123 >> 8, 20, 10, 18 | (5 << 5), 12, 26]

describe('information objects read from a frame', () => {
  it.each([
    ['floats with their quality', apdu(13, 2, [...ioa(16), ...f32(60.5), 0, ...ioa(17), ...f32(-1.25), 0x80]),
      [['16', '60.5', null, null], ['17', '-1.25', 0x80, null]], 0],
    ['a single point with a time tag', apdu(30, 1, [...ioa(1), 0x01, ...TIME]), [['1', '1', null, '2026-12-18 10:20:25.123']], 0],
    ['a time tag marked invalid', apdu(36, 1, [...ioa(2), ...f32(0.25), 0, ...TIME.map((b, i) => (i === 2 ? b | 0x80 : b))]),
      [['2', '0.25', null, '2026-12-18 10:20:25.123 IV']], 0],
    ['a step position below zero', apdu(5, 1, [...ioa(3), 0x7d, 0]), [['3', '-3', null, null]], 0],
    ['a step position in transit, with a time tag', apdu(32, 1, [...ioa(3), 0xc0, 0, ...TIME]), [['3', '-64', null, '2026-12-18 10:20:25.123', 'transient']], 0],
    // Fields out of their ranges (ms 65535, hour 31, month 15) still show that a time was carried.
    ['a time tag out of range', apdu(30, 1, [...ioa(1), 0x01, 0xff, 0xff, 0x3f, 0x1f, 0x1f, 0x0f, 0x7f]), [['1', '1', null, null, 'FF FF 3F 1F 1F 0F 7F']], 0],
    ['a clock sync out of range', apdu(103, 1, [...ioa(0), 0x60, 0xea, 0, 0, 0, 0, 26]), [['0', null, null, null, '60 EA 00 00 00 00 1A']], 0],
    ['a bitstring', apdu(7, 1, [...ioa(4), 0xa5, 0, 0, 0, 0x01]), [['4', '0xA5', 0x01, null]], 0],
    ['a float set-point selected', apdu(50, 1, [...ioa(5), ...f32(0.25), 0x80]), [['5', '0.25', null, null, true]], 0],
    ['a clock sync', apdu(103, 1, [...ioa(0), ...TIME]), [['0', null, null, '2026-12-18 10:20:25.123']], 0],
    ['an interrogation', apdu(100, 1, [...ioa(0), 20]), [['0', '20', null, null]], 0],
    ['a sequence of ten scaled values, eight shown', apdu(11, 0x80 | 10, [...ioa(100), ...Array.from({ length: 10 }, (_, i) => [((i - 5) * 100) & 0xff, (((i - 5) * 100) >> 8) & 0xff, 0]).flat()]),
      Array.from({ length: 8 }, (_, i) => [String(100 + i), String((i - 5) * 100), null, null]), 2],
  ])('%s', (_, raw, expected, more) => {
    const read = decodeObjects(raw, 8)!
    expect(read.objects.map((o) => [String(o.ioa), o.value, o.quality, o.time, ...(o.select ? [true] : []), ...(o.transient ? ['transient'] : []), ...(o.badTime ? [o.badTime] : [])]))
      .toEqual(expected)
    expect(read.more).toBe(more)
  })

  it.each([
    ['a type id it does not read', apdu(70, 1, [...ioa(0), 0])],
    ['octets short of the objects counted', apdu(13, 2, [...ioa(16), ...f32(60.5), 0])],
    ['an S frame', [0x68, 4, 0x01, 0, 2, 0]],
    ['no objects', apdu(13, 0, [])],
  ])('reads nothing of %s', (_, raw) => expect(decodeObjects(raw, 8)).toBeNull())
})

describe('the frame detail', () => {
  beforeEach(() => {
    localStorage.clear()
    setActivePinia(createPinia())
    useI18nStore().setLocale('en')
  })
  const frame = (raw: number[], typeId: number, decoded = true): IecFrame => ({
    id: 1, ts: 0, deviceId: 'a', direction: 'rx', raw,
    summary: { format: 'I', sendSeq: 1, recvSeq: 0, asdu: { typeId, typeName: 'x', cause: 3, causeName: 'x', negative: false, test: false, sq: false, commonAddr: 1, objects: raw[7] & 0x7f, firstIoa: 0, decoded } },
  })
  const section = (w: ReturnType<typeof mount>) => w.find('[data-test="iec-objects"]')
  const rows = (w: ReturnType<typeof mount>) => section(w).findAll('dt').map((dt, i) => `${dt.text()} = ${section(w).findAll('dd')[i].text()}`)

  it('lists what the frame carried after the ASDU, capped, in both languages', () => {
    const raw = apdu(13, 10, Array.from({ length: 10 }, (_, i) => [...ioa(16 + i), ...f32(i + 0.5), i === 0 ? 0x80 : 0]).flat())
    const w = mount(IecFrameDetail, { props: { frame: frame(raw, 13) } })
    expect(section(w).find('h4').text()).toBe('Object values')
    expect(rows(w)).toEqual(['IOA 16 = 0.5 · q 0x80', ...[1, 2, 3, 4, 5, 6, 7].map((i) => `IOA ${16 + i} = ${i}.5`), ' = …and 2 more'])
    // A quality marked invalid reads in the warning colour, as in the point table.
    expect(section(w).find('dd').classes()).toContain('t-warn')
    useI18nStore().setLocale('zh')
    return w.vm.$nextTick().then(() => expect(section(w).text()).toContain('另有 2 个'))
  })

  it('shows a clock sync its time, and nothing more of a frame whose objects did not decode or whose type it does not read', async () => {
    const sync = mount(IecFrameDetail, { props: { frame: frame(apdu(103, 1, [...ioa(0), ...TIME]), 103) } })
    expect(rows(sync)).toEqual(['IOA 0 = 2026-12-18 10:20:25.123'])
    // A time it cannot read, and a step in transit, are said so rather than left out.
    const odd = mount(IecFrameDetail, { props: { frame: frame(apdu(32, 2, [...ioa(3), 0x81, 0, ...TIME, ...ioa(4), 0x02, 0, 0xff, 0xff, 0x3f, 0x1f, 0x1f, 0x0f, 0x7f]), 32) } })
    expect(rows(odd)).toEqual(['IOA 3 = 1 · transient · 2026-12-18 10:20:25.123', 'IOA 4 = 2 · time out of range (FF FF 3F 1F 1F 0F 7F)'])
    expect(section(odd).findAll('dd')[1].classes()).toContain('t-warn')
    useI18nStore().setLocale('zh')
    await odd.vm.$nextTick()
    expect(rows(odd)).toEqual(['IOA 3 = 1 · 瞬变 · 2026-12-18 10:20:25.123', 'IOA 4 = 2 · 时标超出范围 (FF FF 3F 1F 1F 0F 7F)'])
    // An address carried twice keeps both rows.
    const twice = mount(IecFrameDetail, { props: { frame: frame(apdu(1, 2, [...ioa(7), 1, ...ioa(7), 0]), 1) } })
    expect(rows(twice)).toEqual(['IOA 7 = 1', 'IOA 7 (2) = 0'])
    expect(section(mount(IecFrameDetail, { props: { frame: frame(apdu(103, 1, [...ioa(0), ...TIME]), 103, false) } })).exists()).toBe(false)
    expect(section(mount(IecFrameDetail, { props: { frame: frame(apdu(70, 1, [...ioa(0), 0]), 70) } })).exists()).toBe(false)
  })
})
