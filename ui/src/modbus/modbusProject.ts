import { defineStore } from 'pinia'
import { ref, shallowRef, toRaw } from 'vue'
import { errorText, invoke } from '../bridge'
import { followRunningState, heldAlready, inTurn, listenOnce, replacedAt, runThenRefresh, usePending } from '../lib/deviceProject'
import type { ModbusDevice, ModbusProject, ModbusSnapshot } from '../lib/modbus'
import { changedElsewhere, mayStore, readProject, storeChecked, unlessDeletedElsewhere, type StoreBase } from '../lib/projectConflict'
import { readKey, removeKey, writeKey } from '../lib/storage'
import { faultReason, useDeviceFaults } from '../lib/deviceFaults'
import { devicesNamed, refusedProjectText, startFailedText } from '../lib/startFailure'
import { serialPath } from '../lib/format'
import { useTimedError } from '../lib/timedError'
import { translate, useI18nStore } from '../stores/i18n'
import { parseExact, stringifyExact } from '../lib/exactJson'
import { projectForFile, windowsFromFile } from './projectFile'
import { useWindowsStore, type WatchWindow } from './windows'

export const PROJECT_CACHE_KEY = 'brask-one-project-cache'
/** Where a cached project the core refused at start-up is kept, so it is not lost silently. */
export const PROJECT_CACHE_REJECTED_KEY = 'brask-one-project-cache-rejected'

