import { readFileSync } from 'node:fs'
import { dirname, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { flushPromises } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { setTransport } from '../../src/bridge'
import { resetBridgeForTests } from '../../src/bridge/events'
import { useIecProjectStore } from '../../src/iec104/iecProject'
import { answerConflict, BASE_PIECE, CHANGED_ELSEWHERE, projectBase, projectBaseInSteps, projectConflict, type ConflictChoice } from '../../src/lib/projectConflict'
import { useModbusProjectStore } from '../../src/modbus/modbusProject'
import { fakeCore } from './fake-core'

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
  resetBridgeForTests()
})
afterEach(() => {
  answerConflict(null)
  setTransport(null)
})

/**
 * The Modbus store (its own) and a store of the shared kind (IEC 104), each on a core holding one
 * device: `rename` stores an edit of it; `elsewhere` is another page storing a project meanwhile.
 */
const KINDS = {
  modbus: {
    get: 'get_project', set: 'set_project', cache: 'brask-one-project-cache',
    project: { format_version: 2, name: 'P', tick_interval_ms: 100, devices: [{ id: 'dev-1', name: 'one', windows: [] }] },
    extra: { snapshot: () => ({ active_devices: 0, devices: [] }) },
    store: () => useModbusProjectStore(),
    rename: (name: string) => {
      const s = useModbusProjectStore()
      return s.upsertDevice({ ...s.project!.devices[0], name })
    },
  },
  iec: {
    get: 'get_iec_project', set: 'set_iec_project', cache: 'brask-one-iec-project-cache',
    project: { formatVersion: 1, devices: [{ id: 'iec-1', name: 'one', points: [] }] },
    extra: { iec_snapshot: () => ({ devices: [] }), iec_points: () => [{ ioa: 1, ti: 13, value: 5, quality: 0 }] },
    store: () => useIecProjectStore(),
    rename: (name: string) => {
      const s = useIecProjectStore()
      return s.upsertDevice({ ...s.project!.devices[0], name })
    },
  },
}

async function loaded(kind: keyof typeof KINDS) {
  const k = KINDS[kind]
  let held = JSON.stringify(k.project)
  let failGet = false
  // Another page's store that reaches the core just before this page's next one.
  let before: (() => void) | null = null
  const core = fakeCore({
    ...k.extra,
    [k.get]: () => {
      if (failGet) throw 'no answer'
      return held
    },
    [k.set]: ({ json, base }) => {
      before?.()
      before = null
      if (base !== undefined && base !== projectBase(held)) throw CHANGED_ELSEWHERE
      return (held = json as string)
    },
  })
  const store = k.store()
  await store.load()
  const t = {
    core, store,
    sets: () => core.calls.filter(([c]) => c === k.set).length,
    held: () => JSON.parse(held).devices.map((d: { name: string }) => d.name),
    shown: () => (store.project!.devices as { name: string }[]).map((d) => d.name),
    elsewhere: (name: string) => (held = JSON.stringify({ ...k.project, devices: [...k.project.devices, { ...k.project.devices[0], id: 'other', name }] })),
    elsewhereAtStore: (name: string) => (before = () => t.elsewhere(name)),
    bases: () => core.calls.filter(([c]) => c === k.set).map(([, a]) => a.base),
    failGet: () => (failGet = true),
  }
  return t
}

