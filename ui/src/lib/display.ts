import type { ModbusDevice } from './modbus'
import { serialPath, shortPortName } from './format'

export type Translate = (key: string, params?: Record<string, string | number>) => string

/** What a sidebar card and the workspace strip show for a device. */
export interface DeviceDisplay {
  label: string
  summary: string
  detail?: string
}

export function modbusDisplay(device: ModbusDevice, t: Translate): DeviceDisplay {
  const unit = device.unit?.mode === 'fixed' ? t('sidebar.slaveUnit', { n: device.unit.unit_id }) : t('sidebar.slaveAny')
  const regs = device.registers === 'full' ? t('sidebar.regFull') : t('sidebar.regCustom')
  const c = device.connection
  if (c.type === 'serial') {
    const path = serialPath(c.uri ?? '')
    const tail = ` · ${c.baud_rate ?? '?'} · ${unit} · ${regs}`
    return {
      label: `Modbus ${(c.mode ?? 'rtu').toUpperCase()}`,
      summary: shortPortName(path) + tail,
      detail: path ? path + tail : undefined,
    }
  }
  return { label: c.type === 'rtu_over_tcp' ? 'Modbus RTU/TCP' : 'Modbus TCP', summary: `:${c.port} · ${unit} · ${regs}` }
}

/** Port and baud rate of a DL/T 645 serial text; the port percent-decoded, the baud 1200 unless a positive number is given. */
export function dltSerial(uri: string): { port: string; baud: number } {
  if (!uri.startsWith('serial://')) return { port: '', baud: 1200 }
  const body = uri.slice('serial://'.length)
  const q = body.indexOf('?')
  const rawPort = q >= 0 ? body.slice(0, q) : body
  let port = rawPort
  try {
    port = decodeURIComponent(rawPort)
  } catch {
    /* keep the text as written */
  }
  const baud = q >= 0 ? Number(new URLSearchParams(body.slice(q + 1)).get('baud')) : NaN
  return { port, baud: Number.isFinite(baud) && baud > 0 ? baud : 1200 }
}

export interface DltMeterLike {
  version?: string
  connection?: { kind?: string; port?: number; uri?: string }
  address?: { mode?: string; meter?: string }
  items?: unknown[]
}

export function dltDisplay(meter: DltMeterLike, t: Translate): DeviceDisplay {
  const meterText = meter.address?.mode === 'fixed' ? t('dlt.meter', { m: meter.address.meter ?? '' }) : t('dlt.meterAny')
  const items = t('dlt.items', { n: meter.items?.length ?? 0 })
  const label = `DL/T 645-${meter.version ?? '2007'}`
  const c = meter.connection ?? {}
  if (c.kind === 'serial') {
    const { port, baud } = dltSerial(c.uri ?? '')
    const tail = ` · ${baud} · ${meterText} · ${items}`
    return { label, summary: shortPortName(port) + tail, detail: port ? port + tail : undefined }
  }
  return { label, summary: `:${c.port ?? ''} · ${meterText} · ${items}` }
}

export function opcuaDisplay(server: { port?: number; points?: unknown[]; maxSessions?: number }, t: Translate): DeviceDisplay {
  return {
    label: 'OPC UA Server',
    summary: `:${server.port ?? ''} · ${t('opcua.points', { n: server.points?.length ?? 0 })} · ${t('opcua.maxSessions', { n: server.maxSessions ?? 0 })}`,
  }
}

export function iecDisplay(station: { port?: number; commonAddr?: number; points?: unknown[] }, t: Translate): DeviceDisplay {
  return {
    label: 'IEC 60870-5-104',
    summary: `:${station.port ?? ''} · CA ${station.commonAddr ?? ''} · ${t('iec.points', { n: station.points?.length ?? 0 })}`,
  }
}

/** Sidebar filter: the trimmed, lower-cased text inside "name summary". */
export function matchesFilter(entry: { name: string; display: DeviceDisplay }, filter: string): boolean {
  const q = filter.trim().toLowerCase()
  return q === '' || `${entry.name} ${entry.display.summary}`.toLowerCase().includes(q)
}
