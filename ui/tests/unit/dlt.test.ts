import { describe, expect, it } from 'vitest'
import { controlKey, frameSegments } from '../../src/dlt/frameLayout'
import { formProblem, type MeterForm } from '../../src/dlt/meterForm'

const form = (over: Partial<MeterForm> = {}): MeterForm => ({
  id: 'dlt-1', name: 'M', kind: 'tcp', port: 8899, uri: '', version: '2007', mode: 'fixed', meter: '000000000001', password: '', ...over,
})

describe('DL/T 645 meter form', () => {
  it.each([
    [{}, null],
    [{ password: '0011AAff' }, null],
    [{ password: '0011AAf' }, 'dlt.passwordBad'],
    [{ password: '0011AAFG' }, 'dlt.passwordBad'],
    [{ password: '001122334' }, 'dlt.passwordBad'],
    [{ version: '1997' as const, password: 'zz', meter: '12345678' }, null],
    [{ meter: '12345678' }, 'dlt.meterBad'],
    [{ mode: 'any' as const, meter: '' }, null],
    [{ port: 0 }, 'dlt.portBad'],
  ])('%o gives %s', (over, key) => {
    expect(formProblem(form(over))?.[0] ?? null).toBe(key)
  })
})

describe('DL/T 645 frame layout', () => {
  it('marks the parts of a 2007 read and its wake-up octets', () => {
    const raw = [0xfe, 0x68, 1, 0, 0, 0, 0, 0, 0x68, 0x11, 4, 0x33, 0x34, 0x34, 0x35, 0xb1, 0x16]
    expect(frameSegments(raw, '2007').map((s) => [s.part, s.bytes.length])).toEqual([
      ['wake', 1], ['start', 1], ['addr', 6], ['start2', 1], ['ctrl', 1], ['len', 1], ['data', 4], ['cs', 1], ['end', 1],
    ])
    expect(frameSegments([0x68, 1, 2], '2007')).toEqual([{ part: 'data', bytes: [0x68, 1, 2] }])
    expect(frameSegments([0x68, 1, 2, 3, 4, 0x68, 0x01, 0, 0x9c, 0x16], '1997').map((s) => s.part)).toEqual(['start', 'addr', 'start2', 'ctrl', 'len', 'cs', 'end'])
  })

  it.each([[0x11, 'dlt.ctrlRead'], [0x91, 'dlt.ctrlReply'], [0xd1, 'dlt.ctrlError'], [0x14, 'dlt.ctrlWrite'], [0x08, 'dlt.ctrlBroadcast'], [0x1f, 'dlt.ctrlUnknown']])(
    'control %i reads as %s', (c, key) => expect(controlKey(c)).toBe(key))
})
