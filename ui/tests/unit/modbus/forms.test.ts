import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, describe, expect, it, onTestFinished } from 'vitest'
import { nextTick } from 'vue'
import { setTransport } from '../../../src/bridge'
import type { ModbusDevice } from '../../../src/lib/modbus'
import type { DisplayFormat } from '../../../src/modbus/values'
import DeviceDialog from '../../../src/modbus/DeviceDialog.vue'
import { buildDevice, editDeviceForm, freePort, newDeviceForm, readSerialUri } from '../../../src/modbus/deviceForm'
import { useModbusProjectStore } from '../../../src/modbus/modbusProject'
import PointSimDialog from '../../../src/modbus/PointSimDialog.vue'
import { parseExact, stringifyExact } from '../../../src/lib/exactJson'
import { buildSimulation, coveringSimulation, findSimulation, loadSimFields, rangeMisfit, replaceSimulation, simRefusal, simulatedAddresses, sineAsFloat, typedMisfit, type PointSimulation } from '../../../src/modbus/simulation'
import { useI18nStore } from '../../../src/stores/i18n'
import { fakeCore } from '../fake-core'

const tcp = (id: string, port: number): ModbusDevice => ({ id, name: id, connection: { type: 'tcp', port }, unit: { mode: 'any' }, registers: 'full' })
const serial = (id: string, uri: string, baud = 9600): ModbusDevice => ({
  id, name: id, connection: { type: 'serial', uri, mode: 'rtu', baud_rate: baud }, unit: { mode: 'fixed', unit_id: 3 }, registers: 'custom',
})

describe('free port search', () => {
  it.each<[string, ModbusDevice[], number]>([
    ['empty project', [], 502],
    ['502 and 503 taken, a serial device ignored', [tcp('a', 502), tcp('b', 503), serial('c', 'serial:///dev/ttyS0')], 504],
    ['a gap', [tcp('a', 502), tcp('b', 504)], 503],
    ['rtu over tcp counts', [{ ...tcp('a', 502), connection: { type: 'rtu_over_tcp', port: 502, gap_ms: 20 } }], 503],
    ['a port above 502 only', [tcp('a', 600)], 502],
  ])('%s gives %i', (_, devices, port) => {
    expect(freePort(devices)).toBe(port)
  })
})

