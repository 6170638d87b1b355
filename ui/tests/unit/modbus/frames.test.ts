import { describe, expect, it } from 'vitest'
import { translate } from '../../../src/stores/i18n'
import { CSV_HEADER, exceptionDetail, filterFrames, framesCsv, rowSummary, type FrameRecord } from '../../../src/modbus/frameRows'

const en = (key: string, params?: Record<string, string | number>) => translate('en', key, params)
let nextId = 1
function frame(over: Partial<FrameRecord> = {}): FrameRecord {
  return {
    id: nextId++, device_id: 'dev-1', direction: 'recv', unit_id: 1, transaction_id: 12, function: 3, is_exception: false,
    raw: [0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 10], kind: 'decoded', ts: new Date(2026, 0, 2, 9, 5, 3, 42).getTime(), ...over,
  }
}

describe('traffic rows', () => {
  it.each<[string, Partial<FrameRecord>, string]>([
    ['an MBAP read request', {}, 'Tx:12 U:1 FC:3 Read Holding Registers · Addr=0 Qty=10'],
    ['its answer', { direction: 'send', raw: [0, 1, 0, 0, 0, 23, 1, 3, 20, ...new Array(20).fill(0)] }, 'Tx:12 U:1 FC:3 Read Holding Registers · 20 bytes of data'],
    ['an RTU exception', { transaction_id: 0, is_exception: true, raw: [1, 0x83, 2] }, 'Tx:0 U:1 FC:3 Read Holding Registers · Exception Illegal Data Address'],
    ['an unnamed exception code', { is_exception: true, raw: [1, 0x83, 7] }, 'Tx:12 U:1 FC:3 Read Holding Registers · Exception 0x7'],
    ['an unknown function', { function: 43, raw: [1, 43, 14, 1] }, 'Tx:12 U:1 FC:43 Unknown (0x2B) · 4 bytes'],
    ['garbage', { kind: 'undecodable', function: 0, error: 'bad crc', raw: [1, 2, 3] }, 'Undecodable: bad crc (3 bytes)'],
    // RTU framing (over TCP or a serial line) at register 0 has the zero octets 2 and 3 of an MBAP header.
    ['an RTU read of register 0', { transaction_id: 0, raw: [1, 3, 0, 0, 0, 4, 0x44, 0x09] }, 'Tx:0 U:1 FC:3 Read Holding Registers · Addr=0 Qty=4'],
    ['an RTU read of two registers from 0', { transaction_id: 0, raw: [1, 3, 0, 0, 0, 2, 0xc4, 0x0b] }, 'Tx:0 U:1 FC:3 Read Holding Registers · Addr=0 Qty=2'],
    ['an RTU write to register 0', { transaction_id: 0, function: 6, raw: [1, 6, 0, 0, 0, 5, 0x49, 0xc9] }, 'Tx:0 U:1 FC:6 Write Single Register · Addr=0 Val=0x5'],
    ['its echo', { transaction_id: 0, function: 6, direction: 'send', raw: [1, 6, 0, 0, 0, 5, 0x49, 0xc9] }, 'Tx:0 U:1 FC:6 Write Single Register · Addr=0 Val=0x5'],
    ['an RTU read of register 0x102', { transaction_id: 0, unit_id: 17, function: 4, raw: [17, 4, 1, 2, 0, 1, 0x93, 0x66] }, 'Tx:0 U:17 FC:4 Read Input Registers · Addr=258 Qty=1'],
    // An MBAP frame whose transaction's high octet is its unit is no RTU frame without a CRC at its end.
    ['an MBAP read from a transaction led by the unit', { transaction_id: 256, raw: [1, 0, 0, 0, 0, 6, 1, 3, 0, 5, 0, 2] }, 'Tx:256 U:1 FC:3 Read Holding Registers · Addr=5 Qty=2'],
  ])('%s', (_, over, text) => {
    expect(rowSummary(frame(over), en)).toBe(text)
  })

  it('names exceptions in the detail pane, unknown codes by number', () => {
    expect(exceptionDetail(frame({ is_exception: true, raw: [1, 0x83, 7] }))).toBe('Unknown (7)')
    expect(exceptionDetail(frame({ is_exception: true, raw: [1, 0x83, 2] }))).toBe('Illegal Data Address')
    expect(exceptionDetail(frame({ is_exception: true, raw: [1, 0x83] }))).toBe('')
  })

  it('filters by direction and by hex, function name, device, unit and transaction', () => {
    const list = [
      frame({ id: 1 }),
      frame({ id: 2, direction: 'send', function: 6, unit_id: 30, transaction_id: 7, raw: [9, 9] }),
      frame({ id: 3, device_id: 'Boiler', function: 1, unit_id: 5, transaction_id: 103, raw: [5, 1] }),
    ]
    const ids = (d: string, s: string) => filterFrames(list, d, s).map((f) => f.id)
    expect(ids('all', '')).toEqual([1, 2, 3])
    expect(ids('send', '')).toEqual([2])
    expect(ids('all', '  READ holding ')).toEqual([1])
    expect(ids('all', '03')).toEqual([1, 3])
    expect(ids('all', 'boiler')).toEqual([3])
    expect(ids('all', '30')).toEqual([2])
  })
})

describe('CSV export', () => {
  it('starts with the byte order mark and the fixed header, quotes every field and ends with a line feed', () => {
    const csv = framesCsv([frame(), frame({ kind: 'undecodable', error: 'say "hi"', function: 0, raw: [0xab] })], en)
    expect(csv.startsWith('\uFEFF' + CSV_HEADER + '\n')).toBe(true)
    const lines = csv.slice(1).split('\n')
    expect(lines).toHaveLength(4)
    expect(lines[3]).toBe('')
    expect(lines[1]).toBe(
      '"1","09:05:03.042","dev-1","RECV","12","1","3","Read Holding Registers","NO","Addr=0 Qty=10",' +
        '"Tx:12 U:1 FC:3 Read Holding Registers · Addr=0 Qty=10","00 01 00 00 00 06 01 03 00 00 00 0A"',
    )
    expect(lines[2]).toBe('"2","09:05:03.042","dev-1","RECV","-","-","-","-","NO","Undecodable: say ""hi"" (1 byte)","Undecodable: say ""hi"" (1 byte)","AB"')
  })
})
