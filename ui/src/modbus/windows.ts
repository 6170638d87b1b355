// Watch windows: the register ranges the data view shows, one list per device. They are the
// interface's own (kept in local storage) and travel in the project's device `windows`.
import { defineStore } from 'pinia'
import { onScopeDispose, ref } from 'vue'
import { readKey, writeKey } from '../lib/storage'
import { areaOf, codeOfArea, isDisplayFormat, type DisplayFormat, type FunctionCode } from './values'

export const WINDOWS_KEY = 'brask-one-windows'

export interface WindowConfig {
  functionCode: FunctionCode
  unitId: number | null
  start: number
  count: number
  format: DisplayFormat
}

export interface WatchWindow {
  id: number
  name: string
  deviceId: string
  config: WindowConfig
  notes: Record<string, string>
  showNotes: boolean
}

/** A device's `windows` entry as the interface writes it (the core keeps the first five members). */
export interface ProjectWindow {
  id: string
  area: string
  unit_id: number | null
  address: number
  quantity: number
  name: string
  format: string
  notes: Record<string, string>
  show_notes: boolean
}

export const DEFAULT_CONFIG: Readonly<WindowConfig> = { functionCode: 3, unitId: null, start: 0, count: 10, format: 'dec' }

/** The most points one window reads. */
export const MAX_WINDOW_COUNT = 2000

/**
 * A typed start and count kept inside the Modbus address space (0 to 65535) and the window's limit:
 * a window reaching past the last address reads nothing at all, so it ends at that address instead.
 */
export function boundedSpan(start: number, count: number): { start: number; count: number } {
  const first = Math.min(Math.max(Math.trunc(start) || 0, 0), 65535)
  return { start: first, count: Math.min(Math.max(Math.trunc(count) || 1, 1), MAX_WINDOW_COUNT, 65536 - first) }
}