describe('device dialog', () => {
  afterEach(() => setTransport(null))

  it('starts a new device with the documented defaults', () => {
    expect(newDeviceForm([tcp('a', 502)])).toEqual({
      name: '', transport: 'tcp', port: 503, gap: 20, virtualBaud: 0, serialPort: '', baud: 9600, dataBits: 8, stopBits: 1,
      parity: 'none', flowControl: 'none', sharedUnit: false, unitId: 1, customRegisters: false,
    })
  })

  it('reads a serial text: port decoded, valid line settings only, never its baud', () => {
    expect(readSerialUri('serial:///dev/tty%20A?baud=19200&data_bits=7&stop_bits=2&parity=even&flow_control=rtscts')).toEqual({
      serialPort: '/dev/tty A', dataBits: 7, stopBits: 2, parity: 'even', flowControl: 'rtscts',
    })
    expect(readSerialUri('serial://COM3?data_bits=9&stop_bits=3&parity=mark&flow_control=x')).toEqual({ serialPort: 'COM3' })
    expect(readSerialUri('tcp://x')).toEqual({})
  })

  it('edits a serial device with the baud of its record and writes it into both places', () => {
    const d = serial('dev-1', 'serial:///dev/ttyUSB0?baud=19200&data_bits=8&stop_bits=1&parity=none&flow_control=none', 9600)
    const form = editDeviceForm(d)
    expect([form.transport, form.baud, form.serialPort, form.unitId, form.customRegisters]).toEqual(['rtu', 9600, '/dev/ttyUSB0', 3, true])
    const saved = buildDevice(form, { editing: d, newId: 'x', defaultName: 'Device 2', defaultPort: '/dev/ttyUSB0' })
    expect(saved.connection).toEqual({
      type: 'serial', uri: 'serial:///dev/ttyUSB0?baud=9600&data_bits=8&stop_bits=1&parity=none&flow_control=none', mode: 'rtu', baud_rate: 9600,
    })
  })

  it('switching a shared TCP device to RTU saves a fixed unit', () => {
    const form = editDeviceForm(tcp('dev-1', 502))
    form.transport = 'rtu'
    const saved = buildDevice(form, { editing: null, newId: 'dev-2', defaultName: 'Device 2', defaultPort: '/dev/ttyUSB0' })
    expect(saved.unit).toEqual({ mode: 'fixed', unit_id: 1 })
    expect((saved.connection as { uri: string }).uri.startsWith('serial:///dev/ttyUSB0?baud=9600')).toBe(true)
  })

  it.each<[number, Record<string, unknown>]>([
    [0, { type: 'rtu_over_tcp', port: 502, gap_ms: 35 }],
    [9600, { type: 'rtu_over_tcp', port: 502, gap_ms: 35, baud_rate: 9600 }],
  ])('RTU over TCP with virtual baud %i', (baud, connection) => {
    const form = { ...newDeviceForm([]), transport: 'rtu_over_tcp' as const, gap: 35, virtualBaud: baud }
    expect(buildDevice(form, { editing: null, newId: 'dev-1', defaultName: 'D', defaultPort: '' }).connection).toEqual(connection)
  })

  it('builds a new device with members in order, default name and no fault', () => {
    const d = buildDevice({ ...newDeviceForm([]), name: '  ', sharedUnit: true }, { editing: null, newId: 'dev-3', defaultName: 'Device 3', defaultPort: '' })
    expect(Object.keys(d)).toEqual(['id', 'name', 'connection', 'unit', 'registers', 'windows', 'simulations'])
    expect([d.id, d.name, d.unit]).toEqual(['dev-3', 'Device 3', { mode: 'any' }])
  })

  it('keeps the windows, simulations and fault of an edited device', () => {
    const edited = { ...tcp('dev-1', 502), windows: [{ id: 'win-1' }], simulations: [{ area: 'coils' }], fault: { drop: 1 } }
    const d = buildDevice(editDeviceForm(edited), { editing: edited, newId: 'x', defaultName: 'x', defaultPort: '' })
    expect([d.windows, d.simulations, d.fault]).toEqual([[{ id: 'win-1' }], [{ area: 'coils' }], { drop: 1 }])
  })

  it.each([
    ["invalid project: device 'dev-1': port 502 used twice", "invalid project: device 'dev-1': port 502 used twice"],
    // A port past 65535 is refused by the core's reader, in words that name no field.
    ['invalid project: invalid value: integer `70000`, expected u16 at line 1 column 90',
      'invalid project: invalid value: integer `70000`, expected u16 at line 1 column 90\nThe value 70000 is outside 0–65535: correct the field that holds it (a port is 1–65535).'],
  ])('a refused device keeps the dialog open with the core text in its error line: %s', async (refusal, shown) => {
    document.body.innerHTML = ''
    setActivePinia(createPinia())
    useI18nStore().setLocale('en')
    fakeCore({
      get_project: () => JSON.stringify({ format_version: 2, name: 'p', devices: [tcp('dev-1', 502)] }),
      snapshot: () => ({ project_name: 'p', configured_devices: 1, active_devices: 0, devices: [{ device_id: 'dev-1', running: false, clients: 0 }] }),
      set_project: () => {
        throw refusal
      },
    })
    const project = useModbusProjectStore()
    await project.load()
    const w = mount(DeviceDialog, { props: { show: true, editing: project.project!.devices[0], catalog: [] }, attachTo: document.body })
    await flushPromises()
    ;(document.querySelector('[data-test="dev-submit"]') as HTMLElement).click()
    await flushPromises()
    expect(document.querySelector('[data-test="dev-dialog-error"]')?.textContent).toBe(shown)
    expect(w.emitted('update:show')).toBeUndefined()
    w.unmount()
  })
})

