// The Modbus project as the combined project file holds it: its members are the file's top level,
// and each device carries the interface's watch windows.
import type { ModbusProject } from '../lib/modbus'
import { devicesProblem, FileProblem, isRecord, versionProblem } from '../lib/projectFile'
import { fromProjectWindow, numberedApart, type WatchWindow } from './windows'

/** The name of the Modbus part in failure texts and in what an open applied. */
export const MODBUS_MEMBER = 'modbus'

/** The project with each device's `windows` replaced by `windowsOf` (added last when it had none). */
export function projectForFile(project: ModbusProject, windowsOf: (deviceId: string) => unknown[]): Record<string, unknown> {
  const file: Record<string, unknown> = {}
  for (const [key, value] of Object.entries(project)) file[key] = key === 'devices' && Array.isArray(value) ? value.map((d) => withWindows(d, windowsOf)) : value
  return file
}

function withWindows(device: unknown, windowsOf: (deviceId: string) => unknown[]): unknown {
  if (!isRecord(device) || typeof device.id !== 'string') return device
  const out: Record<string, unknown> = {}
  for (const [k, v] of Object.entries(device)) out[k] = k === 'windows' ? windowsOf(device.id) : v
  if (!('windows' in out)) out.windows = windowsOf(device.id)
  return out
}

/** Why a file's Modbus part is refused, or null when it passes. */
export function modbusShapeError(value: Record<string, unknown>): FileProblem | null {
  // JSON of another kind (a package list, a settings file) is no project of another version.
  if (!('format_version' in value) && !('devices' in value)) return new FileProblem('proj.fileNotProject')
  // One protocol's own project (as a script or another tool keeps it) names its version formatVersion.
  if (!('format_version' in value) && 'formatVersion' in value) return new FileProblem('proj.fileOneProtocol')
  if (value.format_version !== 2) return versionProblem(MODBUS_MEMBER, 'format_version', 2)
  if (!Array.isArray(value.devices)) return devicesProblem(MODBUS_MEMBER)
  return null
}

/**
 * The watch windows of a file's devices. Windows without a "win-" number get fresh ones past
 * every number in the file and in `inUse`, so none collide.
 */
export function windowsFromFile(modbus: Record<string, unknown>, inUse: readonly number[]): WatchWindow[] {
  const devices = (modbus.devices as unknown[]).filter(
    (d): d is { id: string; windows: unknown[] } => typeof (d as { id?: unknown })?.id === 'string' && Array.isArray((d as { windows?: unknown }).windows),
  )
  const numbered = devices.flatMap((d) => d.windows.map((w) => fromProjectWindow(d.id, w, 0).id))
  let fallback = Math.max(0, ...numbered, ...inUse) + 1
  const windows: WatchWindow[] = []
  for (const d of devices) for (const w of d.windows) windows.push(fromProjectWindow(d.id, w, fallback++))
  return numberedApart(windows)
}
