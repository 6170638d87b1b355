import { describe, expect, it } from 'vitest'
import { newPointName, newPoint, savePointList, setSimField, switchKind } from '../../../src/opcua/pointEditor'
import { buildServer, editServerForm, firstFreePort, newServerForm, securityFormOf, sessionLimitNote, type ServerForm } from '../../../src/opcua/serverForm'
import type { OpcuaPoint, OpcuaServer } from '../../../src/opcua/types'
import { typedValue, valueText } from '../../../src/opcua/values'

describe('value text', () => {
  it.each<[string, unknown, string]>([
    ['absent', undefined, '—'],
    ['the null value', 'null', ''],
    ['an empty object', {}, ''],
    ['a double', { double: 21.5 }, '21.5'],
    ['a boolean', { boolean: false }, 'false'],
    ['bytes as lower-case hex', { bytes: [1, 171] }, '01 ab'],
    ['an array joined', { array: [{ double: 1.5 }, { double: 2 }] }, '1.5, 2'],
    ['a nested null element', { array: ['null', { int32: 3 }] }, ', 3'],
    ['a non-finite float written as null', { float: null }, 'null'],
    ['negative zero', { double: -0 }, '-0'],
    ['negative zero in an array', { array: [{ float: -0 }, { float: 0 }] }, '-0, 0'],
    ['a plain number from a project initial', 50, '50'],
  ])('%s', (_, value, text) => {
    expect(valueText(value)).toBe(text)
  })
})

describe('typed value', () => {
  it.each<[string, string, unknown]>([
    ['On', 'boolean', true],
    ['1', 'boolean', true],
    ['TRUE', 'boolean', true],
    ['yes', 'boolean', false],
    ['12.5', 'int32', 12.5],
    ['abc', 'double', 'abc'],
    ['Infinity', 'double', 'Infinity'],
    ['42', 'string', '42'],
    ['9007199254740991', 'int64', 9007199254740991],
    [' 9007199254740993 ', 'int64', '9007199254740993'],
    ['-9223372036854775808', 'int64', '-9223372036854775808'],
    ['9007199254740993', 'double', 9007199254740992],
  ])('%s as %s', (text, type, sent) => {
    expect(typedValue(text, type)).toEqual(sent)
  })
})

const server = (over: Partial<OpcuaServer> = {}): OpcuaServer => ({
  id: 'opc-1', name: 'A', bind: '0.0.0.0', port: 4840, maxSessions: 10, applicationUri: 'urn:a', points: [],
  security: { policy: 'none', mode: 'none', identity: 'anonymous', users: [] }, ...over,
})

describe('server form', () => {
  it.each<[string, OpcuaServer['security'], string]>([
    ['no security', undefined, 'none'],
    ['policy none', { policy: 'none', mode: 'none', identity: 'username', users: [] }, 'none'],
    ['user name', { policy: 'basic256Sha256', mode: 'sign', identity: 'username', users: [] }, 'username'],
    ['certificate', { policy: 'aes256Sha256RsaPss', mode: 'signEncrypt', identity: 'certificate', users: [] }, 'certificate'],
    ['a secured anonymous server opens as none', { policy: 'basic256Sha256', mode: 'sign', identity: 'anonymous', users: [] }, 'none'],
  ])('security form of %s', (_, security, form) => {
    expect(securityFormOf(security)).toBe(form)
  })

  it('stores a secured anonymous server as policy none unless another form is picked', () => {
    const form = editServerForm(server({ security: { policy: 'basic256Sha256', mode: 'sign', identity: 'anonymous', users: [] } }))
    expect(form.mode).toBe('sign')
    const ctx = { editing: server(), newId: 'x', defaultName: 'UA Server 2' }
    expect(buildServer(form, ctx).security).toEqual({ policy: 'none', mode: 'none', identity: 'anonymous', users: [] })
    expect(buildServer({ ...form, security: 'certificate', users: [{ username: 'u', password: 'p' }] }, ctx).security)
      .toEqual({ policy: 'basic256Sha256', mode: 'sign', identity: 'certificate', users: [] })
  })

  it.each<[string, Partial<ServerForm>, Partial<OpcuaServer>]>([
    ['port 0 is stored as 1, session limit 0 as 10', { port: 0, maxSessions: 0 }, { port: 1, maxSessions: 10 }],
    ['a session limit of -3 becomes 1', { maxSessions: -3 }, { maxSessions: 1 }],
    ['an empty port is 1', { port: '' }, { port: 1 }],
    ['empty name and bind take their defaults', { name: '  ', bind: ' ' }, { name: 'UA Server 3', bind: '0.0.0.0' }],
    ['texts are trimmed', { name: ' Line ', bind: ' 127.0.0.1 ' }, { name: 'Line', bind: '127.0.0.1' }],
  ])('%s', (_, over, expected) => {
    const built = buildServer({ ...newServerForm(4840), ...over }, { editing: null, newId: 'opc-3', defaultName: 'UA Server 3' })
    expect(built).toMatchObject(expected)
  })

  it.each<[number | string, number | null]>([
    [10, null], ['128', null], ['', 10], [0, 10], [-3, 1], ['abc', 10],
  ])('a session limit typed as %j is noted as stored as %j', (typed, note) => {
    expect(sessionLimitNote(typed)).toBe(note)
  })

  it('gives a new server its id, an empty application URI and the three default points; an edited one keeps its own', () => {
    const fresh = buildServer(newServerForm(4841), { editing: null, newId: 'opc-2', defaultName: 'n' })
    expect(fresh).toMatchObject({ id: 'opc-2', applicationUri: '', port: 4841 })
    expect(fresh.points.map((p) => [p.name, p.dataType, p.initial])).toEqual([
      ['Temperature', 'double', undefined], ['Setpoint', 'int32', 50], ['Running', 'boolean', undefined],
    ])
    const old = server({ points: [newPoint([])] })
    expect(buildServer(editServerForm(old), { editing: old, newId: 'opc-9', defaultName: 'n' })).toMatchObject({ id: 'opc-1', applicationUri: 'urn:a', points: old.points })
  })

  it('users travel only with the user-name form', () => {
    const users = [{ username: 'alice', password: 'pw' }]
    const ctx = { editing: null, newId: 'a', defaultName: 'n' }
    expect(buildServer({ ...newServerForm(1), security: 'username', users }, ctx).security?.users).toEqual(users)
    expect(buildServer({ ...newServerForm(1), security: 'none', users }, ctx).security?.users).toEqual([])
  })

  it('finds the first free port from 4840', () => {
    expect(firstFreePort([])).toBe(4840)
    expect(firstFreePort([4840, 4841, 4843])).toBe(4842)
  })
})

