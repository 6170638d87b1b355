// What the project stores of the simulator protocols share: the project as the core last answered
// it (its whole numbers beyond 2^53 as their digits), kept in a local cache; the servers that run
// and their client counts; their live point rows; start and stop; and storing an edited project,
// after which the core runs nothing, so the servers that ran come back.
import { computed, ref, toRaw, type Ref } from 'vue'
import { errorText, invoke, isCommandNotFound, onReconnect } from '../bridge'
import { initBridge, on } from '../bridge/events'
import { faultReason, useDeviceFaults } from './deviceFaults'
import { changedElsewhere, mayStore, readProject, storeChecked, unlessDeletedElsewhere, type StoreBase } from './projectConflict'
import { readKey, removeKey, writeKey } from './storage'
import { locateRefusal } from './projectFile'
import { exactCopy, parseExact, stringifyExact } from './exactJson'
import { useTimedError } from './timedError'
import { devicesNamed, refusedProjectText, startFailedText, type Endpoint } from './startFailure'
import { translate, useI18nStore } from '../stores/i18n'

export interface DeviceProject {
  formatVersion: number
  devices: { id: string; name?: string }[]
}

interface Snapshot {
  devices: { deviceId: string; running: boolean; clients?: number }[]
}

/**
 * A plain copy of a value, reactive or not, its whole numbers beyond 2^53 kept exact. A store's
 * project is read past its proxy: through it every member read is tracked, which made copying a
 * device with a thousand simulations cost twenty times more; what a reactive object holds is plain
 * already.
 */
export function deepCopy<T>(value: T): T {
  return exactCopy(toRaw(value))
}

/** `fresh` with each row the same as `held`'s at its place taken from `held`; `held` itself when every row is. */
export function keptRows<T>(held: readonly T[], fresh: T[]): T[] {
  let changed = held.length !== fresh.length
  const out = fresh.map((row, i) => {
    if (i < held.length && sameJson(held[i], row)) return held[i]
    changed = true
    return row
  })
  return changed ? out : (held as T[])
}

/**
 * Whether two values read from JSON hold the same: the same members in the same order, the same
 * entries, equal numbers, texts and flags. Compares in place, without writing either as text: a
 * station of hundreds of thousands of points costs milliseconds, not the seconds of two texts.
 */
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false
    for (let i = 0; i < a.length; i++) if (!sameJson(a[i], b[i])) return false
    return true
  }
  if (Array.isArray(b)) return false
  const ka = Object.keys(a)
  const kb = Object.keys(b)
  if (ka.length !== kb.length) return false
  for (let i = 0; i < ka.length; i++) {
    const k = ka[i]
    if (k !== kb[i] || !sameJson((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k])) return false
  }
  return true
}

export function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

/** The record entries of a project member's `devices`, whatever else it holds. */
export function devicesOf(project: unknown): Record<string, unknown>[] {
  return isRecord(project) && Array.isArray(project.devices) ? project.devices.filter(isRecord) : []
}

/** A new list with the entry at `at` replaced; the list given stays as it was. */
export function replacedAt<T>(list: readonly T[], at: number, entry: T): T[] {
  return list.map((e, i) => (i === at ? entry : e))
}

export function without<T>(map: Record<string, T>, id: string): Record<string, T> {
  const { [id]: _gone, ...rest } = map
  return rest
}

/**
 * The core's project text when it is the cached one already, else null (also when the core cannot
 * answer). A page opened while the core holds that project (a reload, a second browser tab) takes it
 * as it stands: storing it again would stop every running device of the protocol.
 */
export async function heldAlready(getCommand: string, cached: string): Promise<string | null> {
  try {
    const current = await invoke<string>(getCommand)
    return current === cached ? current : null
  } catch {
    return null
  }
}

/**
 * The project text to start from: the cached one when the core takes it (a refused cache is
 * deleted), else the core's own. Without a cache, `shown` (the project the page shows, as the core
 * answered it) is offered the same way: a program started anew under the page holds its own
 * project, and the one the page showed would be dropped unseen (a project too large for the cache,
 * or edited from another browser). With `quiet` a core that lacks the commands answers null and
 * keeps the cache for a core that has them.
 */