export function toProjectWindow(w: WatchWindow): ProjectWindow {
  return {
    id: `win-${w.id}`,
    area: areaOf(w.config.functionCode),
    unit_id: w.config.unitId ?? null,
    address: w.config.start,
    quantity: w.config.count,
    name: w.name,
    format: w.config.format,
    notes: { ...w.notes },
    show_notes: w.showNotes,
  }
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

function wholeOr(v: unknown, fallback: number): number {
  return typeof v === 'number' && Number.isInteger(v) ? v : fallback
}

/** A project window read back; `fallbackId` when its id is not "win-" and digits. */
export function fromProjectWindow(deviceId: string, raw: unknown, fallbackId: number): WatchWindow {
  const pw = isRecord(raw) ? raw : {}
  const m = typeof pw.id === 'string' ? /^win-(\d+)$/.exec(pw.id) : null
  const notes: Record<string, string> = {}
  if (isRecord(pw.notes)) for (const [k, v] of Object.entries(pw.notes)) if (typeof v === 'string') notes[k] = v
  return {
    id: m ? Number(m[1]) : fallbackId,
    name: typeof pw.name === 'string' ? pw.name : 'Window',
    deviceId,
    config: {
      functionCode: codeOfArea(pw.area),
      unitId: typeof pw.unit_id === 'number' ? pw.unit_id : null,
      start: wholeOr(pw.address, 0),
      count: wholeOr(pw.quantity, 10),
      format: isDisplayFormat(pw.format) ? pw.format : 'dec',
    },
    notes,
    showNotes: typeof pw.show_notes === 'boolean' ? pw.show_notes : true,
  }
}

/**
 * The windows with each number that an earlier window of the same device already holds replaced
 * by one past them all: a window copied in a text editor keeps its "win-" number, and two windows
 * of one number would be closed, renamed and moved together.
 */
export function numberedApart(windows: WatchWindow[]): WatchWindow[] {
  let next = windows.reduce((most, w) => Math.max(most, w.id), 0) + 1
  const taken = new Map<string, Set<number>>()
  return windows.map((w) => {
    let own = taken.get(w.deviceId)
    if (!own) taken.set(w.deviceId, (own = new Set()))
    const kept = own.has(w.id) ? { ...w, id: next++ } : w
    own.add(kept.id)
    return kept
  })
}

function normalise(w: WatchWindow): WatchWindow {
  return {
    id: w.id,
    name: w.name,
    deviceId: w.deviceId,
    config: { ...DEFAULT_CONFIG, ...w.config },
    notes: isRecord(w.notes) ? (w.notes as Record<string, string>) : {},
    showNotes: typeof w.showNotes === 'boolean' ? w.showNotes : true,
  }
}

function readStored(): { windows: Record<string, WatchWindow[]>; active: Record<string, number> } {
  const text = readKey(WINDOWS_KEY)
  if (!text) return { windows: {}, active: {} }
  try {
    const parsed = JSON.parse(text) as unknown
    if (!isRecord(parsed)) return { windows: {}, active: {} }
    const windows: Record<string, WatchWindow[]> = {}
    if (isRecord(parsed.windows))
      for (const [device, list] of Object.entries(parsed.windows))
        if (Array.isArray(list)) windows[device] = list.filter(isRecord).map((w) => normalise(w as unknown as WatchWindow))
    const active: Record<string, number> = {}
    if (isRecord(parsed.active)) for (const [device, id] of Object.entries(parsed.active)) if (typeof id === 'number') active[device] = id
    return { windows, active }
  } catch {
    return { windows: {}, active: {} }
  }
}

export const useWindowsStore = defineStore('windows', () => {
  const stored = readStored()
  const windowsByDevice = ref<Record<string, WatchWindow[]>>(stored.windows)
  const activeIdByDevice = ref<Record<string, number>>(stored.active)
  let nextId = highestId() + 1

  function highestId(): number {
    let top = 0
    for (const list of Object.values(windowsByDevice.value)) for (const w of list) top = Math.max(top, w.id)
    return top
  }

  function persist(): void {
    writeKey(WINDOWS_KEY, JSON.stringify({ windows: windowsByDevice.value, active: activeIdByDevice.value }))
  }

  // Two pages of one browser share the stored windows, and each change writes them all: a page
  // that kept its own list would write over a window another page added, edited or removed since,
  // and give its next window an id that page already took. It takes what another page stored (the
  // browser tells only the other pages); the window each page shows stays its own while it exists.
  function followOtherPage(e: StorageEvent): void {
    if (e.key !== WINDOWS_KEY && e.key !== null) return
    const next = readStored()
    const active: Record<string, number> = {}
    for (const [device, list] of Object.entries(next.windows)) {
      const own = activeIdByDevice.value[device]
      active[device] = list.some((w) => w.id === own) ? own : (next.active[device] ?? list[0]?.id ?? 0)
    }
    windowsByDevice.value = next.windows
    activeIdByDevice.value = active
    nextId = Math.max(nextId, highestId() + 1)
  }
  window.addEventListener('storage', followOtherPage)
  onScopeDispose(() => window.removeEventListener('storage', followOtherPage))

  function windowsOf(deviceId: string): WatchWindow[] {
    return windowsByDevice.value[deviceId] ?? []
  }

  function find(deviceId: string, id: number): WatchWindow | undefined {
    return windowsOf(deviceId).find((w) => w.id === id)
  }

  function activeWindow(deviceId: string): WatchWindow | undefined {
    const list = windowsOf(deviceId)
    return list.find((w) => w.id === activeIdByDevice.value[deviceId]) ?? list[0]
  }

  function setActive(deviceId: string, id: number): void {
    activeIdByDevice.value[deviceId] = id
    persist()
  }

  function createWindow(deviceId: string, name?: string, config?: Partial<WindowConfig>): WatchWindow {
    const list = windowsOf(deviceId)
    const w: WatchWindow = {
      id: nextId++,
      name: name ?? `Window ${list.length + 1}`,
      deviceId,
      config: { ...DEFAULT_CONFIG, ...(config ?? {}) },
      notes: {},
      showNotes: true,
    }
    windowsByDevice.value[deviceId] = [...list, w]
    activeIdByDevice.value[deviceId] = w.id
    persist()
    return w
  }

  function deleteWindow(deviceId: string, id: number): void {
    const list = windowsOf(deviceId)
    if (!list.some((w) => w.id === id)) return
    const rest = list.filter((w) => w.id !== id)
    windowsByDevice.value[deviceId] = rest
    if (activeIdByDevice.value[deviceId] === id) activeIdByDevice.value[deviceId] = rest[0]?.id ?? 0
    persist()
  }

  function updateConfig(deviceId: string, id: number, partial: Partial<WindowConfig>): void {
    const w = find(deviceId, id)
    if (!w) return
    w.config = { ...w.config, ...partial }
    persist()
  }

  function renameWindow(deviceId: string, id: number, name: string): void {
    const w = find(deviceId, id)
    if (!w) return
    w.name = name
    persist()
  }

  function setNote(deviceId: string, id: number, key: string, text: string): void {
    const w = find(deviceId, id)
    if (!w) return
    const trimmed = text.trim()
    const notes = { ...w.notes }
    if (trimmed) notes[key] = trimmed
    else delete notes[key]
    w.notes = notes
    persist()
  }

  function setNotesVisible(deviceId: string, id: number, visible: boolean): void {
    const w = find(deviceId, id)
    if (!w) return
    w.showNotes = visible
    persist()
  }

  function clearDevice(deviceId: string): void {
    delete windowsByDevice.value[deviceId]
    delete activeIdByDevice.value[deviceId]
    persist()
  }

  function replaceAll(windows: readonly WatchWindow[]): void {
    const byDevice: Record<string, WatchWindow[]> = {}
    const active: Record<string, number> = {}
    for (const w of windows) {
      const list = (byDevice[w.deviceId] ??= [])
      if (list.length === 0) active[w.deviceId] = w.id
      list.push(normalise(w))
    }
    windowsByDevice.value = byDevice
    activeIdByDevice.value = active
    nextId = highestId() + 1
    persist()
  }

  /**
   * The project windows converted, the fallback ids counting on from the counter, or past `before`
   * (windows converted earlier, to be stored with these in one go); changes nothing.
   */
  function hydrate(deviceId: string, projectWindows: readonly unknown[], before: readonly WatchWindow[] = []): WatchWindow[] {
    let from = nextId
    for (const w of before) from = Math.max(from, w.id + 1)
    return numberedApart(projectWindows.map((pw, i) => fromProjectWindow(deviceId, pw, from + i)))
  }

  /** Every device's windows written as project windows (for storing and the project file). */
  function projectWindowsOf(deviceId: string): ProjectWindow[] {
    return windowsOf(deviceId).map(toProjectWindow)
  }

  return {
    windowsByDevice, activeIdByDevice,
    windowsOf, activeWindow, setActive, createWindow, deleteWindow, updateConfig, renameWindow,
    setNote, setNotesVisible, clearDevice, replaceAll, hydrate, projectWindowsOf,
  }
})
