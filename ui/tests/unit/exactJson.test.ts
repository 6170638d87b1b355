import { describe, expect, it } from 'vitest'
import { parseExact, stringifyExact } from '../../src/lib/exactJson'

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
})
