import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import PathPrompt from '../../src/components/shell/PathPrompt.vue'
import { invoke, isCommandNotFound, listen, openFileDialog, answerPathPrompt, pathPrompt, saveFileDialog, setTransport, typedPath } from '../../src/bridge'
import { initBridge, on, resetBridgeForTests } from '../../src/bridge/events'
import { browserTransport, desktopTransport, type Transport } from '../../src/bridge/transport'

afterEach(() => {
  vi.unstubAllGlobals()
  setTransport(null)
  resetBridgeForTests()
})

describe('browser transport', () => {
  const refused = { 'X-Brask-Refused': '1' }
  it.each([
    [200, '"text"', {}, { ok: 'text' }],
    [200, 'null', {}, { ok: null }],
    [200, '{"a":1}', {}, { ok: { a: 1 } }],
    // A refusal the page asked to get as an answer: a refusal all the same, even one shaped like an answer.
    [200, '{"error":"device \'dev-1\' is not running"}', refused, { err: "device 'dev-1' is not running" }],
    [200, '{"error":7}', refused, { err: '{"error":7}' }],
    [400, '{"error":"Command Start not found"}', {}, { err: 'Command Start not found' }],
    // A program started anew refuses the token of the page opened before.
    [401, '{"error":"unauthorized"}', {}, { err: "The program does not know this page's token: it changes with every run, so open the address the program printed at start" }],
  ])('status %i body %s', async (status, body, headers, expected) => {
    localStorage.setItem('brask-one-locale', 'en')
    const fetchMock = vi.fn(async () => new Response(body, { status, headers }))
    vi.stubGlobal('fetch', fetchMock)
    const t = browserTransport('http://127.0.0.1:1432', 'tok en')
    const outcome = await t.invoke('plugin:window|close', { a: 1 }).then((ok) => ({ ok }), (err) => ({ err }))
    expect(outcome).toEqual(expected)
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit]
    expect(url).toBe('http://127.0.0.1:1432/ipc/plugin%3Awindow%7Cclose')
    expect((init.headers as Record<string, string>).Authorization).toBe('Bearer tok en')
    expect((init.headers as Record<string, string>)['X-Brask-Refusals']).toBe('answer')
    expect(init.body).toBe('{"a":1}')
  })

  it('says in the page\'s language that nobody answered, not the browser\'s "Failed to fetch"', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))))
    const t = browserTransport('http://127.0.0.1:1432', 't')
    localStorage.setItem('brask-one-locale', 'zh')
    await expect(t.invoke('get_project', {})).rejects.toBe('程序未响应:它可能已停止')
    localStorage.setItem('brask-one-locale', 'en')
    await expect(t.invoke('get_project', {})).rejects.toBe('The program does not answer: it may have stopped')
  })
})

describe('a long text sent', () => {
  const SLICE = 1 << 18
  // A surrogate pair across the first slice's end, quotes, line feeds and a lone surrogate.
  const long = 'x'.repeat(SLICE - 1) + '\u{1F600}' + '"a"\n\\'.repeat(SLICE / 4) + '\ud800' + 'é'.repeat(10)
  it.each([
    ['a project file written', { path: '/tmp/a.json', content: long }],
    ['members around it, one left out', { first: 1, content: long, skipped: undefined, nested: { a: [1, 'b'] }, last: 'z' }],
    ['a short text', { path: '/tmp/a.json', content: 'short' }],
  ])('%s: the bytes of the arguments as JSON, the page working between slices', async (_, args) => {
    const fetchMock = vi.fn(async () => new Response('null'))
    vi.stubGlobal('fetch', fetchMock)
    // A task of the page's queued as the command starts: it runs before the request goes when the
    // text is long.
    let ranBetween = false
    setTimeout(() => (ranBetween = true), 0)
    const { port1, port2 } = new MessageChannel()
    port1.onmessage = () => ((ranBetween = true), port1.close())
    port2.postMessage(null)
    let ranBeforeSent = false
    fetchMock.mockImplementation(async () => ((ranBeforeSent = ranBetween), new Response('null')))
    await browserTransport('http://127.0.0.1:1', 't').invoke('write_text_file', args)
    const body = (fetchMock.mock.calls[0] as unknown as [string, RequestInit])[1].body
    const text = typeof body === 'string' ? body : await (body as Blob).text()
    expect(text === JSON.stringify(args)).toBe(true)
    expect(ranBeforeSent).toBe(args.content.length > SLICE)
  })
})