export async function loadProjectText(protocol: string, cacheKey: string, quiet = false, shown: string | null = null): Promise<string | null> {
  const cached = readKey(cacheKey) ?? shown
  if (cached) {
    const current = await heldAlready(`get_${protocol}_project`, cached)
    if (current !== null) return current
    try {
      const answer = await invoke<string>(`set_${protocol}_project`, { json: cached })
      JSON.parse(answer)
      return answer
    } catch (e) {
      if (quiet && isCommandNotFound(e, `set_${protocol}_project`)) return null
      removeKey(cacheKey)
    }
  }
  try {
    return await invoke<string>(`get_${protocol}_project`)
  } catch (e) {
    if (quiet && isCommandNotFound(e, `get_${protocol}_project`)) return null
    throw e
  }
}

/**
 * Runs a start or stop command; a refusal goes to `failed` with its text; then the snapshot is read
 * again, so what runs is what the core says, taken or not.
 */
export async function runThenRefresh(
  command: string,
  args: Record<string, unknown>,
  failed: (error: string) => void,
  refresh: () => Promise<void>,
): Promise<void> {
  try {
    await invoke(command, args)
  } catch (e) {
    failed(errorText(e))
  }
  await refresh()
}

/** Starts the event bridge and registers a store's handlers once; after a failed start the next call tries again. */
export function listenOnce(register: () => void): () => Promise<void> {
  let listening: Promise<void> | null = null
  return () => {
    if (!listening) {
      listening = initBridge().then(register)
      listening.catch(() => (listening = null))
    }
    return listening
  }
}

/** Runs `task` now, or once more after the run under way when called meanwhile: calls never overlap. */
export function oneAtATime(task: () => Promise<void>): () => Promise<void> {
  let running: Promise<void> | null = null
  let again = false
  const loop = async () => {
    try {
      do {
        again = false
        await task()
      } while (again)
    } finally {
      running = null
    }
  }
  return () => {
    if (running) {
      again = true
      return running
    }
    running = loop()
    return running
  }
}

/**
 * What waits for the program's answer to a press, by key (a device's start or stop, an editor's
 * entry, a dialog's write). A second press for the same key meanwhile (a slow or paused program)
 * would send it again: it does nothing, and the control shows the key busy.
 */
export function usePending<K>() {
  const pending = ref([]) as Ref<K[]>
  async function whilePending(key: K, run: () => Promise<void>): Promise<void> {
    if (pending.value.includes(key)) return
    pending.value = [...pending.value, key]
    try {
      await run()
    } finally {
      pending.value = pending.value.filter((k) => k !== key)
    }
  }
  return { pending, whilePending }
}

/**
 * Runs each task once the one called before it has ended, in the order called. Stores of a
 * project go this way: each builds its project from the one the store before it left, so a change
 * made while another is being stored is not sent without it.
 */
export function inTurn(): <T>(task: () => Promise<T>) => Promise<T> {
  let last: Promise<unknown> = Promise.resolve()
  return <T>(task: () => Promise<T>) => {
    const next = last.then(task, task)
    last = next.catch(() => {})
    return next
  }
}

// What the running state waits for once the event stream is back: the shell handing a program
// started meanwhile the projects the page keeps. Read before that, the new program's state named
// none of their devices, and the shown device's points were read from a program that answered
// "unknown device".
let handedOver: Promise<unknown> = Promise.resolve()

/** The shell's hand-over of the projects after the event stream came back (its own reconnect handler). */
export function handingOver(task: Promise<unknown>): void {
  handedOver = task.catch(() => undefined)
}

/**
 * Follows which devices run, whoever starts or stops them (this page, a script, another page):
 * every state event of the protocol, and the event stream coming back after a drop (its state
 * events may be lost), read the snapshot anew; `note` takes each event first (a device's fault).
 * Register it where the store's handlers are added.
 */
export function followRunningState(stateEvent: string, refresh: () => Promise<void>, note?: (payload: unknown) => void): void {
  const again = oneAtATime(refresh)
  on(stateEvent, (payload) => {
    note?.(payload)
    void again()
  })
  // A step later: every reconnect handler has run, the shell's hand-over among them.
  onReconnect(() => void Promise.resolve().then(() => handedOver).then(again))
}

export interface DeviceProjectOptions<R = unknown, E extends { deviceId: string } = { deviceId: string }, D = unknown> {
  /** The commands' word: `set_{protocol}_project`, `{protocol}_snapshot`, `{protocol}_start_device`, ... */
  protocol: string
  /** The protocol's name as the user knows it, for the question on a project changed elsewhere. */
  label: string
  cacheKey: string
  /** The command answering one server's live point rows for {deviceId}. */
  pointsCommand: string
  /** The device member holding the point definitions ("points" unless said). */
  pointsKey?: string
  /** The text key of "Start failed: {e}". */
  startFailedKey: string
  /** A core without these commands leaves the workspace empty instead of showing an error. */
  quietWithoutCommands?: boolean
  /** After a stored project every point table is read anew (the readings of a changed device may not fit it). */
  freshPointsOnStore?: boolean
  /** Live values by point: those that arrive while a point list is being read are applied to it again. */
  live?: LiveValues<R, E>
  /** Where a device listens, so that a refused start of every device is shown beside the one it names. */
  endpointOf?: (device: D) => Endpoint | null
}

