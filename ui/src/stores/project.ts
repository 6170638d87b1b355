import { defineStore } from 'pinia'
import { ref } from 'vue'
import { errorText, invoke, openFileDialog, saveFileDialog } from '../bridge'
import { deepCopy, followRunningState, listenOnce, runThenRefresh } from '../lib/deviceProject'
import type { ModbusDevice, ModbusProject, ModbusSnapshot } from '../lib/modbus'
import { readKey, removeKey, writeKey } from '../lib/storage'
import { useTimedError } from '../lib/timedError'
import {
  applyProjectFile, composeProjectFile, parseProjectFile, proposedFileName, PROJECT_FILE_FILTER, type MemberTarget,
} from '../modbus/projectFile'
import { fromProjectWindow, useWindowsStore, type WatchWindow } from '../modbus/windows'
import { FILE_MEMBERS } from '../protocols/registry'
import { translate, useI18nStore } from './i18n'

export const PROJECT_CACHE_KEY = 'brask-one-project-cache'
/** Where a cached project the core refused at start-up is kept, so it is not lost silently. */
export const PROJECT_CACHE_REJECTED_KEY = 'brask-one-project-cache-rejected'

/** Why an open stopped after some projects were already applied (the sidebar says which). */
export class PartialOpenError {
  constructor(readonly applied: string[], readonly failed: string, readonly reason: string) {}
}

