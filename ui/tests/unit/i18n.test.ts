import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'
import { TEXTS } from '../../src/i18n/texts'
import { translate, useI18nStore } from '../../src/stores/i18n'

describe('t() lookups', () => {
  it.each([
    ['zh', 'sidebar.slaveUnit', { n: 3 }, '从站 #3'],
    ['en', 'sidebar.slaveUnit', { n: 3 }, 'Slave #3'],
    ['en', 'data.stats', { rx: 5, tx: 4, g: 0 }, 'RX 5 · TX 4 · BAD 0'],
    ['en', 'proj.startFailed', { e: 'disk full' }, 'Start failed: disk full'],
    ['zh', 'proj.startFailed', { e: 'disk full' }, '启动失败: disk full'],
    ['en', 'dev.defaultName', undefined, 'Device {n}'],
    ['en', 'dev.defaultName', { x: 1 }, 'Device {n}'],
    ['en', 'no.such.key', undefined, 'no.such.key'],
    ['en', 'no.such.key', { n: 1 }, 'no.such.key'],
    ['en', 'diag.finding.unheard_of', undefined, 'diag.finding.unheard_of'],
    ['en', 'frame.decMaskWrite', { a: 1, and: 'FF', or: '0' }, 'Addr=1 AND=0xFF OR=0x0'],
    ['en', 'proj.startFailed', { e: 'cost $& and $1' }, 'Start failed: cost $& and $1'],
    ['zh', 'app.title', undefined, 'BraskOne'],
    // Counts agree with their number: a text's singular form is taken for 1 only.
    ['en', 'opcua.sessionCount', { n: 1 }, '1 session'],
    ['en', 'opcua.sessionCount', { n: 0 }, '0 sessions'],
    ['en', 'iec.clients', { n: 1 }, '1 master'],
    ['en', 'dlt.hexBad', { n: '1' }, 'Raw value must be 1 byte of hex'],
    ['en', 'dlt.items', { n: 11 }, '11 items'],
    ['zh', 'iec.clients', { n: 1 }, '1 个主控站'],
    ['en', 'frame.lost', { n: 1 }, '1 not shown'],
  ] as const)('%s %s %j → %s', (locale, key, params, expected) => {
    expect(translate(locale, key, params as Record<string, string | number> | undefined)).toBe(expected)
  })
})

describe('text table', () => {
  const keys = Object.keys(TEXTS)
  // 489 keys, plus the two messages of a refused cache and a partly applied project file, the
  // WebKitGTK version row, the meter dialog's password and port refusals, and the IEC 104 empty
  // point list and live value button, the data items view's note on simulated writable items, the
  // traffic records a page that is behind does not show (count, its tooltip, the health finding),
  // the path prompt's label, the IEC 104 note that no address is free, the singular forms of
  // eleven count texts, the offline health chip, the messages of a call nobody answered and of
  // one refused for an old token, the note on a register value its format cannot hold, and the
  // placeholders of the IEC 104, DL/T 645 and OPC UA list filters with their one empty result, and
  // the question on a project changed in another window (title, text and its two choices); a
  // device's fault (its pill and its message) and the note on unsaved points kept for a station left;
  // what to change when a device's port could not be opened (below 1024, taken, no such address);
  // the note on a DL/T 645 request for another meter; what to change when a serial port could not be
  // opened (missing, denied, busy), a bind address that is none, the pill of a refused start, and a
  // number a refused project could not hold; the five point simulations the program refuses; the
  // line while the program is away and the five refusals of a project file by the page's own checks;
  // that saving a point simulation or IEC 104 points restarts a running device, that a sine lands
  // as a float, that a simulated register keeps a written value for a tick only, and whose
  // simulation writes a register as part of its value; a yes/no dot read out in words, the name of a
  // reload button drawn as a symbol, the name of the IEC 104 point table, and what to do about a
  // serial port that went away under a running device; the line and the health word while the
  // program, its stream still open, does not answer; that saving in a device dialog restarts the
  // protocol's running devices, and that deleting one restarted the others; the four refusals of an
  // IEC 104 point (its initial value and three curve checks) said at its fields; a device deleted in
  // another page, found by a start or stop of it; a page whose token the program refuses (its line,
  // its health word and the events stream's refusal), a data folder the window cannot write, and a
  // Modbus curve's bound or step the program cannot read; the note on a DL/T 645 frame after which
  // refused frames were left out (its key and its two forms), and an IEC 104 time tag out of range and
  // a step position in transit in a frame's objects.
  it('holds 597 keys in 16 groups, each with a Chinese and an English text', () => {
    expect(keys).toHaveLength(597)
    expect(new Set(keys.map((k) => k.split('.')[0])).size).toBe(16)
    for (const k of keys) {
      expect(TEXTS[k][0], k).not.toBe('')
      expect(TEXTS[k][1], k).not.toBe('')
    }
  })
  it('gives both languages the same placeholders, each at most once', () => {
    let withPlaceholders = 0
    for (const k of keys) {
      const names = TEXTS[k].map((text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]))
      expect([...names[0]].sort(), k).toEqual([...names[1]].sort())
      expect(new Set(names[0]).size, k).toBe(names[0].length)
      if (names[0].length) withPlaceholders++
    }
    expect(withPlaceholders).toBe(100)
  })
})

describe('i18n store', () => {
  beforeEach(() => {
    localStorage.clear()
    setActivePinia(createPinia())
  })
  it('starts in Chinese and writes the key when the locale is set', () => {
    const s = useI18nStore()
    expect(s.locale).toBe('zh')
    s.setLocale(s.locale)
    expect(localStorage.getItem('brask-one-locale')).toBe('zh')
    expect(document.documentElement.lang).toBe('zh-CN')
  })
  it('toggles there and back, storing each step', () => {
    const s = useI18nStore()
    s.toggleLocale()
    expect([s.locale, localStorage.getItem('brask-one-locale'), document.documentElement.lang]).toEqual(['en', 'en', 'en'])
    expect(s.t('tab.frames')).toBe('Frames')
    s.toggleLocale()
    expect([s.locale, localStorage.getItem('brask-one-locale'), document.documentElement.lang]).toEqual(['zh', 'zh', 'zh-CN'])
  })
  it('reads a stored English locale', () => {
    localStorage.setItem('brask-one-locale', 'en')
    expect(useI18nStore().locale).toBe('en')
  })
})