describe('desktop transport', () => {
  it('parses the JSON answer text and passes error texts unchanged', async () => {
    const postMessage = vi.fn(async (m: string) => {
      if ((JSON.parse(m) as { cmd: string }).cmd === 'bad') throw new Error("unknown device 'x'")
      return '{"v":2}'
    })
    const t = desktopTransport({ postMessage })
    await expect(t.invoke('good', { k: 1 })).resolves.toEqual({ v: 2 })
    expect(postMessage).toHaveBeenCalledWith('{"cmd":"good","args":{"k":1}}')
    await expect(t.invoke('bad', {})).rejects.toBe("unknown device 'x'")
  })
  it('delivers events pushed through window.__braskEmit', async () => {
    setTransport(desktopTransport({ postMessage: async () => 'null' }))
    const got: unknown[] = []
    await listen('brask:data', (p) => got.push(p))
    window.__braskEmit!('brask:data', { device_id: 'dev-1', unit_ids: [1] })
    window.__braskEmit!('brask:other', 1)
    expect(got).toEqual([{ device_id: 'dev-1', unit_ids: [1] }])
  })
})

function fakeTransport(connect: () => Promise<void>): { transport: Transport; emit: (e: string, p: unknown) => void } {
  let sink: (e: string, p: unknown) => void = () => {}
  return {
    transport: {
      kind: 'test',
      invoke: async () => null,
      connectEvents: async (s) => {
        await connect()
        sink = s
      },
    },
    emit: (e, p) => sink(e, p),
  }
}

describe('event bridge', () => {
  beforeEach(() => resetBridgeForTests())

  it('shares one subscription, runs handlers in order and isolates a failing one', async () => {
    const connect = vi.fn(async () => {})
    const fake = fakeTransport(connect)
    setTransport(fake.transport)
    await Promise.all([initBridge(), initBridge()])
    await initBridge()
    expect(connect).toHaveBeenCalledTimes(1)
    const seen: string[] = []
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    on('brask:frame', () => seen.push('a'))
    on('brask:frame', () => {
      throw new Error('boom')
    })
    const off = on('brask:frame', () => seen.push('c'))
    fake.emit('brask:frame', {})
    expect(seen).toEqual(['a', 'c'])
    expect(error.mock.calls[0][0]).toBe('Bridge handler for brask:frame failed')
    off()
    fake.emit('brask:frame', {})
    expect(seen).toEqual(['a', 'c', 'a'])
  })

  it('lets the next call retry after a failed subscription', async () => {
    let fail = true
    const fake = fakeTransport(async () => {
      if (fail) throw 'event stream refused'
    })
    setTransport(fake.transport)
    await expect(initBridge()).rejects.toBe('event stream refused')
    fail = false
    await expect(initBridge()).resolves.toBeUndefined()
  })
})

