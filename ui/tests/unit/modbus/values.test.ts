import { describe, expect, it } from 'vitest'
import { buildCells, displayAddress, parseWrite, valueMisfit, valueText, writeMisfit, type DisplayFormat } from '../../../src/modbus/values'

describe('register value texts', () => {
  it.each<[DisplayFormat, number[], string]>([
    ['hex', [0xffff], '0xFFFF'],
    ['uint', [0xffff], '65535'],
    ['dec', [0xffff], '-1'],
    ['bin', [0xffff], '1111111111111111'],
    ['bin', [5], '0000000000000101'],
    ['hex', [0x1a], '0x001A'],
    ['float', [0x3f80, 0x0000], '1'],
    ['float_swap', [0x3f80, 0x0000], '2.2779508e-41'],
    ['float', [0x3fc0, 0x0000], '1.5'],
    ['float', [0x4049, 0x0fdb], '3.1415927'],
    ['float', [0x7fc0, 0x0000], 'NaN'],
    ['float', [0x7f80, 0x0000], 'Infinity'],
    ['float', [0xff80, 0x0000], '-Infinity'],
    ['float', [0x358c, 0x0000], '0.0000010430813'],
    ['double', [0x3ff0, 0, 0, 0], '1'],
    ['double', [0x4009, 0x21fb, 0x5444, 0x2d18], '3.141592654'],
    ['double_swap', [0, 0, 0, 0x3ff0], '1'],
    ['uint64', [0xffff, 0xffff, 0xffff, 0xffff], '18446744073709551615'],
    ['int64', [0xffff, 0xffff, 0xffff, 0xffff], '-1'],
    ['int64_swap', [0x0001, 0, 0, 0], '1'],
    ['int64_swap', [0, 0, 0, 0x0001], '281474976710656'],
    ['uint64', [0, 0, 0, 7], '7'],
    // Values at the edges of what a master can put in the registers.
    ['float', [0x8000, 0x0000], '-0'],
    ['double_swap', [0, 0, 0, 0x8000], '-0'],
    ['float', [0x0000, 0x0000], '0'],
    ['float', [0x0000, 0x0001], '1.4012985e-45'],
    ['float', [0x7f7f, 0xffff], '3.4028235e+38'],
    ['double', [0x7fef, 0xffff, 0xffff, 0xffff], '1.797693135e+308'],
    ['double', [0xffef, 0xffff, 0xffff, 0xffff], '-1.797693135e+308'],
    ['double', [0x7fe0, 0, 0, 0], '8.988465674e+307'],
    ['double', [0x0000, 0, 0, 0x0001], '5e-324'],
    ['double', [0xfff8, 0, 0, 0], 'NaN'],
    ['int64', [0x8000, 0, 0, 0], '-9223372036854775808'],
    ['int64_swap', [0xffff, 0xffff, 0xffff, 0x7fff], '9223372036854775807'],
    ['dec', [0x8000], '-32768'],
  ])('%s of %j shows %s', (format, raw, text) => {
    expect(valueText(3, format, raw)).toBe(text)
  })

  it('shows bits as 1 and 0 whatever the format', () => {
    expect(valueText(1, 'float', [1])).toBe('1')
    expect(valueText(2, 'hex', [0])).toBe('0')
  })
})

describe('grid cells', () => {
  it.each<[number, number, number, DisplayFormat, string[]]>([
    [3, 0, 10, 'double', ['400001 ~ 4', '400005 ~ 8']],
    [3, 0, 1, 'float', []],
    [3, 0, 2, 'float', ['400001 ~ 2']],
    [1, 9, 1, 'double', ['000010']],
    [4, 0, 1, 'dec', ['300001']],
    [2, 99, 1, 'dec', ['100100']],
    // Six digits keep distinct points apart above address 9998.
    [3, 9999, 2, 'dec', ['410000', '410001']],
  ])('function %i from %i count %i in %s', (code, start, count, format, displays) => {
    expect(buildCells(code, start, count, format, null).map((c) => c.display)).toEqual(displays)
  })

  it('takes each cell its registers and marks missing ones as without data', () => {
    const cells = buildCells(3, 0, 4, 'float', [0x3f80, 0, 0x4000])
    expect(cells.map((c) => [c.address, c.hasData, c.text])).toEqual([[0, true, '1'], [2, false, '']])
  })

  it('reads booleans as bits and marks only coils and holding registers writable', () => {
    expect(buildCells(1, 0, 2, 'dec', [true, false]).map((c) => [c.text, c.first, c.writable])).toEqual([['1', 1, true], ['0', 0, true]])
    expect(buildCells(2, 0, 1, 'dec', [true])[0].writable).toBe(false)
    expect(buildCells(4, 0, 1, 'dec', [1])[0].writable).toBe(false)
  })

  it('writes the display address of a multi-register value with its end', () => {
    expect(displayAddress(3, 0, 2)).toBe('400001 ~ 2')
  })
})