export interface LiveValues<R, E extends { deviceId: string }> {
  pointOf: (e: E) => unknown
  /** Applies a value to the device's rows (undefined while none are loaded). */
  apply: (rows: R[] | undefined, e: E) => void
}

/**
 * Live values that arrive while a device's point list is being read (a load, or the list a command
 * answers): the list may have been read before them, so each is applied again, the latest per
 * point, to the list that arrives. `note` takes every live value as it arrives.
 */
export function liveDuringListRead<E extends { deviceId: string }>(pointOf: (e: E) => unknown, apply: (e: E) => void) {
  const arrived = new Map<string, Set<Map<unknown, E>>>()
  // Devices restarted by this page whose new run has not yet announced itself: values that arrive
  // meanwhile may come from the run that ended (the stream brings them late), and are not replayed.
  const restarting = new Set<string>()

  function note(e: E): void {
    if (restarting.has(e.deviceId)) return
    for (const seen of arrived.get(e.deviceId) ?? []) seen.set(pointOf(e), e)
  }

  /** The device is about to be stopped and started again by this page. */
  function restartBegins(id: string): void {
    restarting.add(id)
  }

  /**
   * The device's new run announced itself (its state event), or the restart is over. Values already
   * noted came from before the announcement, so from the run that ended: they are forgotten.
   */
  function restartEnds(id: string, announced: boolean): void {
    if (!restarting.delete(id) || !announced) return
    for (const seen of arrived.get(id) ?? []) seen.clear()
  }

  async function whileListRead<T>(id: string, read: () => Promise<T>): Promise<T> {
    const seen = new Map<unknown, E>()
    const reads = arrived.get(id) ?? new Set()
    arrived.set(id, reads.add(seen))
    let result: T
    try {
      result = await read()
    } finally {
      reads.delete(seen)
      if (reads.size === 0) arrived.delete(id)
    }
    for (const e of seen.values()) apply(e)
    return result
  }

  return { note, whileListRead, restartBegins, restartEnds }
}

