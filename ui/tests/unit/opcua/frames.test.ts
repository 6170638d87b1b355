import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { setTransport } from '../../../src/bridge'
import { resetBridgeForTests } from '../../../src/bridge/events'
import { useOpcuaFramesStore } from '../../../src/opcua/opcuaFrames'
import type { OpcuaCall, OpcuaChunk } from '../../../src/opcua/types'
import { filterCalls, filterChunks, invalidMark, serviceText, statusHex } from '../../../src/opcua/wireRows'
import { fakeCore } from '../fake-core'

beforeEach(() => {
  setActivePinia(createPinia())
  resetBridgeForTests()
})
afterEach(() => setTransport(null))

const call = (over: Partial<OpcuaCall> = {}) => ({ deviceId: 'opc-1', service: 'ReadRequest', channelId: 3, requestHandle: 1, status: 0, statusGood: true, ...over })
const chunk = (over: Partial<OpcuaChunk> = {}): OpcuaChunk => ({
  id: 1, deviceId: 'opc-1', direction: 'recv', raw: [0x4d, 0x53, 0x47], tsMs: 0, summary: { msgType: 'MSG', chunkType: 'F', messageSize: 3, plain: true }, ...over,
})

describe('OPC UA traffic store', () => {
  it('keeps the newest 1000 calls while counting every call, shares one id counter, and clears both lists', async () => {
    const core = fakeCore({})
    const store = useOpcuaFramesStore()
    await store.initListeners()
    await store.initListeners()
    core.emit('brask:opcua:frame', chunk())
    for (let i = 0; i < 1001; i++) core.emit('brask:opcua:call', call({ requestHandle: i, statusGood: i % 2 === 0 }))
    store.flush()
    expect(store.frames).toHaveLength(1000)
    expect(store.frames[0].requestHandle).toBe(1)
    expect(store.stats).toEqual({ total: 1001, errors: 500 })
    expect(store.wire[0].id).toBe(1)
    expect(store.frames[0].id).toBe(3)
    store.clear()
    expect([store.frames.length, store.wire.length, store.stats.total, store.stats.errors]).toEqual([0, 0, 0, 0])
    core.emit('brask:opcua:frame', chunk())
    store.flush()
    expect(store.wire[0].id).toBe(1003)
  })

  it('keeps the newest 1500 chunks', async () => {
    const core = fakeCore({})
    const store = useOpcuaFramesStore()
    await store.initListeners()
    for (let i = 0; i < 1502; i++) core.emit('brask:opcua:frame', chunk({ tsMs: i }))
    store.flush()
    expect(store.wire).toHaveLength(1500)
    expect(store.wire[0].tsMs).toBe(2)
  })
})

describe('traffic rows', () => {
  it('searches calls by device, service, channel and hexadecimal status', () => {
    const list = [
      { ...call({ status: 0x80340000, statusGood: false }), id: 1, ts: 0 },
      { ...call({ deviceId: 'Boiler', channelId: 17 }), id: 2, ts: 0 },
      { ...call({ service: 'BrowseRequest' }), id: 3, ts: 0 },
    ]
    const ids = (status: string, q: string) => filterCalls(list, status, q).map((c) => c.id)
    expect(ids('all', ' 0x80 ')).toEqual([1])
    expect(ids('all', '17')).toEqual([2])
    expect(ids('all', 'boiler')).toEqual([2])
    expect(ids('all', 'browse')).toEqual([3])
    expect(ids('bad', '')).toEqual([1])
    expect(ids('good', '')).toEqual([2, 3])
  })

  it('searches chunks by device, message type, service, hex and error', () => {
    const list = [
      chunk({ id: 1, summary: { msgType: 'HEL', chunkType: 'F', messageSize: 3, plain: true } }),
      chunk({ id: 2, direction: 'send', summary: { msgType: 'MSG', chunkType: 'F', messageSize: 3, plain: true, service: 'ReadResponse' } }),
      chunk({ id: 3, raw: [0xab, 0xcd], error: 'Chunk Too Big' }),
    ]
    const ids = (dir: string, q: string) => filterChunks(list, dir, q).map((c) => c.id)
    expect(ids('all', 'hel')).toEqual([1])
    expect(ids('all', 'readresponse')).toEqual([2])
    expect(ids('all', 'AB CD')).toEqual([3])
    expect(ids('all', 'too big')).toEqual([3])
    expect(ids('send', '')).toEqual([2])
  })

  it.each<[string, Partial<OpcuaChunk>, string | null, string]>([
    ['a plain chunk without a service', {}, null, '—'],
    ['an encrypted chunk without a service', { summary: { msgType: 'MSG', chunkType: 'F', messageSize: 3, plain: false } }, null, 'cipher'],
    ['a chunk that is not OPC UA', { summary: { msgType: '?', chunkType: '?', messageSize: 0, plain: true } }, 'not an OPC UA chunk', '—'],
    ['a chunk with its own error', { error: 'boom', summary: { msgType: '?', chunkType: '?', messageSize: 0, plain: true } }, 'boom', '—'],
    ['a chunk with a service', { summary: { msgType: 'MSG', chunkType: 'F', messageSize: 3, plain: false, service: 'ReadRequest' } }, null, 'ReadRequest'],
  ])('%s', (_, over, mark, service) => {
    expect(invalidMark(chunk(over))).toBe(mark)
    expect(serviceText(chunk(over), 'cipher')).toBe(service)
  })

  it('writes status codes with eight hexadecimal digits', () => {
    expect([statusHex(0), statusHex(0x80340000)]).toEqual(['0x00000000', '0x80340000'])
  })
})
