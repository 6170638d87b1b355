import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'
import {
  applyProjectFile, composeProjectFile, parseProjectFile, passThroughTarget, proposedFileName,
} from '../../../src/modbus/projectFile'
import type { ModbusProject } from '../../../src/lib/modbus'
import { FILE_MEMBERS } from '../../../src/protocols/registry'
import { toProjectWindow, useWindowsStore, WINDOWS_KEY } from '../../../src/modbus/windows'

const project = (): ModbusProject => ({
  format_version: 2,
  name: '线 3',
  tick_interval_ms: 100,
  devices: [
    { id: 'dev-1', name: 'A', connection: { type: 'tcp', port: 502 }, unit: { mode: 'any' }, registers: 'full', windows: [], simulations: [] },
  ],
})
const dlt = { formatVersion: 1, name: 'm', tickIntervalMs: 500, devices: [{ id: 'dlt-1', weird: [1.5, null] }] }
const opcua = { formatVersion: 7, devices: [], extra: { keep: true } }
const iec104 = { formatVersion: 1, name: 'i', devices: [] }

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
})

describe('combined project file', () => {
  it.each([
    [{ name: '' }, 'brask-one-project.json'],
    [{ name: 'Line 3' }, 'Line 3.json'],
    [null, 'brask-one-project.json'],
  ])('proposes %j as %s', (p, name) => expect(proposedFileName(p)).toBe(name))

  it('writes two-space indentation, members in order, the other members unchanged and one final line feed', () => {
    const win = { id: 'win-4', area: 'coils', unit_id: null, address: 0, quantity: 8, name: 'W', format: 'dec', notes: { 'coils:1': 'pump' }, show_notes: true }
    const text = composeProjectFile(project(), () => [win], { iec104, dlt, opcua }, FILE_MEMBERS)
    expect(text.endsWith('}\n')).toBe(true)
    expect(text.endsWith('\n\n')).toBe(false)
    expect(text.split('\n')[1]).toBe('  "format_version": 2,')
    expect(text).toContain('"name": "线 3"')
    const parsed = JSON.parse(text)
    expect(Object.keys(parsed)).toEqual(['format_version', 'name', 'tick_interval_ms', 'devices', 'dlt', 'opcua', 'iec104'])
    expect(parsed.devices[0].windows).toEqual([win])
    expect(Object.keys(parsed.devices[0])).toEqual(['id', 'name', 'connection', 'unit', 'registers', 'windows', 'simulations'])
    expect([parsed.dlt, parsed.opcua, parsed.iec104]).toEqual([dlt, opcua, iec104])
    expect(text).toBe(JSON.stringify(parsed, null, 2) + '\n')
  })

  it('leaves out the other members that are not held', () => {
    expect(Object.keys(JSON.parse(composeProjectFile(project(), () => [], { opcua: null }, FILE_MEMBERS)))).toEqual(['format_version', 'name', 'tick_interval_ms', 'devices'])
  })

  it.each<[string, unknown, string]>([
    ['not JSON', '{', 'not JSON'],
    ['format_version 1', { ...project(), format_version: 1 }, 'modbus: format_version'],
    ['format_version "2"', { ...project(), format_version: '2' }, 'modbus: format_version'],
    ['no devices', { format_version: 2, name: 'x' }, 'modbus: devices'],
    ['a list', [], 'modbus: not an object'],
    ['dlt formatVersion 2', { ...project(), dlt: { ...dlt, formatVersion: 2 } }, 'dlt: formatVersion'],
    ['opcua without devices', { ...project(), opcua: { formatVersion: 1 } }, 'opcua: devices'],
    ['iec104 formatVersion text', { ...project(), iec104: { formatVersion: '1', devices: [] } }, 'iec104: formatVersion'],
  ])('refuses %s before anything is sent', (_, file, reason) => {
    expect(() => parseProjectFile(typeof file === 'string' ? file : JSON.stringify(file), FILE_MEMBERS)).toThrow(reason)
  })

  it('accepts an opcua member of any numeric formatVersion and splits the Modbus part off', () => {
    const parsed = parseProjectFile(JSON.stringify({ ...project(), opcua }), FILE_MEMBERS)
    expect(Object.keys(parsed.modbus)).toEqual(['format_version', 'name', 'tick_interval_ms', 'devices'])
    expect(parsed.others).toEqual({ opcua })
  })

  it('a saved file opened again gives the same projects and writes back the same text', async () => {
    const targets = [passThroughTarget('dlt'), passThroughTarget('opcua'), passThroughTarget('iec104')]
    const text = composeProjectFile(project(), () => [], { dlt, opcua, iec104 }, FILE_MEMBERS)
    let modbus: unknown = null
    const outcome = await applyProjectFile(parseProjectFile(text, FILE_MEMBERS), async (m) => void (modbus = m), targets)
    expect(outcome).toEqual({ applied: ['modbus', 'dlt', 'opcua', 'iec104'], failed: null })
    const again = composeProjectFile(modbus as never, () => [], Object.fromEntries(targets.map((t) => [t.member, t.held()])), FILE_MEMBERS)
    expect(again).toBe(text)
  })

  it('stops at a refused member and says what was applied', async () => {
    const iec = passThroughTarget('iec104')
    const targets = [passThroughTarget('dlt'), { ...passThroughTarget('opcua'), apply: async () => Promise.reject('invalid project: bad') }, iec]
    const outcome = await applyProjectFile(parseProjectFile(JSON.stringify({ ...project(), dlt, opcua, iec104 }), FILE_MEMBERS), async () => {}, targets)
    expect(outcome).toEqual({ applied: ['modbus', 'dlt'], failed: { member: 'opcua', reason: 'invalid project: bad' } })
    expect(iec.held()).toBeNull()
  })

  it('a refused Modbus part applies nothing', async () => {
    const d = passThroughTarget('dlt')
    const outcome = await applyProjectFile(parseProjectFile(JSON.stringify({ ...project(), dlt }), FILE_MEMBERS), async () => Promise.reject('no'), [d])
    expect(outcome).toEqual({ applied: [], failed: { member: 'modbus', reason: 'no' } })
    expect(d.held()).toBeNull()
  })
})