/** The shared state and operations; each protocol's store adds its events and its own members. */
export function useDeviceProject<P extends DeviceProject, R, E extends { deviceId: string } = { deviceId: string }>(
  opts: DeviceProjectOptions<R, E, P['devices'][number]>,
) {
  type D = P['devices'][number]
  const { protocol, cacheKey } = opts
  const project = ref<P | null>(null) as Ref<P | null>
  const runningDeviceIds = ref<string[]>([])
  const points = ref<Record<string, R[]>>({}) as Ref<Record<string, R[]>>
  // Clients connected per device: the snapshot counts those connected before the page opened, the
  // protocol's events the later changes.
  const clients = ref<Record<string, number>>({})
  // Numbers the count events, each device keeping the number of its last: a snapshot taken before
  // a device's last event leaves that device's count as the event gave it.
  let clientEvents = 0
  const lastClientEvent = new Map<string, number>()
  const running = computed(() => runningDeviceIds.value.length > 0)
  const { error, showError, clearError } = useTimedError()
  const { faults, note: noteState, startRefused, running: runningNow, clear: clearFaults } = useDeviceFaults((id, fault) =>
    showError(translate(useI18nStore().locale, 'dev.faulted', { name: deviceOf(id)?.name ?? id, e: faultReason(useI18nStore().locale, fault) })),
  )

  function startFailed(e: string): string {
    return startFailedText(useI18nStore().locale, opts.startFailedKey, e)
  }

  async function refresh(): Promise<void> {
    const asked = clientEvents
    try {
      const snap = await invoke<Snapshot>(`${protocol}_snapshot`)
      runningDeviceIds.value = snap.devices.filter((d) => d.running).map((d) => d.deviceId)
      runningNow(runningDeviceIds.value)
      const counts: Record<string, number> = {}
      for (const d of snap.devices) {
        const id = d.deviceId
        if ((lastClientEvent.get(id) ?? 0) > asked && id in clients.value) counts[id] = clients.value[id]
        else if (typeof d.clients === 'number') counts[id] = d.clients
      }
      clients.value = counts
    } catch (e) {
      showError(errorText(e))
    }
  }

  // The core's text of the project shown: the one this page last took from the core or gave it.
  let shownText: string | null = null

  async function load(): Promise<void> {
    // A load is the page's start or a program started anew, which has tried to start nothing yet:
    // a refused start or a fault of the run before says nothing about this one.
    clearFaults()
    try {
      const text = await loadProjectText(protocol, cacheKey, opts.quietWithoutCommands, shownText)
      if (text === null) return
      project.value = parseExact<P>(text)
      shownText = text
      await refresh()
    } catch (e) {
      showError(errorText(e))
    }
  }

  // Live values are set on the plain rows, and the page hears of them once per batch of events
  // through `liveSeq`: a server of thousands of simulated points sends thousands of values a tick,
  // and a reactive write per value cost more than the values' parse. Whoever shows a live value
  // reads `liveSeq` before it.
  const liveSeq = ref(0)
  let liveTold = true
  function applyLive(e: E): void {
    opts.live?.apply(toRaw(points.value)[e.deviceId], e)
    if (!liveTold) return
    liveTold = false
    // The events of a batch are delivered in one run: the step after it tells them all at once.
    queueMicrotask(() => {
      liveTold = true
      liveSeq.value++
    })
  }
  const live = opts.live
  const replay = live ? liveDuringListRead<E>(live.pointOf, applyLive) : null

  /** A live value from the core's event: shown now, and kept for a point list being read meanwhile. */
  function takeLive(e: E): void {
    replay?.note(e)
    applyLive(e)
  }

  /** Runs a read of the device's point list; the live values that arrive meanwhile are applied to it again. */
  const whileListRead = <T>(id: string, read: () => Promise<T>): Promise<T> =>
    replay ? replay.whileListRead(id, read) : read()

  /** The device reported running: a restart this page made has its new run. */
  function runAnnounced(id: string): void {
    replay?.restartEnds(id, true)
  }

  // Per device, the number of the last list read begun and of the latest begun that has landed: a
  // list read before another one that has already landed is older than it, and is dropped.
  const listReads = new Map<string, { begun: number; landed: number }>()

  /**
   * Takes a point list the core answered, unless a list read after it has landed already. A row the
   * same as the one held before it at its place is kept, and a list the same as the one held is not
   * taken at all: a meter's list is read anew at every tick, and what a view draws of rows that did
   * not change is then not drawn again.
   */
  async function readList(id: string, read: () => Promise<R[]>): Promise<void> {
    const reads = listReads.get(id) ?? { begun: 0, landed: 0 }
    listReads.set(id, reads)
    const own = ++reads.begun
    const rows = await read()
    if (own < reads.landed) return
    reads.landed = own
    const held = toRaw(points.value)[id]
    const kept = held ? keptRows(held, rows) : rows
    if (kept !== held) points.value = { ...points.value, [id]: kept }
  }

  async function loadPoints(id: string): Promise<void> {
    try {
      await whileListRead(id, () => readList(id, () => invoke<R[]>(opts.pointsCommand, { deviceId: id })))
    } catch (e) {
      unlessGone(id, showError)(errorText(e))
    }
  }

  // Per device, the re-read under way and whether another change was told while it ran.
  const rereads = new Map<string, { again: boolean }>()

  /**
   * A client changed the device's points in a way no value event tells (a master's write): its
   * list shown, if any, is read again. Changes told while a read runs are taken by one more read
   * after it, so a master writing fast costs at most two reads in flight, not one per write.
   */
  function pointsChangedOutside(id: string): void {
    if (!(id in points.value)) return
    const under = rereads.get(id)
    if (under) {
      under.again = true
      return
    }
    const state = { again: false }
    rereads.set(id, state)
    void (async () => {
      try {
        do {
          state.again = false
          await loadPoints(id)
        } while (state.again && id in points.value)
      } finally {
        rereads.delete(id)
      }
    })()
  }

  /** A command answering the server's whole point table; answers whether the core took it. */
  async function pointCommand(command: string, args: Record<string, unknown> & { deviceId: string }): Promise<boolean> {
    try {
      await readList(args.deviceId, () => invoke<R[]>(command, args))
      return true
    } catch (e) {
      unlessGone(args.deviceId, showError)(errorText(e))
      return false
    }
  }

  /** A refused start: shown now, and kept beside the devices it names until they are started or stopped again. */
  function refused(ids: readonly string[], e: string): void {
    startRefused(ids, e)
    showError(startFailed(e))
  }

  /** The devices a refused start of all of them names. */
  function namedBy(e: string): string[] {
    const endpointOf = opts.endpointOf
    return endpointOf ? devicesNamed(e, (project.value?.devices ?? []) as D[], endpointOf) : []
  }

  function setClients(id: string, n: number): void {
    lastClientEvent.set(id, ++clientEvents)
    clients.value = { ...clients.value, [id]: n }
  }

  // A start or stop asked here ends a fault shown: what follows is the new run's.
  const { pending: switchingIds, whilePending: switching } = usePending<string>()
  function startDevice(id: string): Promise<void> {
    return switching(id, async () => {
      clearFaults([id])
      await runThenRefresh(`${protocol}_start_device`, { deviceId: id }, unlessGone(id, (e) => refused([id], e)), refresh)
      if (deviceOf(id)) await loadPoints(id)
    })
  }
  function stopDevice(id: string): Promise<void> {
    return switching(id, () => {
      clearFaults([id])
      return runThenRefresh(`${protocol}_stop_device`, { deviceId: id }, unlessGone(id, showError), refresh)
    })
  }
  const held = { nameOf: (id: string) => deviceOf(id)?.name, catchUp: () => catchUp(), showError }
  const unlessGone = (id: string, otherwise: (e: string) => void) => unlessDeletedElsewhere(id, otherwise, held)

  function startAll(): Promise<void> {
    clearFaults()
    return runThenRefresh(`${protocol}_start`, {}, (e) => refused(namedBy(e), e), refresh)
  }
  function stopAll(): Promise<void> {
    clearFaults()
    return runThenRefresh(`${protocol}_stop`, {}, showError, refresh)
  }

  function deviceOf(id: string): D | undefined {
    return project.value?.devices.find((d) => d.id === id) as D | undefined
  }

  /** Takes the core's answer to a stored project as the project and the cache. */
  function adopt(answer: string): void {
    project.value = parseExact<P>(answer)
    shownText = answer
    writeKey(cacheKey, answer)
    // A project stored stops every device of the protocol: a fault shown was the old run's.
    clearFaults()
  }

  /**
   * Whether the page may send its project: the core still holds the one this page saw, or the user
   * chose to store over another page's. When the user takes that page's project instead, it is
   * shown as the core holds it, and the point lists read for the old one are read anew.
   */
  const read = () => readProject(`get_${protocol}_project`)
  async function takeCore(text: string): Promise<void> {
    adopt(text)
    clearError()
    points.value = {}
    await refresh()
  }
  const allowed = (reading: Promise<string>) => mayStore(reading, shownText, opts.label, takeCore, showError)

  /**
   * Sends the whole project. Storing stops every server of the protocol in the core, so the
   * servers that ran before and still exist are started again, each from its new definition.
   */
  async function store(next: P, reading = read()): Promise<boolean> {
    if (!project.value) return false
    const json = stringifyExact(toRaw(next))
    return storeChecked(reading, read, allowed, (base) => send(json, base, next))
  }

  /** Sends the project's text (of `sent`) with its base; a refusal as changed elsewhere puts back what it changed and answers 'changed', unshown. */
  async function send(json: string, base: StoreBase, sent: P): Promise<boolean | 'changed'> {
    // The held project is replaced, never changed in place: the object itself is what to put back.
    const kept = project.value
    const keptRunning = [...runningDeviceIds.value]
    for (const id of keptRunning) replay?.restartBegins(id)
    try {
      try {
        adopt(await invoke<string>(`set_${protocol}_project`, { json, ...base }))
        // The project the user changed is taken: an error about an earlier attempt is out of date.
        clearError()
      } catch (e) {
        project.value = kept
        runningDeviceIds.value = keptRunning
        if (changedElsewhere(e)) return 'changed'
        // The core's position is in the one-line text sent, which the user never sees: the member instead.
        showError(refusedProjectText(useI18nStore().locale, locateRefusal(errorText(e), json, sent)))
        return false
      }
      for (const id of keptRunning) if (deviceOf(id)) await startDevice(id)
    } finally {
      for (const id of keptRunning) replay?.restartEnds(id, false)
    }
    if (opts.freshPointsOnStore) points.value = {}
    await refresh()
    return true
  }

  const turn = inTurn()
  const storeProject = (next: P) => turn(() => store(next))

  /**
   * Shows the project the core holds when another page stored another since this one last saw it,
   * after the stores asked before; a failed read throws. A project file is written from what the
   * page holds, and the page's own changes are all stored, so this is what the file must hold.
   */
  function catchUp(): Promise<void> {
    return turn(async () => {
      if (!project.value) return
      const text = await invoke<string>(`get_${protocol}_project`)
      if (text !== shownText) await takeCore(text)
    })
  }

  /**
   * Stores the project `change` makes of the one the store before it left (the held project, plain),
   * or nothing when it answers false. `change` builds a new project that shares what it keeps and
   * changes nothing it was given: the held project stays as the core answered it, and a project of
   * tens of MiB is not copied whole for a change to one device.
   */
  function storeChange(change: (held: P) => P | false): Promise<boolean> {
    return turn(async () => {
      if (!project.value) return false
      // Read while the page writes its own.
      const reading = read()
      const next = change(toRaw(project.value))
      return next === false ? false : store(next, reading)
    })
  }

  function upsertDevice(device: D): Promise<boolean> {
    const own = deepCopy(device)
    return storeChange((held) => {
      const at = held.devices.findIndex((d) => d.id === own.id)
      return { ...held, devices: at >= 0 ? replacedAt(held.devices, at, own) : [...held.devices, own] }
    })
  }

  /**
   * Stores the device with its point definitions replaced, then reads its point table anew. A list
   * is taken as it is now; its entries are the caller's definitions, which callers replace rather
   * than change (a station's hundreds of thousands of points are not copied one by one). A change
   * (one point added, edited or removed) is made to the points as stored when its turn comes: made
   * to those shown when pressed, a second change pressed before the program answered the first
   * would bring back what the first removed. A change that answers false (the points as stored no
   * longer allow it) stores nothing, and the save answers false.
   */
  async function savePoints<T>(id: string, list: T[] | ((held: T[]) => T[] | false)): Promise<boolean> {
    const own = typeof list === 'function' ? null : toRaw(list).map((entry) => toRaw(entry))
    const key = opts.pointsKey ?? 'points'
    const ok = await storeChange((held) => {
      const at = held.devices.findIndex((d) => d.id === id)
      if (at < 0) return false
      const points = own ?? (list as (held: T[]) => T[] | false)(((held.devices[at] as Record<string, unknown>)[key] as T[] | undefined) ?? [])
      if (points === false) return false
      return { ...held, devices: replacedAt(held.devices, at, { ...held.devices[at], [key]: points }) }
    })
    // A device that runs again was restarted by the store, which read its list then.
    if (ok && (opts.freshPointsOnStore || !runningDeviceIds.value.includes(id))) await loadPoints(id)
    return ok
  }

  /**
   * Drops the server, and its rows once the core has let it go (a refused or unasked-for removal
   * leaves the server shown with its rows); answers the store, which callers may leave unawaited.
   */
  async function removeDevice(id: string): Promise<boolean> {
    if (!project.value) return false
    const removed = await storeChange((held) => ({ ...held, devices: held.devices.filter((d) => d.id !== id) }))
    if (removed) {
      points.value = without(points.value, id)
      clients.value = without(clients.value, id)
    }
    return removed
  }

  /** The project file's member for this protocol: null or absent answers false; a wrong shape throws `invalid`. */
  function checkSaveFileMember(value: unknown, invalid: string): value is Record<string, unknown> {
    if (value === null || value === undefined) return false
    if (!isRecord(value) || typeof value.formatVersion !== 'number' || !Array.isArray(value.devices)) throw new Error(invalid)
    return true
  }

  /** Stores an opened file's member; servers that ran before are not started again. */
  async function applyMember(value: Record<string, unknown>): Promise<void> {
    // As read from the file: a whole number beyond 2^53 reaches the program as its digits.
    const json = stringifyExact(value)
    let answer: string
    try {
      answer = await invoke<string>(`set_${protocol}_project`, { json })
    } catch (e) {
      throw locateRefusal(errorText(e), json, value)
    }
    adopt(answer)
    points.value = {}
    await refresh()
  }

  return {
    project, runningDeviceIds, switchingIds, points, liveSeq, clients, running, error, showError, faults, noteState,
    load, refresh, loadPoints, pointsChangedOutside, pointCommand, whileListRead, takeLive, runAnnounced, setClients, startDevice, stopDevice, startAll, stopAll, unlessGone,
    deviceOf, storeProject, catchUp, upsertDevice, savePoints, removeDevice, checkSaveFileMember, applyMember,
  }
}