describe('framework commands in browser mode', () => {
  it('asks for a path in the page, proposing the name in the home folder, then in the last folder chosen; null on cancel', async () => {
    localStorage.clear()
    const asked: string[] = []
    vi.stubGlobal('fetch', vi.fn(async (url: string, init: { body: string }) => {
      asked.push(`${decodeURIComponent(url.slice(url.lastIndexOf('/') + 1))} ${init.body}`)
      return new Response(JSON.stringify('/home/ann'), { status: 200 })
    }))
    setTransport(browserTransport('http://127.0.0.1:1', 't'))
    const picked = openFileDialog({ defaultPath: 'a.json' })
    await vi.waitFor(() => expect(pathPrompt.open).toBe(true))
    expect(pathPrompt.value).toBe('/home/ann/a.json')
    expect(asked).toEqual(['plugin:path|resolve_directory {"directory":21}'])
    answerPathPrompt('  /tmp/p.json ')
    await expect(picked).resolves.toBe('/tmp/p.json')
    await invoke('read_text_file', { path: '/tmp/p.json' })
    const cases: [string | undefined, string][] = [['b.csv', '/tmp/b.csv'], ['/srv/c.json', '/srv/c.json'], [undefined, '/tmp/']]
    for (const [name, proposed] of cases) {
      const cancelled = openFileDialog({ defaultPath: name })
      await vi.waitFor(() => expect(pathPrompt.open).toBe(true))
      expect(pathPrompt.value).toBe(proposed)
      answerPathPrompt(null)
      await expect(cancelled).resolves.toBeNull()
    }
    expect(asked).toHaveLength(2)
    vi.unstubAllGlobals()
  })
  it('proposes the folder of a chosen path only once a file there was read or written', async () => {
    localStorage.clear()
    const transport: Transport = {
      kind: 'browser',
      invoke: async (command, args) => {
        if (command === 'plugin:path|resolve_directory') return '/home/ann'
        if (String(args?.path).startsWith('/gone/')) throw 'No such file or directory (os error 2)'
        return null
      },
      connectEvents: async () => {},
    }
    setTransport(transport)
    const choose = async (name: string, proposed: string, path: string) => {
      const picked = saveFileDialog({ defaultPath: name })
      await vi.waitFor(() => expect(pathPrompt.open).toBe(true))
      expect(pathPrompt.value).toBe(proposed)
      answerPathPrompt(path)
      return picked
    }
    // A write into a folder that does not exist fails: the next prompt does not propose it.
    const gone = await choose('a.json', '/home/ann/a.json', '/gone/a.json')
    await expect(invoke('write_text_file', { path: gone, content: '{}' })).rejects.toMatch(/os error 2/)
    await choose('b.json', '/home/ann/b.json', '/srv/x/b.json')
    // Another file's command, or the chosen path left unused, does not count.
    await invoke('write_text_file', { path: '/srv/other/c.json', content: '' })
    await choose('c.json', '/home/ann/c.json', '/srv/x/c.json').then(() => invoke('write_binary_file', { path: '/srv/x/c.json', bytes: [] }))
    await choose('d.json', '/srv/x/d.json', '/srv/y/d.json').then((path) => invoke('read_text_file', { path }))
    await choose('e.json', '/srv/y/e.json', '/gone/e.json').then((path) => invoke('read_text_file', { path }).catch(() => {}))
    await choose('f.json', '/srv/y/f.json', '/srv/y/f.json')
  })
  it('starts the native dialogs where the prompt would propose, and remembers the folder of what was used', async () => {
    localStorage.clear()
    const options: Record<string, unknown>[] = []
    let picked: string | null = null
    setTransport({
      kind: 'desktop',
      invoke: async (command, args) => {
        if (command === 'plugin:path|resolve_directory') return '/home/ann'
        if (command.startsWith('plugin:dialog|')) return options.push(args.options as Record<string, unknown>), picked
        return null
      },
      connectEvents: async () => {},
    })
    const proposed = () => options.at(-1)?.defaultPath
    // A bare name, or nothing, goes into the home directory rather than the program's working directory.
    await expect(saveFileDialog({ title: 'T', defaultPath: 'a.json' })).resolves.toBeNull()
    expect(options.at(-1)).toMatchObject({ title: 'T', defaultPath: '/home/ann/a.json' })
    await openFileDialog()
    expect(proposed()).toBe('/home/ann/')
    // A chosen path counts once a file command there succeeds; an absolute name is kept as given.
    picked = '/srv/x/b.json'
    await expect(saveFileDialog({ defaultPath: 'b.json' })).resolves.toBe('/srv/x/b.json')
    await openFileDialog()
    expect(proposed()).toBe('/home/ann/')
    await invoke('write_text_file', { path: picked, content: '' })
    await openFileDialog()
    expect(proposed()).toBe('/srv/x/')
    await saveFileDialog({ defaultPath: 'c.json' })
    expect(proposed()).toBe('/srv/x/c.json')
    await saveFileDialog({ defaultPath: '/etc/d.json' })
    expect(proposed()).toBe('/etc/d.json')
  })
  it.each<[string, string, string]>([
    ['a name typed over the selected one', '/home/ann/all.json', '/home/ann/all.json'],
    ['a whole path typed over the name', '/home/ann//tmp/walk/all.json.json', '/tmp/walk/all.json'],
    ['a whole path without its extension', '/home/ann//tmp/walk/all.json', '/tmp/walk/all.json'],
    ['a Windows path pasted over the name', '/home/ann/D:\\work\\all.json', 'D:\\work\\all.json'],
    ['a name typed with its extension', '/home/ann/all.json.json', '/home/ann/all.json'],
    ['the extension in capitals', '/home/ann/ALL.JSON.json', '/home/ann/ALL.JSON'],
    ['a name with a dot of its own', '/home/ann/v1.2.json', '/home/ann/v1.2.json'],
    ['the folder edited', '/srv/all.json', '/srv/all.json'],
    ['the extension edited', '/home/ann/all.txt', '/home/ann/all.txt'],
    ['the whole field replaced by a name', 'line 3.json', '/home/ann/line 3.json'],
    ['the whole field replaced by a relative path', 'out/line3', '/home/ann/out/line3'],
  ])('the path prompt proposing /home/ann/x.json takes %s', (_, text, path) => {
    expect(typedPath(text, '/home/ann/', '.json')).toBe(path)
  })

  it('the path prompt takes a whole path typed over the selected name as that path, and an open prompt one typed after its folder', async () => {
    setActivePinia(createPinia())
    setTransport({ kind: 'browser', invoke: async () => '/home/ann', connectEvents: async () => {} })
    const w = mount(PathPrompt, { attachTo: document.body })
    const field = async () => {
      await vi.waitFor(() => expect(document.querySelector('[data-test="path-prompt"]')).not.toBeNull())
      await nextTick()
      return document.querySelector<HTMLInputElement>('[data-test="path-prompt"]')!
    }
    // What the browser makes of typing into the selection: the name replaced, the rest kept.
    const typeOver = (el: HTMLInputElement, typed: string) => {
      el.value = el.value.slice(0, el.selectionStart!) + typed + el.value.slice(el.selectionEnd!)
      el.dispatchEvent(new Event('input'))
      el.form!.requestSubmit()
    }
    const saved = saveFileDialog({ defaultPath: 'BraskOne Demo.json' })
    typeOver(await field(), '/tmp/walk/all.json')
    await expect(saved).resolves.toBe('/tmp/walk/all.json')
    const opened = openFileDialog()
    typeOver(await field(), '/srv/b.json')
    await expect(opened).resolves.toBe('/srv/b.json')
    w.unmount()
  })

  it('the path prompt stays open on Enter in an empty field, as its Confirm button is then disabled', async () => {
    setActivePinia(createPinia())
    setTransport({ kind: 'browser', invoke: async () => '/home/ann', connectEvents: async () => {} })
    const w = mount(PathPrompt, { attachTo: document.body })
    const picked = openFileDialog({ defaultPath: 'a.json' })
    await vi.waitFor(() => expect(document.querySelector('[data-test="path-prompt"]')).not.toBeNull())
    const field = document.querySelector<HTMLInputElement>('[data-test="path-prompt"]')!
    field.value = '  '
    field.dispatchEvent(new Event('input'))
    field.form!.requestSubmit()
    await nextTick()
    expect(pathPrompt.open).toBe(true)
    field.value = '/tmp/b.json'
    field.dispatchEvent(new Event('input'))
    field.form!.requestSubmit()
    await expect(picked).resolves.toBe('/tmp/b.json')
    w.unmount()
  })
  it('invoke rejects with the plain error text', async () => {
    setTransport({ kind: 'test', invoke: async () => Promise.reject(new Error('nope')), connectEvents: async () => {} })
    await expect(invoke('x')).rejects.toBe('nope')
  })
})