/** The Modbus project as the core last answered it, and which of its devices run. */
export const useProjectStore = defineStore('project', () => {
  const project = ref<ModbusProject | null>(null)
  const running = ref(false)
  const runningDeviceIds = ref<string[]>([])
  const { error, showError } = useTimedError()
  // Members of the project file: each protocol's member goes to its own store.
  const otherMembers: Record<string, MemberTarget> = Object.fromEntries(FILE_MEMBERS.map((m) => [m.member, m]))

  function text(key: string, params?: Record<string, string>): string {
    return translate(useI18nStore().locale, key, params)
  }

  function startFailed(e: string): string {
    return text('proj.startFailed', { e })
  }

  async function refresh(): Promise<void> {
    try {
      const snap = await invoke<ModbusSnapshot>('snapshot')
      running.value = snap.active_devices > 0
      runningDeviceIds.value = snap.devices.filter((d) => d.running).map((d) => d.device_id)
    } catch (e) {
      showError(errorText(e))
    }
  }

  /** Gives devices that have project windows, and none in the windows store, those windows. */
  function seedWindows(p: ModbusProject): void {
    const windows = useWindowsStore()
    for (const d of p.devices) {
      const own = Array.isArray(d.windows) ? d.windows : []
      if (windows.windowsOf(d.id).length > 0 || own.length === 0) continue
      const all: WatchWindow[] = Object.values(windows.windowsByDevice).flat()
      windows.replaceAll([...all, ...windows.hydrate(d.id, own)])
    }
  }

  async function load(): Promise<void> {
    try {
      let answer: string | null = null
      const cached = readKey(PROJECT_CACHE_KEY)
      if (cached) {
        try {
          answer = await invoke<string>('set_project', { json: cached })
          JSON.parse(answer)
        } catch (e) {
          answer = null
          // The cache is the only copy of the user's project across restarts: keep it aside.
          writeKey(PROJECT_CACHE_REJECTED_KEY, cached)
          removeKey(PROJECT_CACHE_KEY)
          showError(text('proj.cacheRejected', { e: errorText(e) }))
        }
      }
      if (answer === null) answer = await invoke<string>('get_project')
      project.value = JSON.parse(answer) as ModbusProject
      seedWindows(project.value)
      await refresh()
    } catch (e) {
      showError(errorText(e))
    }
  }

  /** Follows which devices run, whoever starts or stops them; resolves once the event stream is open. */
  const initStateListener = listenOnce(() => followRunningState('brask:state', refresh))

  const startShown = (e: string) => showError(startFailed(e))
  const start = () => runThenRefresh('start', {}, startShown, refresh)
  const stop = () => runThenRefresh('stop', {}, showError, refresh)
  const startDevice = (id: string) => runThenRefresh('start_device', { deviceId: id }, startShown, refresh)
  const stopDevice = (id: string) => runThenRefresh('stop_device', { deviceId: id }, showError, refresh)

  function deviceOf(id: string): ModbusDevice | undefined {
    return project.value?.devices.find((d) => d.id === id)
  }

  function collectWindows(p: ModbusProject): void {
    const windows = useWindowsStore()
    for (const d of p.devices) d.windows = windows.projectWindowsOf(d.id)
  }

  /**
   * Applies `change` to the project and sends it whole; the devices that ran before and still
   * exist are started again. The copy is taken before the change, so a refusal puts the
   * project back as the core still holds it.
   */
  async function storeProject(change: (p: ModbusProject) => void): Promise<boolean> {
    if (!project.value) return false
    const kept = deepCopy(project.value)
    const keptRunning = [...runningDeviceIds.value]
    try {
      change(project.value)
      collectWindows(project.value)
      const answer = await invoke<string>('set_project', { json: JSON.stringify(project.value) })
      project.value = JSON.parse(answer) as ModbusProject
      running.value = false
      runningDeviceIds.value = []
      writeKey(PROJECT_CACHE_KEY, answer)
    } catch (e) {
      project.value = kept
      runningDeviceIds.value = keptRunning
      running.value = keptRunning.length > 0
      showError(errorText(e))
      return false
    }
    for (const id of keptRunning) {
      if (!deviceOf(id)) continue
      try {
        await invoke('start_device', { deviceId: id })
      } catch (e) {
        showError(startFailed(errorText(e)))
      }
    }
    await refresh()
    return true
  }

  async function upsertDevice(device: ModbusDevice): Promise<boolean | undefined> {
    if (!project.value) return undefined
    return storeProject((p) => {
      const at = p.devices.findIndex((d) => d.id === device.id)
      if (at >= 0) p.devices.splice(at, 1, device)
      else p.devices.push(device)
    })
  }

  async function removeDevice(id: string): Promise<void> {
    if (!project.value) return
    // The windows go only once the core has let the device go, so a refusal loses nothing.
    if (await storeProject((p) => (p.devices = p.devices.filter((d) => d.id !== id)))) useWindowsStore().clearDevice(id)
  }

  async function syncDeviceWindows(id: string): Promise<void> {
    if (deviceOf(id)?.registers === 'custom') await storeProject(() => {})
  }

  function newDeviceId(): string {
    const ids = new Set(project.value?.devices.map((d) => d.id) ?? [])
    let n = 1
    while (ids.has(`dev-${n}`)) n++
    return `dev-${n}`
  }

  /** Writes the combined project file; throws the failure's text. Answers false when cancelled or empty. */
  async function saveProject(): Promise<boolean> {
    if (!project.value) return false
    const path = await saveFileDialog({ filters: PROJECT_FILE_FILTER, defaultPath: proposedFileName(project.value) })
    if (!path) return false
    collectWindows(project.value)
    const others = Object.fromEntries(Object.values(otherMembers).map((t) => [t.member, t.held()]))
    const windows = useWindowsStore()
    await invoke('write_text_file', { path, content: composeProjectFile(project.value, (id) => windows.projectWindowsOf(id), others, FILE_MEMBERS) })
    return true
  }

  /**
   * Reads a combined file into the core; answers the Modbus project's name, or null when
   * cancelled. Every member's shape is checked before the first is sent; a refusal after the
   * Modbus part throws a PartialOpenError naming what was applied.
   */
  async function openProject(): Promise<string | null> {
    const path = await openFileDialog({ filters: PROJECT_FILE_FILTER })
    if (!path) return null
    const parsed = parseProjectFile(await invoke<string>('read_text_file', { path }), FILE_MEMBERS)
    const windows = useWindowsStore()
    // Windows without a "win-" number get fresh ones past every number in use, so none collide.
    const fileWindows: WatchWindow[] = []
    const devices = (parsed.modbus.devices as unknown[]).filter(
      (d): d is { id: string; windows: unknown[] } => typeof (d as { id?: unknown })?.id === 'string' && Array.isArray((d as { windows?: unknown }).windows),
    )
    const numbered = devices.flatMap((d) => d.windows.map((w) => fromProjectWindow(d.id, w, 0).id))
    let fallback = Math.max(0, ...numbered, ...Object.values(windows.windowsByDevice).flat().map((w) => w.id)) + 1
    for (const d of devices) for (const w of d.windows) fileWindows.push(fromProjectWindow(d.id, w, fallback++))
    const outcome = await applyProjectFile(
      parsed,
      async (modbus) => {
        const answer = await invoke<string>('set_project', { json: JSON.stringify(modbus) })
        project.value = JSON.parse(answer) as ModbusProject
        windows.replaceAll(fileWindows)
        writeKey(PROJECT_CACHE_KEY, answer)
      },
      Object.values(otherMembers),
    )
    await refresh()
    if (outcome.failed) {
      if (outcome.applied.length === 0) throw outcome.failed.reason
      throw new PartialOpenError(outcome.applied, outcome.failed.member, outcome.failed.reason)
    }
    return project.value?.name ?? ''
  }

  return {
    project, running, runningDeviceIds, error, showError, otherMembers,
    load, refresh, initStateListener, start, stop, startDevice, stopDevice, deviceOf, upsertDevice, removeDevice, syncDeviceWindows, newDeviceId,
    saveProject, openProject,
  }
})