const point = (name: string, over: Partial<OpcuaPoint> = {}): OpcuaPoint => ({
  name, dataType: 'double', writable: false, historizing: false, simulation: { kind: 'sine', min: 0, max: 100, periodS: 4 }, ...over,
})

describe('point editor', () => {
  it('names a new point after the first free suggestion, then by count', () => {
    expect(newPointName([point('Temperature'), point('Pressure')])).toBe('Count')
    const six = ['Temperature', 'Pressure', 'Count', 'Running', 'Setpoint', 'Level'].map((n) => point(n))
    expect(newPointName(six)).toBe('Point7')
  })

  it.each<[string, OpcuaPoint, Parameters<typeof switchKind>[1], Partial<OpcuaPoint>]>([
    ['a boolean pulse point switched to sine becomes a double 0 to 100', point('a', { dataType: 'boolean', simulation: { kind: 'pulse', onS: 2, offS: 1 } }), 'sine',
      { dataType: 'double', simulation: { kind: 'sine', min: 0, max: 100, periodS: 4 } }],
    ['any point switched to pulse becomes boolean', point('a', { dataType: 'int32' }), 'pulse', { dataType: 'boolean', simulation: { kind: 'pulse', onS: 2, offS: 1 } }],
    ['constant takes the initial value', point('a', { initial: '7.5' }), 'constant', { simulation: { kind: 'constant', value: 7.5 } }],
    ['gradient up to the initial value', point('a', { initial: 40 }), 'gradient', { simulation: { kind: 'gradient', min: 0, max: 40, ratePerS: 2 } }],
    ['noise up to 100 without an initial value', point('a', { initial: 'x' }), 'noise', { simulation: { kind: 'noise', min: 0, max: 100, periodS: 8 } }],
  ])('%s', (_, p, kind, expected) => {
    expect(switchKind(p, kind)).toMatchObject(expected)
  })

  it('stores a typed number only when finite and the member exists', () => {
    const p = point('a')
    setSimField(p, 'max', '250')
    setSimField(p, 'min', 'abc')
    setSimField(p, 'periodS', '')
    setSimField(p, 'value', '3')
    expect(p.simulation).toEqual({ kind: 'sine', min: 0, max: 250, periodS: 4 })
  })

  it('refuses empty and duplicate names, accepts an unchanged name and replaces in place', () => {
    const list = [point('A'), point('B'), point('C')]
    expect(savePointList(list, null, point('  '))).toEqual({ ok: false, error: 'opcua.nameBad', name: '' })
    expect(savePointList(list, 'A', point(' B '))).toEqual({ ok: false, error: 'opcua.nameDup', name: 'B' })
    const same = savePointList(list, 'B', point('B', { writable: true, initial: '' }))
    expect(same.ok && same.points.map((p) => [p.name, p.writable, 'initial' in p])).toEqual([['A', false, false], ['B', true, false], ['C', false, false]])
    const added = savePointList(list, null, point(' D ', { initial: '5' }))
    expect(added.ok && added.points.at(-1)).toMatchObject({ name: 'D', initial: '5' })
  })
})