describe('event stream loop (worker side)', () => {
  class FakeSocket {
    static all: FakeSocket[] = []
    onopen: (() => void) | null = null
    onmessage: ((m: { data: unknown }) => void) | null = null
    onclose: (() => void) | null = null
    constructor(public url: string) {
      FakeSocket.all.push(this)
    }
  }

  it('parses messages, hands them over in batches and reconnects after a drop', async () => {
    vi.useFakeTimers()
    FakeSocket.all = []
    vi.stubGlobal('WebSocket', FakeSocket)
    const notes: unknown[] = []
    const scope = { postMessage: (n: unknown) => notes.push(n), onmessage: null as ((m: MessageEvent<string>) => void) | null }
    const { eventStreamLoop } = await import('../../src/bridge/transport')
    eventStreamLoop(scope as never, ['brask:frame'])
    scope.onmessage!({ data: 'ws://h/ipc/events?token=t' } as MessageEvent<string>)
    const first = FakeSocket.all[0]
    first.onopen!()
    first.onmessage!({ data: '{"event":"brask:frame","payload":{"a":1}}' })
    first.onmessage!({ data: 'not json' })
    first.onmessage!({ data: '{"payload":1}' })
    first.onmessage!({ data: '{"event":"diag:update"}' })
    expect(notes).toEqual([{ type: 'open' }])
    vi.advanceTimersByTime(16)
    const { batchEvents } = await import('../../src/bridge/transport')
    expect(batchEvents((notes[1] as { text: string }).text)).toEqual([['brask:frame', { a: 1 }], ['diag:update', null]])
    first.onclose!()
    // The program is away: a retry that fails says nothing more.
    vi.advanceTimersByTime(1000)
    FakeSocket.all[1].onclose!()
    vi.advanceTimersByTime(1000)
    expect(FakeSocket.all).toHaveLength(3)
    FakeSocket.all[2].onopen!()
    // The page is told of the drop once, and that the stream came back, so it reads anew what the
    // lost events would have said.
    expect(notes.map((n) => (n as { type: string }).type).filter((t) => t !== 'events')).toEqual(['open', 'drop', 'reopen'])
    vi.useRealTimers()
  })

  it('reports a refused first connection', async () => {
    FakeSocket.all = []
    vi.stubGlobal('WebSocket', FakeSocket)
    const notes: unknown[] = []
    const scope = { postMessage: (n: unknown) => notes.push(n), onmessage: null as ((m: MessageEvent<string>) => void) | null }
    const { eventStreamLoop } = await import('../../src/bridge/transport')
    eventStreamLoop(scope as never, ['brask:frame'])
    scope.onmessage!({ data: 'ws://h/' } as MessageEvent<string>)
    FakeSocket.all[0].onclose!()
    expect(notes).toEqual([{ type: 'refused' }])
  })
})

