import { defineStore } from 'pinia'
import { ref } from 'vue'
import { errorText, invoke, openFileDialog, saveFileDialog } from '../bridge'
import type { ModbusDevice, ModbusProject, ModbusSnapshot } from '../lib/modbus'
import { readKey, removeKey, writeKey } from '../lib/storage'
import { useTimedError } from '../lib/timedError'
import { translate, useI18nStore } from './i18n'

export const PROJECT_CACHE_KEY = 'brask-one-project-cache'
const PROJECT_FILTER = [{ name: 'BraskOne Project', extensions: ['json'] }]

/** The Modbus project as the core last answered it, and which of its devices run. */
export const useProjectStore = defineStore('project', () => {
  const project = ref<ModbusProject | null>(null)
  const running = ref(false)
  const runningDeviceIds = ref<string[]>([])
  const { error, showError } = useTimedError()

  function startFailed(e: string): string {
    return translate(useI18nStore().locale, 'proj.startFailed', { e })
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

  async function load(): Promise<void> {
    try {
      let text: string | null = null
      const cached = readKey(PROJECT_CACHE_KEY)
      if (cached) {
        try {
          text = await invoke<string>('set_project', { json: cached })
        } catch {
          removeKey(PROJECT_CACHE_KEY)
        }
      }
      if (text === null) text = await invoke<string>('get_project')
      project.value = JSON.parse(text) as ModbusProject
      await refresh()
    } catch (e) {
      showError(errorText(e))
    }
  }

  async function start(): Promise<void> {
    try {
      await invoke('start')
    } catch (e) {
      showError(startFailed(errorText(e)))
    }
    await refresh()
  }

  async function stop(): Promise<void> {
    try {
      await invoke('stop')
    } catch (e) {
      showError(errorText(e))
    }
    await refresh()
  }

  async function startDevice(id: string): Promise<void> {
    try {
      await invoke('start_device', { deviceId: id })
    } catch (e) {
      showError(startFailed(errorText(e)))
    }
    await refresh()
  }

  async function stopDevice(id: string): Promise<void> {
    try {
      await invoke('stop_device', { deviceId: id })
    } catch (e) {
      showError(errorText(e))
    }
    await refresh()
  }

  function deviceOf(id: string): ModbusDevice | undefined {
    return project.value?.devices.find((d) => d.id === id)
  }

  /** Sends the whole project, then restarts the devices that ran before and still exist. */
  async function storeProject(): Promise<boolean> {
    if (!project.value) return false
    const kept = JSON.parse(JSON.stringify(project.value)) as ModbusProject
    const keptRunning = [...runningDeviceIds.value]
    try {
      const text = await invoke<string>('set_project', { json: JSON.stringify(project.value) })
      project.value = JSON.parse(text) as ModbusProject
      running.value = false
      runningDeviceIds.value = []
      writeKey(PROJECT_CACHE_KEY, text)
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
    const at = project.value.devices.findIndex((d) => d.id === device.id)
    if (at >= 0) project.value.devices.splice(at, 1, device)
    else project.value.devices.push(device)
    return storeProject()
  }

  async function removeDevice(id: string): Promise<void> {
    if (!project.value) return
    project.value.devices = project.value.devices.filter((d) => d.id !== id)
    await storeProject()
  }

  function newDeviceId(): string {
    const ids = new Set(project.value?.devices.map((d) => d.id) ?? [])
    let n = 1
    while (ids.has(`dev-${n}`)) n++
    return `dev-${n}`
  }

  /** Writes the project file; throws the failure's text. Answers false when cancelled. */
  async function saveProject(): Promise<boolean> {
    if (!project.value) throw 'no project'
    const path = await saveFileDialog({ filters: PROJECT_FILTER, defaultPath: `${project.value.name || 'brask-one-project'}.json` })
    if (!path) return false
    await invoke('write_text_file', { path, content: JSON.stringify(project.value, null, 2) + '\n' })
    return true
  }

  /** Reads a project file into the core; answers its name, or null when cancelled. Throws on failure. */
  async function openProject(): Promise<string | null> {
    const path = await openFileDialog({ filters: PROJECT_FILTER })
    if (!path) return null
    const text = await invoke<string>('read_text_file', { path })
    const file = JSON.parse(text) as Record<string, unknown>
    const { dlt: _dlt, opcua: _opcua, iec104: _iec, ...modbus } = file
    const stored = await invoke<string>('set_project', { json: JSON.stringify(modbus) })
    project.value = JSON.parse(stored) as ModbusProject
    writeKey(PROJECT_CACHE_KEY, stored)
    await refresh()
    return project.value.name
  }

  return {
    project, running, runningDeviceIds, error, showError,
    load, refresh, start, stop, startDevice, stopDevice, deviceOf, upsertDevice, removeDevice, newDeviceId,
    saveProject, openProject,
  }
})
