// The Modbus device dialog's fields: their values for a new or an edited device, and the
// device record they build. The core validates the record; nothing is refused here.
import type { ModbusDevice, SlaveConnection } from '../lib/modbus'

export type Transport = 'tcp' | 'rtu_over_tcp' | 'rtu' | 'ascii'
export type Parity = 'none' | 'even' | 'odd'
export type FlowControl = 'none' | 'rtscts' | 'xonxoff'

export interface DeviceForm {
  name: string
  transport: Transport
  port: number
  gap: number
  virtualBaud: number
  serialPort: string
  baud: number
  dataBits: number
  stopBits: number
  parity: Parity
  flowControl: FlowControl
  sharedUnit: boolean
  unitId: number
  customRegisters: boolean
}

export const VIRTUAL_BAUDS = [0, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200]
export const FIRST_PORT = 502

export function isSerial(t: Transport): boolean {
  return t === 'rtu' || t === 'ascii'
}

/** Lowest port from 502 that no non-serial device of the project listens on. */
export function freePort(devices: readonly ModbusDevice[]): number {
  const used = new Set<number>()
  for (const d of devices) {
    const c = d.connection as { type?: string; port?: unknown }
    if (c?.type !== 'serial' && typeof c?.port === 'number') used.add(c.port)
  }
  let port = FIRST_PORT
  while (used.has(port)) port++
  return port
}

export function newDeviceForm(devices: readonly ModbusDevice[]): DeviceForm {
  return {
    name: '',
    transport: 'tcp',
    port: freePort(devices),
    gap: 20,
    virtualBaud: 0,
    serialPort: '',
    baud: 9600,
    dataBits: 8,
    stopBits: 1,
    parity: 'none',
    flowControl: 'none',
    sharedUnit: false,
    unitId: 1,
    customRegisters: false,
  }
}

/** Port and line settings of a "serial://" text; the baud rate is not taken from it. */
export function readSerialUri(uri: string): Partial<Pick<DeviceForm, 'serialPort' | 'dataBits' | 'stopBits' | 'parity' | 'flowControl'>> {
  const m = /^serial:\/\/([^?]*)(?:\?(.*))?$/s.exec(uri)
  if (!m) return {}
  const out: ReturnType<typeof readSerialUri> = {}
  try {
    out.serialPort = decodeURIComponent(m[1])
  } catch {
    out.serialPort = m[1]
  }
  const q = new URLSearchParams(m[2] ?? '')
  const db = Number(q.get('data_bits'))
  if ([5, 6, 7, 8].includes(db)) out.dataBits = db
  const sb = Number(q.get('stop_bits'))
  if (sb === 1 || sb === 2) out.stopBits = sb
  const parity = q.get('parity')
  if (parity === 'none' || parity === 'even' || parity === 'odd') out.parity = parity
  const fc = q.get('flow_control')
  if (fc === 'none' || fc === 'rtscts' || fc === 'xonxoff') out.flowControl = fc
  return out
}

export function editDeviceForm(device: ModbusDevice): DeviceForm {
  const c = device.connection as Record<string, unknown>
  const type = c?.type
  const transport: Transport = type === 'tcp' ? 'tcp' : type === 'rtu_over_tcp' ? 'rtu_over_tcp' : c?.mode === 'ascii' ? 'ascii' : 'rtu'
  const num = (v: unknown, fallback: number) => (typeof v === 'number' ? v : fallback)
  const form: DeviceForm = {
    name: device.name,
    transport,
    port: num(c?.port, FIRST_PORT),
    gap: transport === 'rtu_over_tcp' ? num(c?.gap_ms, 20) : 20,
    virtualBaud: transport === 'rtu_over_tcp' ? num(c?.baud_rate, 0) : 0,
    serialPort: '',
    baud: num(c?.baud_rate, 9600),
    dataBits: 8,
    stopBits: 1,
    parity: 'none',
    flowControl: 'none',
    sharedUnit: device.unit?.mode === 'any',
    unitId: device.unit?.mode === 'fixed' ? device.unit.unit_id : 1,
    customRegisters: device.registers === 'custom',
  }
  if (type === 'serial' && typeof c.uri === 'string') Object.assign(form, readSerialUri(c.uri))
  return form
}

function positiveOr(v: unknown, fallback: number): number {
  const n = Number(v)
  return Number.isFinite(n) && n !== 0 ? n : fallback
}

export function buildConnection(form: DeviceForm, defaultPort: string): SlaveConnection {
  if (isSerial(form.transport)) {
    const port = form.serialPort.trim() === '' ? defaultPort : form.serialPort
    const uri =
      `serial://${port}?baud=${form.baud}&data_bits=${form.dataBits}&stop_bits=${form.stopBits}` +
      `&parity=${form.parity}&flow_control=${form.flowControl}`
    return { type: 'serial', uri, mode: form.transport as 'rtu' | 'ascii', baud_rate: positiveOr(form.baud, 9600) }
  }
  if (form.transport === 'rtu_over_tcp') {
    const c: SlaveConnection = { type: 'rtu_over_tcp', port: Number(form.port), gap_ms: positiveOr(form.gap, 20) }
    if (Number(form.virtualBaud) > 0) c.baud_rate = Number(form.virtualBaud)
    return c
  }
  return { type: 'tcp', port: Number(form.port) }
}

/** The device record of the dialog, members in the project's order. */
export function buildDevice(
  form: DeviceForm,
  opts: { editing: ModbusDevice | null; newId: string; defaultName: string; defaultPort: string },
): ModbusDevice {
  const fixed = isSerial(form.transport) || !form.sharedUnit
  const device: ModbusDevice = {
    id: opts.editing?.id ?? opts.newId,
    name: form.name.trim() || opts.defaultName,
    connection: buildConnection(form, opts.defaultPort),
    unit: fixed ? { mode: 'fixed', unit_id: Number(form.unitId) } : { mode: 'any' },
    registers: form.customRegisters ? 'custom' : 'full',
    windows: opts.editing?.windows ?? [],
    simulations: opts.editing?.simulations ?? [],
  }
  if (opts.editing && 'fault' in opts.editing) device.fault = opts.editing.fault
  return device
}
