import { describe, expect, it, vi } from 'vitest'
import type { ModbusProject } from '../../src/lib/modbus'
import {
  applyProjectFile, composeProjectFile, FileProblem, locateRefusal, parseProjectFile, passThroughTarget, prettyJsonInSteps, proposedFileName,
} from '../../src/lib/projectFile'
import { MODBUS_MEMBER, modbusShapeError, projectForFile, windowsFromFile } from '../../src/modbus/projectFile'
import { FILE_MEMBERS, FILE_TOP } from '../../src/protocols/registry'
import { translate } from '../../src/stores/i18n'
import { ExactInteger } from '../../src/lib/exactJson'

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

/** The Modbus part as the top level, applied through `apply`. */
const modbusTop = (apply: (value: Record<string, unknown>) => Promise<void>) => ({ member: MODBUS_MEMBER, shapeError: modbusShapeError, apply })

describe('combined project file', () => {
  it.each([
    [{ name: '' }, 'brask-one-project.json'],
    [{ name: 'Line 3' }, 'Line 3.json'],
    [{ name: 'Line 3/4 a\\b' }, 'Line 3-4 a-b.json'],
    [null, 'brask-one-project.json'],
  ])('proposes %j as %s', (p, name) => expect(proposedFileName(p)).toBe(name))

  it('writes two-space indentation, members in order, the other members unchanged and one final line feed', async () => {
    const win = { id: 'win-4', area: 'coils', unit_id: null, address: 0, quantity: 8, name: 'W', format: 'dec', notes: { 'coils:1': 'pump' }, show_notes: true }
    const text = await composeProjectFile(projectForFile(project(), () => [win]), { iec104, dlt, opcua }, FILE_MEMBERS)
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

  it('leaves out the other members that are not held', async () => {
    expect(Object.keys(JSON.parse(await composeProjectFile(projectForFile(project(), () => []), { opcua: null }, FILE_MEMBERS)))).toEqual(['format_version', 'name', 'tick_interval_ms', 'devices'])
  })

  // What the user reads after "Invalid project file: ", in each language of the page.
  it.each<[string, unknown, string, string]>([
    ['not JSON', '{', 'not JSON text (', '不是 JSON 文本('],
    ['an empty file', '', 'the file is empty', '文件是空的'],
    ['a file of blank lines after a byte-order mark', '\uFEFF\r\n\t\n', 'the file is empty', '文件是空的'],
    ['format_version 1', { ...project(), format_version: 1 }, 'modbus: format_version is not 2 (the file may come from another version of the program)', 'modbus:format_version 不是 2'],
    ['format_version "2"', { ...project(), format_version: '2' }, 'modbus: format_version is not 2', 'modbus:format_version 不是 2'],
    ['no devices', { format_version: 2, name: 'x' }, 'modbus: no device list (devices)', 'modbus:缺少设备列表'],
    ['a list', [], 'modbus: not a JSON object', 'modbus:不是 JSON 对象'],
    ['JSON of another kind', { name: 'x', version: '1.0.0', dependencies: {} }, 'not a project file of this program', '不是本程序的工程文件'],
    ['an empty object', {}, 'not a project file of this program', '不是本程序的工程文件'],
    ['an IEC 104 project alone', iec104, 'holds one protocol\'s project alone', '只含一个协议的工程'],
    ['dlt formatVersion 2', { ...project(), dlt: { ...dlt, formatVersion: 2 } }, 'dlt: formatVersion is not 1', 'dlt:formatVersion 不是 1'],
    ['opcua without devices', { ...project(), opcua: { formatVersion: 1 } }, 'opcua: no device list', 'opcua:缺少设备列表'],
    ['opcua formatVersion text', { ...project(), opcua: { ...opcua, formatVersion: '7' } }, 'opcua: formatVersion is not a number', 'opcua:formatVersion 不是数字'],
    ['iec104 formatVersion text', { ...project(), iec104: { formatVersion: '1', devices: [] } }, 'iec104: formatVersion is not a number', 'iec104:formatVersion 不是数字'],
  ])('refuses %s before anything is sent, said in the page\'s language', (_, file, en, zh) => {
    let thrown: unknown = null
    try {
      parseProjectFile(typeof file === 'string' ? file : JSON.stringify(file), FILE_TOP, FILE_MEMBERS)
    } catch (e) {
      thrown = e
    }
    expect(thrown).toBeInstanceOf(FileProblem)
    const problem = thrown as FileProblem
    expect(translate('en', problem.key, problem.params)).toContain(en)
    expect(translate('zh', problem.key, problem.params)).toContain(zh)
  })

  it('reads a file that an editor began with a byte-order mark', () => {
    const parsed = parseProjectFile('\uFEFF' + JSON.stringify({ ...project(), dlt }, null, 2).replaceAll('\n', '\r\n'), FILE_TOP, FILE_MEMBERS)
    expect(parsed.top.name).toBe('线 3')
    expect(parsed.others).toEqual({ dlt })
  })

  // The core's refusals of one-line projects as it words them: the column counts UTF-8 bytes, so
  // the Chinese names before the fault shift it.
  it.each([
    [{ formatVersion: 1, name: '站', devices: [{ id: 'iec-1', name: '终端', port: 2404, points: [] }, { id: 'iec-2', name: '终端二', port: 'x', points: [] }] },
      'invalid type: string "x", expected u16 at line 1 column 141', 'invalid type: string "x", expected u16 at devices[1].port (device "iec-2")'],
    [{ formatVersion: 1, devices: [{ id: 'a', name: '名', points: [{ ioa: 1, kind: 'Single' }] }] },
      'unknown variant `Single`, expected one of `single` at line 1 column 87', 'unknown variant `Single`, expected one of `single` at devices[0].points[0].kind (device "a")'],
    [{ formatVersion: 1, devices: [{ id: 'a', name: '名', points: [{ ioa: 1 }] }] },
      'missing field `kind` at line 1 column 72', 'missing field `kind` at devices[0].points[0] (device "a")'],
    [{ formatVersion: 1, devices: [{ id: 'o', name: '温度', port: -5 }] },
      'project json: invalid value: integer `-5`, expected u16 at line 1 column 65', 'project json: invalid value: integer `-5`, expected u16 at devices[0].port (device "o")'],
    // A tagged member is read whole first: its fault is placed at the end of the device.
    [{ formatVersion: 1, devices: [{ id: 'd', name: '表', connection: { kind: 'tcp', port: 70000 } }] },
      'invalid value: integer `70000`, expected u16 at line 1 column 94', 'invalid value: integer `70000`, expected u16 at devices[0] (device "d")'],
    [{ formatVersion: 1, name: 'a\\"b', tickIntervalMs: 'x', devices: [] }, 'invalid type at line 1 column 55', 'invalid type at tickIntervalMs'],
    [{ formatVersion: 1, devices: [] }, 'invalid project: device id must not be empty', 'invalid project: device id must not be empty'],
    [{ formatVersion: 1, devices: [] }, 'trailing characters at line 1 column 400', 'trailing characters at line 1 column 400'],
  ])('names the member a refusal of %j stands at', (value, reason, shown) => {
    expect(locateRefusal(reason, JSON.stringify(value), value)).toBe(shown)
  })

  it('numbers apart the windows of a device that a file gives one number', () => {
    const copied = { id: 'win-2', area: 'coils', address: 0, quantity: 8 }
    const windows = windowsFromFile({ devices: [{ id: 'a', windows: [copied, copied] }, { id: 'b', windows: [copied] }] }, [])
    expect(windows.map((w) => [w.deviceId, w.id])).toEqual([['a', 2], ['a', 3], ['b', 2]])
  })

  it('accepts an opcua member of any numeric formatVersion and splits the Modbus part off', () => {
    const parsed = parseProjectFile(JSON.stringify({ ...project(), opcua }), FILE_TOP, FILE_MEMBERS)
    expect(Object.keys(parsed.top)).toEqual(['format_version', 'name', 'tick_interval_ms', 'devices'])
    expect(parsed.others).toEqual({ opcua })
  })

  it('a saved file opened again gives the same projects and writes back the same text', async () => {
    const targets = [passThroughTarget('dlt'), passThroughTarget('opcua'), passThroughTarget('iec104')]
    const text = await composeProjectFile(projectForFile(project(), () => []), { dlt, opcua, iec104 }, FILE_MEMBERS)
    let modbus: unknown = null
    const outcome = await applyProjectFile(parseProjectFile(text, FILE_TOP, FILE_MEMBERS), modbusTop(async (m) => void (modbus = m)), targets)
    expect(outcome).toEqual({ applied: ['modbus', 'dlt', 'opcua', 'iec104'], failed: null })
    const again = await composeProjectFile(modbus as Record<string, unknown>, Object.fromEntries(targets.map((t) => [t.member, t.held()])), FILE_MEMBERS)
    expect(again).toBe(text)
  })

  it('keeps whole numbers beyond 2^53 exact from an open to the next save', async () => {
    const modbusPart = { ...project(), tick_interval_ms: 'BIG_U64' }
    const wide = { formatVersion: 7, devices: [{ id: 'o', points: [{ initial: 'BIG_I64' }, { initial: 'MIN_I64' }, { initial: 9007199254740991 }] }] }
    const text = (await composeProjectFile(projectForFile(modbusPart as unknown as ModbusProject, () => []), { opcua: wide }, FILE_MEMBERS))
      .replace('"BIG_U64"', '18446744073709551615').replace('"BIG_I64"', '9223372036854775807').replace('"MIN_I64"', '-9223372036854775808')
    const parsed = parseProjectFile(text, FILE_TOP, FILE_MEMBERS)
    expect(parsed.top.tick_interval_ms).toEqual(new ExactInteger('18446744073709551615'))
    const target = passThroughTarget('opcua')
    let modbus: unknown = null
    await applyProjectFile(parsed, modbusTop(async (m) => void (modbus = m)), [target])
    const again = await composeProjectFile(modbus as Record<string, unknown>, { opcua: target.held() as Record<string, unknown> }, FILE_MEMBERS)
    expect(again).toBe(text)
  })

  it('stops at a refused member and says what was applied', async () => {
    const iec = passThroughTarget('iec104')
    const targets = [passThroughTarget('dlt'), { ...passThroughTarget('opcua'), apply: async () => Promise.reject('invalid project: bad') }, iec]
    const outcome = await applyProjectFile(parseProjectFile(JSON.stringify({ ...project(), dlt, opcua, iec104 }), FILE_TOP, FILE_MEMBERS), modbusTop(async () => {}), targets)
    expect(outcome).toEqual({ applied: ['modbus', 'dlt'], failed: { member: 'opcua', reason: 'invalid project: bad' } })
    expect(iec.held()).toBeNull()
  })

  it('a refused Modbus part applies nothing', async () => {
    const d = passThroughTarget('dlt')
    const outcome = await applyProjectFile(parseProjectFile(JSON.stringify({ ...project(), dlt }), FILE_TOP, FILE_MEMBERS), modbusTop(async () => Promise.reject('no')), [d])
    expect(outcome).toEqual({ applied: [], failed: { member: 'modbus', reason: 'no' } })
    expect(d.held()).toBeNull()
  })
})

describe('a large project written in steps', () => {
  const point = (i: number) => ({ ioa: i, kind: 'float', value: i / 3, writable: i % 2 === 0, simulation: i % 3 ? { kind: 'sine', periodMs: 4000, amplitude: 1e-7, offset: -i } : undefined })
  const long = Array.from({ length: 2000 }, (_, i) => point(i))
  it.each<[string, unknown]>([
    ['a station of many points', { formatVersion: 1, devices: [{ id: 'iec-1', name: '站 "1"\n', points: long }] }],
    ['long lists nested in lists, empty ones beside them', [[...long.slice(0, 300)], [], {}, [long], { a: [] }, null]],
    ['members and entries JSON leaves out or writes as null', { a: undefined, b: [undefined, () => 1, NaN, Infinity, -0], f: () => 1, long: Array.from({ length: 300 }, (_, i) => (i % 2 ? undefined : i)) }],
    ['a value with nothing long', { a: 1, b: [1, 2, { c: 'd' }] }],
    ['a plain number', 5],
  ])('%s: the text JSON.stringify writes', async (_, value) => {
    expect(await prettyJsonInSteps(value)).toBe(JSON.stringify(value, null, 2))
  })

  it('lets the page work between its steps', async () => {
    let now = 0
    vi.spyOn(performance, 'now').mockImplementation(() => (now += 1))
    let ranBetween = false
    const { port1, port2 } = new MessageChannel()
    port1.onmessage = () => ((ranBetween = true), port1.close())
    port2.postMessage(null)
    let ranBeforeDone = false
    await prettyJsonInSteps({ points: long }).then(() => (ranBeforeDone = ranBetween))
    vi.restoreAllMocks()
    expect(ranBeforeDone).toBe(true)
  })
})
