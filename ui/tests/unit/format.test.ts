import { describe, expect, it } from 'vitest'
import { formatBytes, groupedCount, hexRows, shortCount, hexText, serialPath, shortPortName, sparkline, timeText } from '../../src/lib/format'

describe('byte totals', () => {
  it.each([
    [0, '0B'],
    [1023, '1023B'],
    [1024, '1.0KB'],
    [1536, '1.5KB'],
    [1048575, '1024.0KB'],
    [1048576, '1.00MB'],
    [5 * 1048576 + 524288, '5.50MB'],
  ])('%i → %s', (n, text) => expect(formatBytes(n)).toBe(text))
})

describe('counts', () => {
  it.each([
    [0, '0', '0'],
    [9999, '9999', '9999'],
    [10000, '10K', '1万'],
    [12345, '12.3K', '1.2万'],
    [999949, '999.9K', '100万'],
    [12345678, '12.3M', '1234.6万'],
    [123456789, '123.5M', '1.2亿'],
  ])('%i is short as %s and %s, grouped in full', (n, en, zh) => {
    expect(shortCount(n, 'en')).toBe(en)
    expect(shortCount(n, 'zh')).toBe(zh)
    expect(groupedCount(n, 'en').replace(/,/g, '')).toBe(String(n))
  })
  it('groups the digits in both languages', () => {
    expect(groupedCount(12345678, 'en')).toBe('12,345,678')
    expect(groupedCount(12345678, 'zh')).toBe('12,345,678')
  })
})

describe('hex dump rows', () => {
  it('shows nothing for no bytes', () => {
    expect(hexRows([])).toEqual([])
    expect(hexRows(undefined)).toEqual([])
  })
  it('cuts rows of 8 with 4-digit offsets and pads the short last row to 23 characters', () => {
    const rows = hexRows([0x41, 0x42, 0x7e, 0x7f, 0x1f, 0x20, 0xff, 0x00, 0x0a])
    expect(rows.map((r) => r.offset)).toEqual(['0000', '0008'])
    expect(rows[0].hex).toBe('41 42 7E 7F 1F 20 FF 00')
    expect(rows[0].ascii).toBe('AB~.. ..')
    expect(rows[1].hex).toBe('0A'.padEnd(23))
    expect(rows[1].hex).toHaveLength(23)
    expect(rows[1].ascii).toBe('.')
  })
  it('writes offsets past 0xFFF in upper case and takes the lowest 8 bits', () => {
    const rows = hexRows(new Array(0xab8).fill(0x1ff))
    expect(rows.at(-1)!.offset).toBe('0AB0')
    expect(rows[0].hex.startsWith('FF FF')).toBe(true)
  })
  it('joins frame octets as upper-case pairs', () => expect(hexText([1, 0xab, 255])).toBe('01 AB FF'))
})

describe('sparkline', () => {
  it.each([
    [[], null],
    [[5], null],
    [[0, 0], 'M0.0 22.0 L60.0 22.0'],
    [[0, 5, 10], 'M0.0 22.0 L30.0 12.0 L60.0 2.0'],
  ])('%j', (points, path) => {
    const g = sparkline(points)
    expect(g?.path ?? null).toBe(path)
  })
  it('puts the dot on the last point', () => expect(sparkline([0, 5, 10])!.last).toEqual({ x: '60.0', y: '2.0' }))
})

describe('texts of times and ports', () => {
  it('writes local time with milliseconds', () => {
    const d = new Date(2026, 0, 2, 9, 5, 3, 42)
    expect(timeText(d.getTime())).toBe('09:05:03.042')
  })
  it.each([
    ['/dev/ttyUSB0', 'ttyUSB0'],
    ['/dev/tty.usbserial-1410', 'usbserial-1410'],
    ['/dev/cu.usbmodem1', 'usbmodem1'],
    ['COM3', 'COM3'],
    ['\\\\.\\COM12', 'COM12'],
    ['', '—'],
  ])('short port name of %s is %s', (path, name) => expect(shortPortName(path)).toBe(name))
  it('drops the scheme and the query of a serial text', () => {
    expect(serialPath('serial:///dev/ttyUSB0?baud=9600&parity=none')).toBe('/dev/ttyUSB0')
  })
})
