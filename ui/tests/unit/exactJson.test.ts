import { describe, expect, it } from 'vitest'
import { ExactInteger, parseExact, stringifyExact } from '../../src/lib/exactJson'

describe('project text with exact whole numbers', () => {
  // Compact texts that JSON.stringify writes back as they are, once every number is exact.
  it.each([
    ['beyond 2^53, either sign', '{"u":18446744073709551615,"i":-9223372036854775808,"s":9007199254740993}'],
    ['the last safe ones and fractions stay numbers', '[9007199254740991,-9007199254740991,1.5,-0.5,0]'],
    ['digits inside strings, escaped quotes among them', '{"id":"dev \\"12345678901234567890\\"","n":12345678901234567890}'],
    ['a string ending in an escaped backslash', '{"p":"C:\\\\","n":12345678901234567890,"q":"\\\\\\"1234567890123456789"}'],
    ['a string that looks like the stand-in', '{"s":"\\u0000exact:abc:12345678901234567890","n":[12345678901234567890]}'],
  ])('%s', (_name, text) => {
    expect(stringifyExact(parseExact(text))).toBe(text)
  })

  it.each([
    ['a whole number with a leading zero', '[01234567890123456789]'],
    ['a text broken after a long number', '{"n": 12345678901234567890,\n  "s": "x" "y"}'],
    ['a string left open after a long number', '[12345678901234567890, "abc'],
  ])('refuses %s as JSON.parse does, at the same place', (_name, text) => {
    let expected = ''
    try {
      JSON.parse(text)
    } catch (e) {
      expected = (e as Error).message
    }
    expect(expected).not.toBe('')
    expect(() => parseExact(text)).toThrow(expected)
  })

  it('keeps a pretty-printed text, and reads long digits of a fraction or an exponent as numbers', () => {
    const text = '{\n  "a": [\n    -12345678901234567890,\n    "x"\n  ],\n  "b": 1\n}'
    expect(stringifyExact(parseExact(text), 2)).toBe(text)
    const read = parseExact<unknown[]>('[0.12345678901234567, 12345678901234567.5, -1.2345678901234567e-5, 1E12345678901234567, 12345678901234567890]')
    expect(read.slice(0, 4).map((v) => typeof v)).toEqual(['number', 'number', 'number', 'number'])
    expect(read[4]).toEqual(new ExactInteger('12345678901234567890'))
  })
})