describe('watch windows', () => {
  it('names, activates and deletes windows as the data view expects', () => {
    const w = useWindowsStore()
    const a = w.createWindow('dev-1')
    const b = w.createWindow('dev-1')
    expect([a.name, b.name, a.config]).toEqual(['Window 1', 'Window 2', { functionCode: 3, unitId: null, start: 0, count: 10, format: 'dec' }])
    expect(w.activeWindow('dev-1')?.id).toBe(b.id)
    w.deleteWindow('dev-1', b.id)
    expect(w.activeWindow('dev-1')?.id).toBe(a.id)
    expect(w.createWindow('dev-1').name).toBe('Window 2')
    w.deleteWindow('dev-1', a.id)
    w.deleteWindow('dev-1', 3)
    expect(w.activeIdByDevice['dev-1']).toBe(0)
  })

  it('stores notes trimmed and removes empty ones; persists with members in order', () => {
    const w = useWindowsStore()
    const win = w.createWindow('dev-1', 'Pumps', { functionCode: 1, unitId: 2 })
    w.setNote('dev-1', win.id, 'coils:0', '  pump  ')
    w.setNote('dev-1', win.id, 'coils:1', 'x')
    w.setNote('dev-1', win.id, 'coils:1', '   ')
    const stored = JSON.parse(localStorage.getItem(WINDOWS_KEY)!)
    expect(Object.keys(stored)).toEqual(['windows', 'active'])
    expect(Object.keys(stored.windows['dev-1'][0])).toEqual(['id', 'name', 'deviceId', 'config', 'notes', 'showNotes'])
    expect(Object.keys(stored.windows['dev-1'][0].config)).toEqual(['functionCode', 'unitId', 'start', 'count', 'format'])
    expect(stored.windows['dev-1'][0].notes).toEqual({ 'coils:0': 'pump' })
    expect(toProjectWindow(w.windowsOf('dev-1')[0])).toEqual({
      id: `win-${win.id}`, area: 'coils', unit_id: 2, address: 0, quantity: 10, name: 'Pumps', format: 'dec', notes: { 'coils:0': 'pump' }, show_notes: true,
    })
  })

  it('hydrates project windows with their own ids or fallback ids, defaults filled', () => {
    const w = useWindowsStore()
    w.createWindow('dev-9')
    const back = w.hydrate('dev-1', [{ id: 'win-7', area: 'input_registers', unit_id: 4, address: 3, quantity: 2, format: 'float' }, { id: 7 }, {}])
    expect(back.map((x) => x.id)).toEqual([7, 3, 4])
    expect(back[0]).toEqual({
      id: 7, name: 'Window', deviceId: 'dev-1', config: { functionCode: 4, unitId: 4, start: 3, count: 2, format: 'float' }, notes: {}, showNotes: true,
    })
    expect(w.windowsOf('dev-1')).toEqual([])
  })

  it('replaceAll groups by device, activates each first window and moves the counter on', () => {
    const w = useWindowsStore()
    w.replaceAll([...w.hydrate('a', [{ id: 'win-5' }, { id: 'win-2' }]), ...w.hydrate('b', [{ id: 'win-9' }])])
    expect(w.activeIdByDevice).toEqual({ a: 5, b: 9 })
    expect(w.createWindow('b').id).toBe(10)
  })

  it('reads a stored map back, filling notes and showNotes, and ignores a broken one', () => {
    localStorage.setItem(WINDOWS_KEY, JSON.stringify({ windows: { d: [{ id: 4, name: 'W', deviceId: 'd', config: { functionCode: 1, unitId: null, start: 0, count: 5, format: 'hex' } }] }, active: { d: 4 } }))
    const w = useWindowsStore()
    expect(w.activeWindow('d')).toMatchObject({ id: 4, notes: {}, showNotes: true })
    expect(w.createWindow('d').id).toBe(5)
    setActivePinia(createPinia())
    localStorage.setItem(WINDOWS_KEY, '{oops')
    expect(useWindowsStore().windowsByDevice).toEqual({})
  })
})
