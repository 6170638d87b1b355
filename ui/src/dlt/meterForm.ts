import type { SerialSettings } from '../lib/serial'
import { readSerialUri } from '../modbus/deviceForm'
import type { DltMeter } from './types'

export const FIRST_METER_PORT = 5020

/** The lowest port from 5020 that none of the given ports takes. */
export function lowestFreePort(used: Iterable<number>): number {
  const taken = new Set(used)
  let port = FIRST_METER_PORT
  while (taken.has(port)) port++
  return port
}

/** "dlt-" and the smallest n >= 1 that no device of any protocol carries as id. */
export function freshMeterId(taken: Iterable<string>): string {
  const ids = new Set(taken)
  let n = 1
  while (ids.has(`dlt-${n}`)) n++
  return `dlt-${n}`
}

/** The meter dialog's fields; both transports keep their own values while the other is shown. */
export interface MeterForm {
  transport: 'tcp' | 'serial'
  name: string
  /** The TCP port as typed. */
  port: unknown
  version: '1997' | '2007'
  any: boolean
  meter: string
  password: string
  serial: SerialSettings
}

export const DEFAULT_METER_SERIAL: SerialSettings = { port: '', baudRate: 1200, dataBits: 8, stopBits: 1, parity: 'even', flowControl: 'none' }
export const DEFAULT_METER_ADDRESS = '000000000001'

/** Decimal digits of a meter address: 8 for 1997, 12 for 2007. */
export function meterDigits(version: string): number {
  return version === '1997' ? 8 : 12
}

export function newMeterForm(freePort: number): MeterForm {
  return {
    transport: 'tcp', name: '', port: freePort, version: '2007', any: false, meter: DEFAULT_METER_ADDRESS, password: '',
    serial: { ...DEFAULT_METER_SERIAL },
  }
}

/** The fields of an edited meter; the other transport's fields keep what `previous` had. */
export function editMeterForm(m: DltMeter, previous: MeterForm): MeterForm {
  const c = m.connection
  return {
    transport: c.kind === 'tcp' ? 'tcp' : 'serial',
    name: m.name,
    port: c.kind === 'tcp' ? c.port : previous.port,
    version: m.version,
    any: m.address.mode === 'any',
    meter: m.address.mode === 'fixed' ? m.address.meter : DEFAULT_METER_ADDRESS,
    password: m.password,
    serial: c.kind === 'serial' ? readMeterSerialUri(c.uri) : { ...previous.serial },
  }
}

/** The serial settings of a "serial://" text: the defaults, then whatever of it is valid. */
export function readMeterSerialUri(uri: string): SerialSettings {
  const s: SerialSettings = { ...DEFAULT_METER_SERIAL }
  const line = readSerialUri(uri)
  if (line.serialPort !== undefined) s.port = line.serialPort
  if (line.dataBits !== undefined) s.dataBits = line.dataBits
  if (line.stopBits !== undefined) s.stopBits = line.stopBits
  if (line.parity !== undefined) s.parity = line.parity
  if (line.flowControl !== undefined) s.flowControl = line.flowControl
  const query = /^serial:\/\/[^?]*\?(.*)$/s.exec(uri)?.[1]
  const baud = Number(new URLSearchParams(query ?? '').get('baud'))
  if (query !== undefined && baud > 0) s.baudRate = baud
  return s
}

export function meterSerialUri(s: SerialSettings): string {
  return `serial://${s.port}?baud=${s.baudRate}&data_bits=${s.dataBits}&stop_bits=${s.stopBits}&parity=${s.parity}&flow_control=${s.flowControl}`
}

/** A baud rate chosen in the fieldset: the number, or 1200 when that is 0 or none. */
export function baudOf(v: unknown): number {
  const n = Number(v)
  return Number.isFinite(n) && n !== 0 ? n : 1200
}

/** Another version: a 1997 meter carries no password, and a fixed address is cut to the version's digits. */
export function withVersion(f: MeterForm, version: '1997' | '2007'): MeterForm {
  return {
    ...f,
    version,
    password: version === '2007' ? f.password : '',
    meter: f.any ? f.meter : f.meter.slice(0, meterDigits(version)),
  }
}

/** Another address mode: a fixed address is padded with leading zeros and cut to the version's digits. */
export function withAddressMode(f: MeterForm, any: boolean): MeterForm {
  const n = meterDigits(f.version)
  return { ...f, any, meter: any ? f.meter : f.meter.padStart(n, '0').slice(0, n) }
}

/** The first problem of a form as a text key with its parameters, or null when it can be sent. */
export function formProblem(f: MeterForm): [string, Record<string, string>] | null {
  const port = Number(f.port)
  if (f.transport === 'tcp' && !(Number.isInteger(port) && port >= 1 && port <= 65535)) return ['dlt.portBad', {}]
  const digits = meterDigits(f.version)
  if (!f.any && !new RegExp(`^\\d{${digits}}$`).test(f.meter.trim())) return ['dlt.meterBad', { n: String(digits) }]
  // A write password is exactly four octets: eight hex digits, or none at all.
  if (f.version === '2007' && f.password.trim() !== '' && !/^[0-9a-fA-F]{8}$/.test(f.password.trim())) return ['dlt.passwordBad', {}]
  return null
}

/** The meter a form describes, members in the project's order; a blank serial port becomes `defaultPort`. */
export function meterFromForm(f: MeterForm, id: string, defaultName: string, items: DltMeter['items'], defaultPort: string): DltMeter {
  const port = Number(f.port)
  const serial = { ...f.serial, port: f.serial.port.trim() === '' ? defaultPort : f.serial.port }
  return {
    id,
    name: f.name.trim() || defaultName,
    connection: f.transport === 'tcp' ? { kind: 'tcp', port: Number.isFinite(port) && port !== 0 ? port : 1 } : { kind: 'serial', uri: meterSerialUri(serial) },
    version: f.version,
    address: f.any ? { mode: 'any' } : { mode: 'fixed', meter: f.meter.trim() },
    password: f.version === '1997' ? '' : f.password.trim(),
    items,
  }
}