/** The Modbus project as the core last answered it, and which of its devices run; its project is the project file's top level. */
export const useModbusProjectStore = defineStore('project', () => {
  // Replaced whole, never changed in place: a project of tens of thousands of simulations is not
  // made reactive member by member, and the project a store began from is the one to keep.
  const project = shallowRef<ModbusProject | null>(null)
  const running = ref(false)
  const runningDeviceIds = ref<string[]>([])
  const { error, showError, clearError } = useTimedError()
  const { faults, note: noteState, startRefused, running: runningNow, clear: clearFaults } = useDeviceFaults((id, fault) =>
    showError(text('dev.faulted', { name: deviceOf(id)?.name ?? id, e: faultReason(useI18nStore().locale, fault) })),
  )

  function text(key: string, params?: Record<string, string>): string {
    return translate(useI18nStore().locale, key, params)
  }

  function startFailed(e: string): string {
    return startFailedText(useI18nStore().locale, 'proj.startFailed', e)
  }

  async function refresh(): Promise<void> {
    try {
      const snap = await invoke<ModbusSnapshot>('snapshot')
      running.value = snap.active_devices > 0
      runningDeviceIds.value = snap.devices.filter((d) => d.running).map((d) => d.device_id)
      runningNow(runningDeviceIds.value)
    } catch (e) {
      showError(errorText(e))
    }
  }

  /**
   * Gives devices that have project windows, and none in the windows store, those windows. They are
   * stored in one go: each store writes every window, and a store per device took seconds with a few
   * hundred devices.
   */
  function seedWindows(p: ModbusProject): void {
    const windows = useWindowsStore()
    const seeded: WatchWindow[] = []
    for (const d of p.devices) {
      const own = Array.isArray(d.windows) ? d.windows : []
      if (windows.windowsOf(d.id).length > 0 || own.length === 0) continue
      seeded.push(...windows.hydrate(d.id, own, seeded))
    }
    if (seeded.length) windows.replaceAll([...Object.values(windows.windowsByDevice).flat(), ...seeded])
  }

  // The core's text of the project shown: the one this page last took from the core or gave it.
  let shownText: string | null = null

  async function load(): Promise<void> {
    // As every protocol's load: the faults of a run before the program was started anew go.
    clearFaults()
    try {
      let answer: string | null = null
      // Without a cache, the project shown is offered: see loadProjectText.
      const cached = readKey(PROJECT_CACHE_KEY) ?? shownText
      if (cached) answer = await heldAlready('get_project', cached)
      if (cached && answer === null) {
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
      project.value = parseExact<ModbusProject>(answer)
      shownText = answer
      seedWindows(project.value)
      await refresh()
    } catch (e) {
      showError(errorText(e))
    }
  }

  /** Follows which devices run, whoever starts or stops them; resolves once the event stream is open. */
  const initStateListener = listenOnce(() => followRunningState('brask:state', refresh, noteState))

  /** A refused start: shown now, and kept beside the devices it names until they are started or stopped again. */
  function refused(ids: readonly string[], e: string): void {
    startRefused(ids, e)
    showError(startFailed(e))
  }

  /** The devices a refused start of all of them names, by their port or serial path. */
  const namedBy = (e: string) =>
    devicesNamed(e, project.value?.devices ?? [], (d) => (d.connection.type === 'serial' ? { path: serialPath(d.connection.uri ?? '') } : { port: d.connection.port }))

  // A start or stop asked here ends a fault shown: what follows is the new run's.
  function start(): Promise<void> {
    clearFaults()
    return runThenRefresh('start', {}, (e) => refused(namedBy(e), e), refresh)
  }

  // Devices asked to stop whose stop the running list does not show yet: their data events, sent
  // before the stop, must not start reads that the stopped device would refuse.
  const stopping = ref<string[]>([])
  async function whileStopping(ids: string[], command: string, args: Record<string, unknown>, refusedStop: (e: string) => void = showError): Promise<void> {
    stopping.value = [...stopping.value, ...ids]
    try {
      await runThenRefresh(command, args, refusedStop, refresh)
    } finally {
      const left = [...stopping.value]
      for (const id of ids) {
        const at = left.indexOf(id)
        if (at >= 0) left.splice(at, 1)
      }
      stopping.value = left
    }
  }
  function stop(): Promise<void> {
    clearFaults()
    return whileStopping([...runningDeviceIds.value], 'stop', {})
  }
  const { pending: switchingIds, whilePending: switching } = usePending<string>()
  function startDevice(id: string): Promise<void> {
    return switching(id, () => {
      clearFaults([id])
      return runThenRefresh('start_device', { deviceId: id }, unlessGone(id, (e) => refused([id], e)), refresh)
    })
  }
  function stopDevice(id: string): Promise<void> {
    return switching(id, () => {
      clearFaults([id])
      return whileStopping([id], 'stop_device', { deviceId: id }, unlessGone(id, showError))
    })
  }
  const held = { nameOf: (id: string) => deviceOf(id)?.name, catchUp: () => catchUp(), showError }
  const unlessGone = (id: string, otherwise: (e: string) => void) => unlessDeletedElsewhere(id, otherwise, held)

  function deviceOf(id: string): ModbusDevice | undefined {
    return project.value?.devices.find((d) => d.id === id)
  }

  /** The project with every device's windows as the windows store holds them; `p` is left as it was. */
  function withWindows(p: ModbusProject): ModbusProject {
    const windows = useWindowsStore()
    return { ...p, devices: p.devices.map((d) => ({ ...d, windows: windows.projectWindowsOf(d.id) })) }
  }

  /**
   * Whether the page may send its project: the core still holds the one this page saw, or the user
   * chose to store over another page's. When the user takes that page's project instead, it is
   * shown as the core holds it (this page's watch windows kept).
   */
  async function takeCore(text: string): Promise<void> {
    project.value = parseExact<ModbusProject>(text)
    shownText = text
    writeKey(PROJECT_CACHE_KEY, text)
    clearError()
    clearFaults()
    seedWindows(project.value)
    await refresh()
  }
  const allowed = (reading: Promise<string>) => mayStore(reading, shownText, 'Modbus', takeCore, showError)

  /**
   * Sends the project `change` makes of the one held, whole; the devices that ran before and still
   * exist are started again. `change` builds a new project that shares what it keeps and changes
   * nothing it was given, so the project held stays as the core holds it until the core takes the
   * new one: a refusal leaves nothing to put back, the views are drawn once, and a project of tens
   * of MiB is not copied whole for a change to one device.
   * Stores go in turn: a change made while another is stored is applied to what that one left.
   */
  const turn = inTurn()
  const storeChange = (change: (held: ModbusProject) => ModbusProject) => turn(() => store(change))

  /** Shows the project the core holds when another page stored another meanwhile (see the device stores' `catchUp`). */
  function catchUp(): Promise<void> {
    return turn(async () => {
      if (!project.value) return
      const text = await invoke<string>('get_project')
      if (text !== shownText) await takeCore(text)
    })
  }
  async function store(change: (held: ModbusProject) => ModbusProject): Promise<boolean> {
    if (!project.value) return false
    // Read while the page writes its own.
    const reading = readProject('get_project')
    let json: string
    try {
      json = stringifyExact(withWindows(change(project.value)))
    } catch (e) {
      showError(errorText(e))
      return false
    }
    return storeChecked(reading, () => readProject('get_project'), allowed, (base) => send(json, base))
  }

  /** Sends the project's text with its base; a refusal as changed elsewhere puts back what it changed and answers 'changed', unshown. */
  async function send(json: string, base: StoreBase): Promise<boolean | 'changed'> {
    const keptRunning = [...runningDeviceIds.value]
    try {
      const answer = await invoke<string>('set_project', { json, ...base })
      project.value = parseExact<ModbusProject>(answer)
      shownText = answer
      running.value = false
      runningDeviceIds.value = []
      // Storing stops every device: a fault shown was the old run's.
      clearFaults()
      writeKey(PROJECT_CACHE_KEY, answer)
      // The project the user changed is taken: an error about an earlier attempt is out of date.
      clearError()
    } catch (e) {
      runningDeviceIds.value = keptRunning
      running.value = keptRunning.length > 0
      if (changedElsewhere(e)) return 'changed'
      showError(refusedProjectText(useI18nStore().locale, errorText(e)))
      return false
    }
    for (const id of keptRunning) {
      if (!deviceOf(id)) continue
      try {
        await invoke('start_device', { deviceId: id })
      } catch (e) {
        refused([id], errorText(e))
      }
    }
    await refresh()
    return true
  }

  /** Stores the project with `device` in place of the one of its id, or added at the end; the caller leaves `device` as it is. */
  async function upsertDevice(device: ModbusDevice): Promise<boolean | undefined> {
    if (!project.value) return undefined
    // Past a caller's proxy: the device is written whole, and read through it every entry is tracked.
    const own = toRaw(device)
    return storeChange((held) => {
      const at = held.devices.findIndex((d) => d.id === own.id)
      return { ...held, devices: at >= 0 ? replacedAt(held.devices, at, own) : [...held.devices, own] }
    })
  }

  async function removeDevice(id: string): Promise<void> {
    if (!project.value) return
    // The windows go only once the core has let the device go, so a refusal loses nothing.
    if (await storeChange((held) => ({ ...held, devices: held.devices.filter((d) => d.id !== id) }))) useWindowsStore().clearDevice(id)
  }

  async function syncDeviceWindows(id: string): Promise<void> {
    if (deviceOf(id)?.registers === 'custom') await storeChange((held) => held)
  }

  function newDeviceId(): string {
    const ids = new Set(project.value?.devices.map((d) => d.id) ?? [])
    let n = 1
    while (ids.has(`dev-${n}`)) n++
    return `dev-${n}`
  }

  /** The project as the combined project file holds it, each device with its current watch windows (also written into the project held). */
  function forSaveFile(): Record<string, unknown> {
    if (!project.value) return {}
    project.value = withWindows(project.value)
    const windows = useWindowsStore()
    return projectForFile(toRaw(project.value), (id) => windows.projectWindowsOf(id))
  }

  /**
   * Sends an opened file's Modbus part, checked by the caller, to the core; once taken, the
   * file's watch windows replace all others. A refusal changes nothing and reaches the caller.
   */
  async function applyFromSaveFile(value: Record<string, unknown>): Promise<void> {
    const windows = useWindowsStore()
    const fileWindows = windowsFromFile(value, Object.values(windows.windowsByDevice).flat().map((w) => w.id))
    const answer = await invoke<string>('set_project', { json: stringifyExact(value) })
    project.value = parseExact<ModbusProject>(answer)
    shownText = answer
    clearFaults()
    windows.replaceAll(fileWindows)
    writeKey(PROJECT_CACHE_KEY, answer)
  }

  return {
    project, running, runningDeviceIds, switchingIds, faults, stopping, error, showError,
    load, refresh, initStateListener, start, stop, startDevice, stopDevice, deviceOf, upsertDevice, removeDevice, syncDeviceWindows, newDeviceId,
    forSaveFile, applyFromSaveFile, catchUp, unlessGone,
  }
})
