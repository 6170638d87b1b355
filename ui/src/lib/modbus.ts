// The Modbus project as the core writes it (snake-case keys).
export type SlaveConnection =
  | { type: 'tcp'; port: number }
  | { type: 'rtu_over_tcp'; port: number; baud_rate?: number | null; gap_ms: number }
  | { type: 'serial'; uri: string; mode?: 'rtu' | 'ascii'; baud_rate?: number }

export type UnitMode = { mode: 'any' } | { mode: 'fixed'; unit_id: number }

export interface ModbusDevice {
  id: string
  name: string
  connection: SlaveConnection
  unit: UnitMode
  registers: 'full' | 'custom'
  windows?: unknown[]
  simulations?: unknown[]
  fault?: unknown
  [extra: string]: unknown
}

export interface ModbusProject {
  format_version: number
  name: string
  tick_interval_ms?: number
  devices: ModbusDevice[]
  [extra: string]: unknown
}

export interface ModbusSnapshot {
  project_name: string
  configured_devices: number
  active_devices: number
  devices: { device_id: string; running: boolean; clients: number }[]
}

/** The unit the selection carries: the fixed unit, or null for a shared one. */
export function fixedUnit(device: ModbusDevice): number | null {
  return device.unit?.mode === 'fixed' ? device.unit.unit_id : null
}