describe('isCommandNotFound', () => {
  it.each([
    ['Command get_opcua_project not found', 'get_opcua_project', true],
    [new Error('Command get_opcua_project not found'), 'get_opcua_project', true],
    [{ message: 'Command get_opcua_project not found' }, 'get_opcua_project', true],
    // another command missing, or the command itself failing with a similar text, is a real error
    ['Command set_opcua_project not found', 'get_opcua_project', false],
    ["point 'x' not found", 'opcua_write_point', false],
    ['device opc-1: Command get_opcua_project not found', 'get_opcua_project', false],
    ['command get_opcua_project not found', 'get_opcua_project', false],
    [null, 'get_opcua_project', false],
  ])('%o for %s is %s', (reason, command, expected) => {
    expect(isCommandNotFound(reason, command)).toBe(expected)
  })
})

describe('64-bit integers from the core', () => {
  it.each([
    ['{"int64":9223372036854775807}', { int64: '9223372036854775807' }],
    ['{"int64":-9223372036854775808}', { int64: '-9223372036854775808' }],
    ['{"uint64":18446744073709551615}', { uint64: '18446744073709551615' }],
    ['{"int64":9007199254740993}', { int64: '9007199254740993' }],
    // Exact as numbers: they stay numbers.
    ['{"int64":9007199254740991}', { int64: 9007199254740991 }],
    ['{"int64":-12}', { int64: -12 }],
    // Only the tags of 64-bit values keep their digits.
    ['{"double":12345678901234567890}', { double: 12345678901234567000 }],
    ['[{"event":"brask:opcua:data","payload":{"value":{"int64":12345678901234567}}}]', [{ event: 'brask:opcua:data', payload: { value: { int64: '12345678901234567' } } }]],
  ])('%s reads as the value the core wrote', async (text, value) => {
    const { readJson } = await import('../../src/bridge/transport')
    expect(readJson(text)).toEqual(value)
  })
})