describe('parsing a written value', () => {
  it.each<[DisplayFormat, string, number[] | null]>([
    ['dec', '-1', [65535]],
    ['dec', ' 12 ', [12]],
    ['dec', '70000', [4464]],
    ['dec', '+7', [7]],
    ['uint', '65535', [65535]],
    ['uint', 'abc', null],
    ['uint', '', null],
    ['uint', '12abc', null],
    ['hex', '0x1G', null],
    ['hex', '0x1F', [31]],
    ['hex', '0XfFfF', [65535]],
    ['hex', 'ff', [255]],
    ['hex', '0x', null],
    ['hex', '-0x1', null],
    ['hex', '-1', [65535]],
    ['bin', '0b101', [5]],
    ['bin', '0b102', null],
    ['bin', '11', [3]],
    ['float', '1', [0x3f80, 0]],
    ['float', '1.5', [0x3fc0, 0]],
    ['float', '-2.5e0', [0xc020, 0]],
    ['float', '', [0, 0]],
    ['float', '0x10', [0x4180, 0]],
    ['float', '1e39', null],
    ['float', 'Infinity', null],
    ['float', '1,5', null],
    ['float_swap', '1', [0, 0x3f80]],
    ['double', '1', [0x3ff0, 0, 0, 0]],
    ['double_swap', '1', [0, 0, 0, 0x3ff0]],
    ['double', '1e400', null],
    ['int64', '-1', [0xffff, 0xffff, 0xffff, 0xffff]],
    ['int64', '0x10', [0, 0, 0, 16]],
    ['int64', '', [0, 0, 0, 0]],
    ['int64', '1.5', null],
    ['int64', '1e3', null],
    ['int64_swap', '1', [1, 0, 0, 0]],
    ['uint64', '-1', null],
    ['uint64', '18446744073709551615', [0xffff, 0xffff, 0xffff, 0xffff]],
    ['uint64', '18446744073709551616', [0, 0, 0, 0]],
    ['uint64_swap', '0b11', [3, 0, 0, 0]],
  ])('%s %j writes %j', (format, text, registers) => {
    expect(parseWrite(format, text)).toEqual(registers)
  })

  it('reads back what it writes for every register format', () => {
    const cases: [DisplayFormat, string][] = [
      ['float', '1.5'], ['float_swap', '-0.25'], ['double', '3.141592654'], ['double_swap', '1e-300'],
      ['int64', '-42'], ['uint64_swap', '123456789012345'], ['dec', '-32768'], ['hex', '0xBEEF'],
      ['float', '-0'], ['double', '-0'], ['float', '1.4012985e-45'], ['int64', '-9223372036854775808'],
    ]
    for (const [format, text] of cases) expect(valueText(3, format, parseWrite(format, text)!)).toBe(text)
  })
})

describe('values a register format cannot hold', () => {
  const U16 = '0..65535'
  const I16 = '-32768..32767'
  const I64 = '-9223372036854775808..9223372036854775807'
  const U64 = '0..18446744073709551615'
  it.each<[DisplayFormat, string, string | null]>([
    // Written all the same (cut to the low bits), so only pointed out.
    ['uint', '70000', U16],
    ['uint', '-1', U16],
    ['uint', '65535', null],
    ['dec', '-1', null],
    ['dec', '32768', I16],
    ['dec', '-32769', I16],
    ['hex', '0x10000', U16],
    ['hex', '-1', U16],
    ['hex', 'FFFF', null],
    ['bin', '0b10000000000000000', U16],
    ['int64', '9223372036854775808', I64],
    ['int64', '-9223372036854775808', null],
    ['uint64', '18446744073709551616', U64],
    // Refused by the write, and the note says why.
    ['uint64', '-1', U64],
    // Nothing to point out: a text that does not parse, or a float format.
    ['uint', '70000x', null],
    ['uint', '', null],
    ['float', '1e39', null],
    ['double', '-1e300', null],
  ])('%s %j → %s', (format, text, range) => {
    const misfit = writeMisfit(format, text)
    expect(misfit && misfit.join('..')).toBe(range)
  })

  it('compares numbers exactly where doubles are sparse and takes fractions as they are', () => {
    expect(valueMisfit('int64', 2 ** 63)).not.toBeNull()
    expect(valueMisfit('int64', -(2 ** 63))).toBeNull()
    expect(valueMisfit('uint64', 2 ** 64)).not.toBeNull()
    expect(valueMisfit('uint', -0.5)).not.toBeNull()
    expect(valueMisfit('uint', 65535.5)).not.toBeNull()
    expect(valueMisfit('uint', NaN)).toBeNull()
  })
})