describe('point simulation', () => {
  it('says which drawn ranges a register format cannot hold', () => {
    const cases: [string, string, string, number | string, number | string, string | null][] = [
      ['holding_registers', 'uint', 'random', 0, 70000, '0..65535'],
      ['holding_registers', 'hex', 'random', -1, 10, '0..65535'],
      ['input_registers', 'dec', 'ramp', -32768, 32768, '-32768..32767'],
      ['holding_registers', 'dec', 'random_walk', -40000, 0, '-32768..32767'],
      ['holding_registers', 'uint64', 'random', -5, 5, '0..18446744073709551615'],
      ['holding_registers', 'uint', 'random', 0, 65535, null],
      ['holding_registers', 'dec', 'random', -32768, 32767, null],
      ['holding_registers', 'float', 'random', -1e9, 1e9, null],
      ['holding_registers', 'int64', 'random', -1e15, 1e15, null],
      // An emptied field is saved as its default (0 to 100), which fits.
      ['holding_registers', 'uint', 'random', '', '', null],
      ['holding_registers', 'uint', 'constant', 0, 70000, null],
      ['coils', 'uint', 'random', 0, 70000, null],
    ]
    for (const [area, format, kind, min, max, range] of cases) {
      const misfit = rangeMisfit(area as never, format as never, { ...loadSimFields(undefined), kind: kind as never, min: min as number, max: max as number })
      expect(misfit && misfit.join('..'), `${area} ${format} ${kind} ${min}..${max}`).toBe(range)
    }
  })

  it('says which constant or pulse values a register format cannot hold', () => {
    const cases: [string, string, string, Partial<Record<'value' | 'on' | 'off', number | string>>, string | null][] = [
      ['holding_registers', 'uint', 'constant', { value: 70000 }, '0..65535'],
      ['holding_registers', 'uint', 'constant', { value: -1 }, '0..65535'],
      ['holding_registers', 'dec', 'constant', { value: 40000 }, '-32768..32767'],
      ['holding_registers', 'dec', 'constant', { value: -1 }, null],
      // Saved by its integer part, which fits.
      ['holding_registers', 'uint', 'constant', { value: 65535.9 }, null],
      ['holding_registers', 'int64', 'constant', { value: 2 ** 63 }, '-9223372036854775808..9223372036854775807'],
      ['holding_registers', 'uint', 'pulse', { on: 1, off: -1 }, '0..65535'],
      ['holding_registers', 'hex', 'pulse', { on: 65536, off: 0 }, '0..65535'],
      ['holding_registers', 'uint', 'pulse', { on: 1, off: 0 }, null],
      // An emptied field is saved as its default.
      ['holding_registers', 'uint', 'constant', { value: '' }, null],
      ['holding_registers', 'float', 'constant', { value: 70000 }, null],
      ['holding_registers', 'uint', 'random', { value: 70000 }, null],
      ['coils', 'uint', 'constant', { value: 70000 }, null],
    ]
    for (const [area, format, kind, fields, range] of cases) {
      const misfit = typedMisfit(area as never, format as never, { ...loadSimFields(undefined), kind: kind as never, ...(fields as object) })
      expect(misfit && misfit.join('..'), `${area} ${format} ${kind} ${JSON.stringify(fields)}`).toBe(range)
    }
  })

  it.each([
    {
      kind: 'random', field: 1, hint: 'sim-range-hint', saved: { kind: 'random', min: 0, max: 70000 },
      en: 'The range goes beyond 0 to 65535, what this format holds: values outside it are not written to the register',
      zh: '范围超出该格式可取的 0 至 65535:超出的值不会写入寄存器',
    },
    {
      kind: 'constant', field: 0, hint: 'sim-value-hint', saved: { kind: 'constant', value: { U16: 4464 } },
      en: 'This format holds 0 to 65535: the value does not reach the register as typed',
      zh: '该格式可取 0 至 65535:此值不会按输入写入寄存器',
    },
  ])('the dialog shows a $kind the format cannot hold at its field, in either language, and still saves it', async ({ kind, field, hint, saved, en, zh }) => {
    setActivePinia(createPinia())
    const i18n = useI18nStore()
    const w = mount(PointSimDialog, {
      props: { show: true, area: 'holding_registers', address: 0, number: '400001', format: 'uint', entry: undefined },
      attachTo: document.body,
    })
    const shown = () => document.querySelector(`[data-test="${hint}"]`)?.textContent?.trim() ?? null
    const set = async (el: HTMLInputElement | HTMLSelectElement, value: string) => {
      el.value = value
      el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input'))
      await nextTick()
    }
    await set(document.querySelector('[data-test="sim-kind"]') as HTMLSelectElement, kind)
    const input = document.querySelectorAll<HTMLInputElement>('[data-test="sim-dialog"] input[type="number"]')[field]
    await set(input, '65535')
    expect(shown()).toBeNull()
    await set(input, '70000')
    i18n.setLocale('en')
    await nextTick()
    expect(shown()).toBe(en)
    i18n.setLocale('zh')
    await nextTick()
    expect(shown()).toBe(zh)
    ;(document.querySelector('[data-test="sim-save"]') as HTMLButtonElement).click()
    expect(w.emitted('save')?.[0]?.[0]).toMatchObject({ format: 'unsigned', sim: saved })
    w.unmount()
  })

  it('says which entry the program would refuse, by its first failing check, from the numbers saved', () => {
    const cases: [string, Record<string, number | string>, string | null][] = [
      ['ramp', { min: 70000, max: 100 }, 'dev.simMinAboveMax'],
      ['random', { min: 5, max: 4 }, 'dev.simMinAboveMax'],
      ['random_walk', { min: 1, max: -1 }, 'dev.simMinAboveMax'],
      ['ramp', { min: 5, max: 5 }, null],
      ['ramp', { step: 0.5 }, 'dev.simStepBelowOne'],
      ['ramp', { step: 1 }, null],
      // The period is saved as a whole number: 0.4 goes as 0.
      ['sine', { periodMs: 0.4 }, 'dev.simPeriodZero'],
      ['pulse', { periodMs: 0 }, 'dev.simPeriodZero'],
      ['ramp', { periodMs: 0, min: 9, max: 1 }, 'dev.simPeriodZero'],
      ['pulse', { duty: 1.5 }, 'dev.simDutyRange'],
      ['pulse', { duty: -0.1 }, 'dev.simDutyRange'],
      ['pulse', { duty: 1 }, null],
      ['random_walk', { maxStep: 0.4 }, 'dev.simMaxStepBelowOne'],
      ['random_walk', { maxStep: 0.5 }, null],
      // Min, Max and Step are signed 64-bit integers in the project: a fraction or more is unreadable.
      ['ramp', { step: 1.5 }, 'dev.simWholeNumbers'],
      ['ramp', { min: 0.5 }, 'dev.simWholeNumbers'],
      ['random', { min: 1e20, max: 1e21 }, 'dev.simWholeNumbers'],
      ['random_walk', { min: -(2 ** 63), max: 0 }, null],
      ['random_walk', { min: 0, max: 2 ** 63 }, 'dev.simWholeNumbers'],
      ['random', { min: -(2 ** 62), max: 2 ** 63 - 1024 }, null],
      // An emptied field is saved as its default, which the program takes.
      ['ramp', { min: '', max: '', step: '', periodMs: '' }, null],
      ['random', { seed: 0 }, null],
      ['constant', { value: 70000 }, null],
      ['none', { min: 9, max: 1 }, null],
    ]
    for (const [kind, fields, key] of cases) {
      const entry = buildSimulation('holding_registers', 0, 'dec', { ...loadSimFields(undefined), kind: kind as never, ...(fields as object) })
      expect(simRefusal(entry), `${kind} ${JSON.stringify(fields)}`).toBe(key)
    }
  })

  it('saves whole numbers beyond 2^53 with the digits of the number typed', () => {
    const cases: [string, string, Record<string, number>, string][] = [
      ['int64', 'constant', { value: -(2 ** 63) }, '"value":{"I64":-9223372036854775808}'],
      ['uint64_swap', 'constant', { value: 2 ** 63 }, '"value":{"U64":9223372036854775808}'],
      ['int64', 'pulse', { on: 2 ** 62, off: -1 }, '"on":{"I64":4611686018427387904},"off":{"I64":-1}'],
      ['int64', 'ramp', { min: -(2 ** 63), max: 0, step: 2 ** 60 }, '"min":-9223372036854775808,"max":0,"step":1152921504606846976'],
      ['uint64', 'random', { seed: 2 ** 64 - 2 ** 12, min: 0, max: 2 ** 62 }, '"seed":18446744073709547520,"min":0,"max":4611686018427387904'],
    ]
    for (const [format, kind, fields, saved] of cases) {
      const entry = buildSimulation('holding_registers', 0, format as never, { ...loadSimFields(undefined), kind: kind as never, ...fields })
      expect(stringifyExact(entry), `${format} ${kind}`).toContain(saved)
    }
  })

  it('a stored whole number beyond 2^53 reopens as its digits, fits its format and is saved unchanged', () => {
    // As the project store reads them: the digits kept, not the nearest number.
    const cases: [string, string, string[]][] = [
      ['uint64', '{"kind":"constant","value":{"U64":18446744073709551615}}', ['"value":{"U64":18446744073709551615}']],
      ['int64', '{"kind":"constant","value":{"I64":9223372036854775001}}', ['"value":{"I64":9223372036854775001}']],
      ['int64_swap', '{"kind":"pulse","on":{"I64":-9223372036854775808},"off":{"I64":9223372036854775807},"period_ms":1000,"duty":0.5}',
        ['"on":{"I64":-9223372036854775808},"off":{"I64":9223372036854775807}']],
      ['int64', '{"kind":"random","seed":18446744073709551615,"min":-9223372036854775808,"max":9223372036854775807}',
        ['"seed":18446744073709551615,"min":-9223372036854775808,"max":9223372036854775807']],
      ['int64', '{"kind":"random_walk","seed":9007199254740993,"min":9007199254740993,"max":9007199254740995,"max_step":3}',
        ['"seed":9007199254740993,"min":9007199254740993,"max":9007199254740995']],
    ]
    for (const [format, sim, saved] of cases) {
      const stored = parseExact<PointSimulation>(`{"area":"holding_registers","address":0,"format":"${format}","sim":${sim}}`)
      const f = loadSimFields(stored)
      expect(typedMisfit('holding_registers', format as never, f), sim).toBeNull()
      expect(rangeMisfit('holding_registers', format as never, f), sim).toBeNull()
      const entry = buildSimulation('holding_registers', 0, format as never, f)
      expect(simRefusal(entry), sim).toBeNull()
      for (const text of saved) expect(stringifyExact(entry), sim).toContain(text)
    }
    // Exact bounds still compare exactly: one above the other is refused, and 2^63 is out of range.
    const swapped = loadSimFields(parseExact('{"area":"holding_registers","address":0,"sim":{"kind":"random","seed":1,"min":9007199254740995,"max":9007199254740993}}'))
    expect(simRefusal(buildSimulation('holding_registers', 0, 'int64', swapped))).toBe('dev.simMinAboveMax')
    expect(simRefusal(buildSimulation('holding_registers', 0, 'int64', { ...swapped, max: '9223372036854775808' }))).toBe('dev.simWholeNumbers')
  })

  it('the dialog shows a stored 2^64 - 1 whole and saves digits typed as they are', async () => {
    setActivePinia(createPinia())
    const entry = parseExact<PointSimulation>('{"area":"holding_registers","address":0,"format":"uint64","sim":{"kind":"constant","value":{"U64":18446744073709551615}}}')
    const w = mount(PointSimDialog, {
      props: { show: true, area: 'holding_registers', address: 0, number: '400001', format: 'uint64', entry },
      attachTo: document.body,
    })
    onTestFinished(() => w.unmount())
    await nextTick()
    const value = document.querySelector('[data-test="sim-value"]') as HTMLInputElement
    expect(value.value).toBe('18446744073709551615')
    expect(document.querySelector('[data-test="sim-value-hint"]')).toBeNull()
    ;(document.querySelector('[data-test="sim-save"]') as HTMLButtonElement).click()
    value.value = '9007199254740993'
    value.dispatchEvent(new Event('input'))
    await nextTick()
    ;(document.querySelector('[data-test="sim-save"]') as HTMLButtonElement).click()
    const saved = (w.emitted('save') ?? []).map(([e]) => stringifyExact(e))
    expect(saved).toEqual([expect.stringContaining('"value":{"U64":18446744073709551615}'), expect.stringContaining('"value":{"U64":9007199254740993}')])
  })

  it('the dialog says at its fields that the program refuses a Min above Max, in either language, and goes once it is mended', async () => {
    setActivePinia(createPinia())
    const i18n = useI18nStore()
    const w = mount(PointSimDialog, {
      props: { show: true, area: 'holding_registers', address: 2, number: '400003', format: 'dec', entry: undefined },
      attachTo: document.body,
    })
    const shown = () => document.querySelector('[data-test="sim-refusal"]')?.textContent?.trim() ?? null
    const set = async (el: HTMLInputElement | HTMLSelectElement, value: string) => {
      el.value = value
      el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input'))
      await nextTick()
    }
    await set(document.querySelector('[data-test="sim-kind"]') as HTMLSelectElement, 'ramp')
    expect(shown()).toBeNull()
    const [min] = document.querySelectorAll<HTMLInputElement>('[data-test="sim-dialog"] input[type="number"]')
    await set(min, '200')
    i18n.setLocale('en')
    await nextTick()
    expect(shown()).toBe('Min is above Max: the program refuses this range')
    i18n.setLocale('zh')
    await nextTick()
    expect(shown()).toBe('最小值大于最大值:程序不接受此范围')
    await set(min, '20')
    expect(shown()).toBeNull()
    w.unmount()
  })

  it('a point without simulation shows the defaults, whatever was edited before', () => {
    const f = loadSimFields(undefined)
    expect([f.kind, f.periodMs, f.amplitude, f.offset]).toEqual(['none', 1000, 1, 0])
  })

  it('a constant of 1.5 saved in float reopens as 1.5', () => {
    const entry = buildSimulation('holding_registers', 4, 'float', { ...loadSimFields(undefined), kind: 'constant', value: 1.5 })
    expect(entry).toEqual({ area: 'holding_registers', address: 4, format: 'float', sim: { kind: 'constant', value: { F32: 1.5 } } })
    const sims = replaceSimulation([], 'holding_registers', 4, entry)
    expect(loadSimFields(findSimulation(sims, 'holding_registers', 4)).value).toBe(1.5)
  })

  it.each<[string, Record<string, unknown>]>([
    ['dec', { format: 'signed', sim: { kind: 'constant', value: { I16: -3 } } }],
    ['uint', { format: 'unsigned', sim: { kind: 'constant', value: { U16: 65533 } } }],
    ['hex', { format: 'hex', sim: { kind: 'constant', value: { U16: 65533 } } }],
    ['int64_swap', { format: 'int64_swap', sim: { kind: 'constant', value: { I64: -3 } } }],
  ])('a constant -3 in %s', (format, expected) => {
    const entry = buildSimulation('holding_registers', 0, format as never, { ...loadSimFields(undefined), kind: 'constant', value: -3 })
    expect(entry).toMatchObject(expected)
  })

  it('a sine keeps a float format and falls back to float otherwise; bits carry no format', () => {
    const sine = { ...loadSimFields(undefined), kind: 'sine' as const }
    expect(buildSimulation('holding_registers', 0, 'double_swap', sine)!.format).toBe('double_swap')
    expect(buildSimulation('holding_registers', 0, 'dec', sine)!.format).toBe('float')
    const pulse = buildSimulation('coils', 2, 'float', { ...loadSimFields(undefined), kind: 'pulse', onBit: true, offBit: false })
    expect(pulse).toEqual({ area: 'coils', address: 2, sim: { kind: 'pulse', on: { Bool: true }, off: { Bool: false }, period_ms: 1000, duty: 0.5 } })
  })

  it.each<[string, 'holding_registers' | 'coils', DisplayFormat, 'sine' | 'ramp', boolean]>([
    ['a sine in a signed view', 'holding_registers', 'dec', 'sine', true],
    ['a sine in a hex view', 'holding_registers', 'hex', 'sine', true],
    ['a sine in a 64-bit whole-number view', 'holding_registers', 'int64', 'sine', true],
    ['a sine in a float view', 'holding_registers', 'float', 'sine', false],
    ['a sine in a swapped double view', 'holding_registers', 'double_swap', 'sine', false],
    ['a sine on a coil', 'coils', 'dec', 'sine', false],
    ['a ramp in a signed view', 'holding_registers', 'dec', 'ramp', false],
  ])('the note that a sine lands as a float the view cannot show: %s', (_, area, format, kind, shown) => {
    const f = { ...loadSimFields(undefined), kind }
    expect(sineAsFloat(area, format, f)).toBe(shown)
    // The note and the saved format agree: a sine the view can show keeps the view's format.
    if (kind === 'sine' && area !== 'coils') expect(buildSimulation(area, 0, format, f)!.format === format).toBe(!shown)
  })

  it.each<[string, unknown[], 'holding_registers' | 'coils', number[]]>([
    ['a one-register value', [{ area: 'holding_registers', address: 7, format: 'unsigned', sim: {} }], 'holding_registers', [7]],
    ['a float covers the register after it', [{ area: 'holding_registers', address: 1, format: 'float_swap', sim: {} }], 'holding_registers', [1, 2]],
    ['a long covers two', [{ area: 'holding_registers', address: 1, format: 'unsigned_long', sim: {} }], 'holding_registers', [1, 2]],
    ['a double covers four', [{ area: 'holding_registers', address: 10, format: 'double', sim: {} }], 'holding_registers', [10, 11, 12, 13]],
    ['no register past the last address', [{ area: 'holding_registers', address: 65534, format: 'int64', sim: {} }], 'holding_registers', [65534, 65535]],
    ['a coil takes one bit', [{ area: 'coils', address: 3, sim: {} }], 'coils', [3]],
    ['other areas and broken entries count for nothing', [{ area: 'input_registers', address: 1, format: 'float', sim: {} }, null, 'x', { area: 'holding_registers' }], 'holding_registers', []],
  ])('the registers a simulation writes: %s', (_, simulations, area, addresses) => {
    expect([...simulatedAddresses(simulations, area)].sort((a, b) => a - b)).toEqual(addresses)
  })

  it.each<[string, number, number | null]>([
    ['the point of the simulation itself', 10, null],
    ['the register after a float', 11, 10],
    ['the last register of a double', 23, 20],
    ['the register after a double', 24, null],
    ['a register before any simulation', 9, null],
    ['a one-register simulation covers nothing beyond it', 31, null],
  ])('the point whose simulation writes %s (register %i): %s', (_, address, owner) => {
    const simulations = [
      { area: 'holding_registers', address: 10, format: 'float', sim: {} },
      { area: 'holding_registers', address: 20, format: 'double_swap', sim: {} },
      { area: 'holding_registers', address: 30, format: 'signed', sim: {} },
      { area: 'input_registers', address: 8, format: 'double', sim: {} },
    ]
    expect(coveringSimulation(simulations, 'holding_registers', address)).toBe(owner)
  })

  it('the dialog says a sine lands as a float the whole-number view cannot show, and that saving restarts a running device, in either language', async () => {
    setActivePinia(createPinia())
    const i18n = useI18nStore()
    const w = mount(PointSimDialog, {
      props: { show: true, area: 'holding_registers', address: 1, number: '400002', format: 'dec', entry: undefined, running: true },
      attachTo: document.body,
    })
    const text = (test: string) => document.querySelector(`[data-test="${test}"]`)?.textContent?.trim() ?? null
    const kind = document.querySelector('[data-test="sim-kind"]') as HTMLSelectElement
    const pick = async (value: string) => {
      kind.value = value
      kind.dispatchEvent(new Event('change'))
      await nextTick()
    }
    expect(text('sim-float-hint')).toBeNull()
    await pick('sine')
    i18n.setLocale('en')
    await nextTick()
    expect(text('sim-float-hint')).toBe('A sine is written as a float (32-bit, over this register and the next): choose a Float format to read it')
    expect(text('sim-restart-hint')).toBe('Saving restarts every running Modbus device, this one included: connected masters are dropped and registers return to their start values')
    i18n.setLocale('zh')
    await nextTick()
    expect(text('sim-float-hint')).toBe('正弦按浮点数写入(32 位浮点占本寄存器及下一个):选择浮点格式才能读出')
    expect(text('sim-restart-hint')).toBe('保存会重启所有运行中的 Modbus 设备(含本设备):已连接的主站会断开,寄存器回到初值')
    await w.setProps({ format: 'float', running: false })
    expect(text('sim-float-hint')).toBeNull()
    expect(text('sim-restart-hint')).toBeNull()
    w.unmount()
  })

  it.each([
    ['sine', { periodMs: -5 }, { period_ms: 0 }],
    ['pulse', { periodMs: 1500.6 }, { period_ms: 1501 }],
    ['random', { seed: -1 }, { seed: 0 }],
    ['random_walk', { seed: 2.5, maxStep: 0.4 }, { seed: 3, max_step: 0 }],
  ] as const)('a %s saves its period, seed and step as the whole numbers the project holds', (kind, typed, saved) => {
    // Any other number makes the core refuse the project text as unreadable, not name the rule it breaks.
    const entry = buildSimulation('holding_registers', 0, 'float', { ...loadSimFields(undefined), kind, ...typed })
    expect(entry!.sim).toMatchObject(saved)
  })

  // A number input left empty gives its model "": the field's default is saved, not 0.
  it.each([
    ['ramp', { max: '' }, { min: 0, max: 100, step: 1 }],
    ['ramp', { periodMs: '', step: '' }, { period_ms: 1000, step: 1 }],
    ['random_walk', { max: '', maxStep: '', seed: '' }, { max: 100, max_step: 1, seed: 1 }],
    ['pulse', { duty: '', on: '' }, { duty: 0.5, on: { F32: 1 } }],
    ['sine', { amplitude: '' }, { amplitude: 1, period_ms: 1000 }],
  ] as const)('an emptied field of a %s saves its default', (kind, emptied, saved) => {
    const entry = buildSimulation('holding_registers', 0, 'float', { ...loadSimFields(undefined), kind, ...(emptied as object) })
    expect(entry!.sim).toMatchObject(saved)
  })

  it('replaces the point entry, appends the new one last and drops it for none', () => {
    const sims = [{ area: 'coils', address: 1, sim: {} }, { area: 'holding_registers', address: 1, sim: {} }, { area: 'coils', address: 2, sim: {} }]
    const entry = { area: 'coils' as const, address: 1, sim: { kind: 'random' } }
    expect(replaceSimulation(sims, 'coils', 1, entry)).toEqual([sims[1], sims[2], entry])
    expect(replaceSimulation(sims, 'coils', 1, null)).toEqual([sims[1], sims[2]])
  })
})