describe.each(['modbus', 'iec'] as const)('%s store over a project changed in another page', (kind) => {
  it('stores unasked while the core holds what the page last saw, its own stores included', async () => {
    const t = await loaded(kind)
    expect(await KINDS[kind].rename('two')).toBe(true)
    expect(await KINDS[kind].rename('three')).toBe(true)
    expect(projectConflict.open).toBe(false)
    expect(t.held()).toEqual(['three'])
  })

  // Another page stores before this page's check, or after it and before this page's store
  // reaches the core (two pages pressed at once): the core refuses the store for its base.
  const choices: [ConflictChoice, boolean, string[], string[]][] = [
    // choice, what the store answers, what the core holds after, what the page shows after
    ['store', true, ['mine'], ['mine']],
    ['reload', false, ['one', 'theirs'], ['one', 'theirs']],
    [null, false, ['one', 'theirs'], ['one']],
  ]
  it.each((['check', 'store'] as const).flatMap((at) => choices.map((c) => [at, ...c] as const)))(
    'asks when another page stored before its %s; %s',
    async (at, choice, answered, held, shown) => {
      const t = await loaded(kind)
      if (at === 'check') t.elsewhere('theirs')
      else t.elsewhereAtStore('theirs')
      const stored = KINDS[kind].rename('mine')
      await flushPromises()
      expect(projectConflict).toEqual({ open: true, protocol: kind === 'modbus' ? 'Modbus' : 'IEC 60870-5-104' })
      expect(t.held()).toEqual(['one', 'theirs'])
      answerConflict(choice)
      expect(await stored).toBe(answered)
      expect(t.held()).toEqual(held)
      expect(t.shown()).toEqual(shown)
      // The refusal is the question, never an error shown.
      expect(t.store.error).toBeFalsy()
      // Checked, a store carries the base of what the page saw; stored over, none.
      const seen = projectBase(JSON.stringify(KINDS[kind].project))
      expect(t.bases()).toEqual([...(at === 'store' ? [seen] : []), ...(choice === 'store' ? [undefined] : [])])
      // The cache holds what the core holds once the page shows it (as before, when closed).
      const cached = JSON.parse(localStorage.getItem(KINDS[kind].cache) ?? 'null')?.devices.map((d: { name: string }) => d.name) ?? null
      expect(cached).toEqual(choice === null ? null : held)
      // Taken or stored over, the next store goes unasked.
      if (choice !== null) {
        expect(await KINDS[kind].rename('later')).toBe(true)
        expect(projectConflict.open).toBe(false)
      }
    },
  )

  it('does not store when the project cannot be read, and says why', async () => {
    const t = await loaded(kind)
    t.failGet()
    expect(await KINDS[kind].rename('mine')).toBe(false)
    expect(t.sets()).toBe(0)
    expect(t.store.error).toBe('no answer')
  })
})

describe('a removal over a project changed in another page', () => {
  it('that is not stored leaves the station shown with its rows', async () => {
    const t = await loaded('iec')
    const store = useIecProjectStore()
    await store.loadPoints('iec-1')
    t.elsewhere('theirs')
    const removed = store.removeDevice('iec-1')
    await flushPromises()
    answerConflict(null)
    await removed
    expect(t.shown()).toEqual(['one'])
    expect(store.points['iec-1']).toHaveLength(1)
  })
})

describe('the base of a store', () => {
  it('is the one the core computes for the same text', () => {
    const table = JSON.parse(readFileSync(resolve(dirname(fileURLToPath(import.meta.url)), '../../../app/tests/project_bases.json'), 'utf8')) as { what: string; text: string; base: string }[]
    expect(table.length).toBeGreaterThan(0)
    for (const row of table) expect([row.what, projectBase(row.text)]).toEqual([row.what, row.base])
  })

  const utf8Base = (text: string) => {
    const bytes = new TextEncoder().encode(text)
    let h = 0x811c9dc5
    for (const b of bytes) h = Math.imul(h ^ b, 0x01000193)
    return `${(h >>> 0).toString(16).padStart(8, '0')}:${bytes.length}`
  }

  it('hashes the bytes TextEncoder writes, lone surrogates included', () => {
    const texts = ['\u007f\u0080\u07ff\u0800\uffff', '\ud83d\ude00', '\ud83d', 'a\ude00b', 'end\ud83d', '\udbff\udfff']
    for (const text of texts) expect([text, projectBase(text)]).toEqual([text, utf8Base(text)])
  })

  it('of a long text, hashed a piece at a time with other work between, is the same, also where a piece would end inside a surrogate pair', async () => {
    const filler = (n: number) => 'é{"a":1}'.repeat(Math.ceil(n / 8)).slice(0, n)
    const texts = [
      // A pair where a piece would end: the piece ends before it.
      filler(BASE_PIECE - 1) + '\ud83d\ude00' + filler(BASE_PIECE),
      // A lone high surrogate there, and one at the very end.
      filler(BASE_PIECE - 1) + '\ud83dx' + filler(10) + '\ud83d',
      filler(3 * BASE_PIECE + 5),
      'short',
    ]
    for (const text of texts) {
      // A task the page has waiting runs before the hash of a long text is done.
      const order: string[] = []
      const other = new MessageChannel()
      other.port1.onmessage = () => (order.push('other'), other.port1.close())
      other.port2.postMessage(null)
      expect(await projectBaseInSteps(text).then((base) => (order.push('hashed'), base))).toBe(utf8Base(text))
      await vi.waitFor(() => expect(order).toHaveLength(2))
      expect([text.length, order]).toEqual([text.length, text.length > BASE_PIECE ? ['other', 'hashed'] : ['hashed', 'other']])
    }
  })
})
