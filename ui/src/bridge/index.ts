import { reactive } from 'vue'
import { readKey, writeKey } from '../lib/storage'
import { detectTransport, errorText, isCommandNotFound, isNotRunning, isUnauthorized, isUnreachable, type EventHandler, type Transport } from './transport'

export { errorText, isCommandNotFound, isNotRunning, isUnauthorized, isUnreachable }
export type { EventHandler, Transport }

let transport: Transport | null = null
let eventsReady: Promise<void> | null = null
const listeners = new Map<string, Set<EventHandler>>()
const everyEvent = new Set<(event: string, payload: unknown) => void>()
const reopenHandlers = new Set<(downForMs: number) => void>()
const answeringHandlers = new Set<() => void>()
// A call went unanswered since the program last answered.
let unanswered = false
// A message that the program does not answer was shown since it last answered.
let unansweredTold = false

function answeringAgain(): void {
  unanswered = unansweredTold = false
  for (const handler of [...answeringHandlers]) handler()
}

/**
 * Whether a message is to be shown: one saying the program does not answer is shown once until it
 * answers again. The line under the header says so meanwhile, and each press's own message for
 * its 8 s would only pile up beside it.
 */
export function toBeTold(text: string): boolean {
  if (!isUnreachable(text)) return true
  if (unansweredTold) return false
  unansweredTold = true
  return true
}

/**
 * Whether the program can be reached: in browser mode the page outlives a program that stops or
 * restarts under it. `since` is when the event stream dropped. `stalled` says the stream is still
 * open but the program has not answered a question for a while (it was paused, or is swamped);
 * `stalledSince` is when it was last heard from then. `refused` says the program at the page's address
 * refuses the page's token: it was started anew with a token of its own, so no reconnection will
 * get through, and only the address it printed at start will.
 */
export const connection = reactive({ down: false, since: 0, stalled: false, stalledSince: 0, refused: false })

function tokenRefused(text: string): void {
  if (isUnauthorized(text) && !connection.refused) connection.refused = true
}

function tokenAccepted(): void {
  if (connection.refused) connection.refused = false
}

/**
 * The program sends its health at least every 10 s, and traffic whenever something runs: a page that
 * has heard nothing for SILENT_MS asks it for its version, and one that gets no answer within
 * PROBE_MS says so. A paused program keeps its socket open, so no drop would ever tell. Nor does a
 * link that refuses the page's requests while the event stream stays open (a browser gone offline
 * holds the stream): a request that found no program counts as one unanswered.
 */
export const SILENT_MS = 4000
export const PROBE_MS = 4000
/**
 * While the stream is down, the page asks this often whether the program there takes its token: the
 * stream's own retries cannot tell a refused token from a program not yet there.
 */
export const TOKEN_CHECK_MS = 2000
const WATCH_STEP_MS = 1000
let tokenCheckedAt = 0
let watching: ReturnType<typeof setInterval> | null = null
let probeSentAt: number | null = null
let heardAt = 0
let lastStepAt = 0
// Set by every event and answer; the watch reads the clock once a step, not once an event.
let heardSinceStep = false
let stalled = false

function heard(): void {
  heardSinceStep = true
  if (stalled) {
    stalled = false
    connection.stalled = false
  }
}

function pageHidden(): boolean {
  return typeof document !== 'undefined' && document.hidden
}

function watchProgram(): void {
  const now = Date.now()
  // A step long after the last one: the page itself was busy, and an answer that came meanwhile
  // waits behind this step. It is judged at the next.
  const late = now - lastStepAt > 2 * WATCH_STEP_MS
  lastStepAt = now
  if (connection.down && !connection.refused && !asking && now - tokenCheckedAt >= TOKEN_CHECK_MS) {
    tokenCheckedAt = now
    ask()
  }
  // A hidden page takes its events late by design (its timers are throttled), and a dropped
  // stream says so itself: neither is the program's silence.
  if (heardSinceStep || connection.down || pageHidden()) {
    heardSinceStep = false
    heardAt = now
    probeSentAt = null
    return
  }
  if (late) return
  if (probeSentAt !== null) {
    if (now - probeSentAt >= PROBE_MS && !stalled) {
      stalled = true
      Object.assign(connection, { stalled: true, stalledSince: heardAt })
    }
    // Once that is said, a question that found no program is asked again each step, so that the
    // line goes as soon as the program can be reached (a paused one answers the question it holds).
    if (stalled && !asking) ask()
    return
  }
  if (now - heardAt < SILENT_MS) return
  probeSentAt = now
  ask()
}

// The watch's question is out.
let asking = false

function ask(): void {
  asking = true
  current()
    .invoke('plugin:app|version', {})
    .then(
      () => {
        heard()
        tokenAccepted()
      },
      (reason) => {
        // A refusal is an answer too. No answer at all stands as unanswered: a program that ended
        // drops the stream meanwhile, which says more.
        const text = errorText(reason)
        if (isUnreachable(text)) return
        heard()
        tokenRefused(text)
      },
    )
    .finally(() => (asking = false))
}

/** A request that found no program: it is as unanswered as the watch's own question. */
function requestUnanswered(): void {
  if (watching !== null && !connection.down && probeSentAt === null) probeSentAt = Date.now()
}

function startWatching(): void {
  if (watching !== null || current().kind === 'desktop') return
  heardAt = lastStepAt = Date.now()
  watching = setInterval(watchProgram, WATCH_STEP_MS)
}

/** Stops watching for a silent program (tests only). */
export function stopWatchingForTests(): void {
  if (watching !== null) clearInterval(watching)
  watching = null
  probeSentAt = null
  heardSinceStep = stalled = asking = unansweredTold = false
  tokenCheckedAt = 0
  Object.assign(connection, { down: false, since: 0, stalled: false, stalledSince: 0, refused: false })
}

function current(): Transport {
  if (!transport) transport = detectTransport()
  return transport
}

/** Replaces the transport (tests, or a host that knows better). Listeners stay. */
export function setTransport(next: Transport | null): void {
  transport = next
  eventsReady = null
}

export function transportKind(): Transport['kind'] {
  return current().kind
}

function deliver(event: string, payload: unknown): void {
  heard()
  for (const handler of [...everyEvent]) handler(event, payload)
  const handlers = listeners.get(event)
  if (!handlers) return
  for (const handler of [...handlers]) handler(payload)
}

function ensureEvents(): Promise<void> {
  if (!eventsReady) {
    eventsReady = current()
      .connectEvents(
        deliver,
        () => {
          const downFor = Date.now() - connection.since
          connection.down = false
          tokenAccepted()
          for (const handler of [...reopenHandlers]) handler(downFor)
          answeringAgain()
        },
        () => {
          // The drop says more than the silence did.
          stalled = false
          Object.assign(connection, { down: true, since: Date.now(), stalled: false })
        },
      )
      .then(startWatching)
      .catch(async (reason) => {
        eventsReady = null
        throw await whyStreamRefused(errorText(reason))
      })
  }
  return eventsReady
}

/**
 * Why the event stream did not open, in the page's words. A refused stream looks the same whether
 * the program refuses the page's token (an address kept from an earlier run) or is not there, so the
 * program is asked: its refusal marks the token refused, and the line under the header says what to
 * open. `refusal` stands when the program answers.
 */
async function whyStreamRefused(refusal: string): Promise<string> {
  if (current().kind === 'desktop') return refusal
  try {
    await invoke('plugin:app|version')
  } catch (reason) {
    return errorText(reason)
  }
  return refusal
}

/** Calls a named command; resolves with its JSON answer, rejects with its error text. */
export async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  let answer: T
  try {
    answer = (await current().invoke(command, args)) as T
  } catch (reason) {
    const text = errorText(reason)
    if (isUnreachable(text)) {
      unanswered = true
      requestUnanswered()
    } else {
      heard()
      tokenRefused(text)
    }
    throw text
  }
  heard()
  tokenAccepted()
  if (unanswered) answeringAgain()
  if (chosenPath !== null && FILE_COMMANDS.has(command) && args.path === chosenPath) {
    const folder = folderOf(chosenPath)
    if (folder) writeKey(LAST_DIR_KEY, folder)
  }
  return answer
}

/**
 * Calls `handler` whenever the program answers again after a call it left unanswered, or the event
 * stream comes back: a message that it does not answer is then out of date.
 */
export function onAnswering(handler: () => void): () => void {
  answeringHandlers.add(handler)
  return () => {
    answeringHandlers.delete(handler)
  }
}

/**
 * A read the page makes of a running device on its own (on a data event, on opening a view). A stop
 * made meanwhile, here or elsewhere (another page, a script), makes the core refuse it as not
 * running: that read answers null instead of failing, and the running list shows the stop. Every
 * other refusal fails as `invoke` does.
 */
export async function readRunning<T>(deviceId: string, command: string, args: Record<string, unknown>): Promise<T | null> {
  try {
    return await invoke<T>(command, args)
  } catch (reason) {
    if (isNotRunning(reason, deviceId)) return null
    throw reason
  }
}

/**
 * Subscribes to one event name. The shell pushes every event to the page, so the
 * subscription is kept here; it resolves once the event stream is open.
 */
export async function listen(event: string, handler: EventHandler): Promise<() => void> {
  await ensureEvents()
  let set = listeners.get(event)
  if (!set) listeners.set(event, (set = new Set()))
  set.add(handler)
  return () => {
    set.delete(handler)
  }
}

/** Subscribes to every event, whatever its name; resolves once the event stream is open. */
export async function listenAll(handler: (event: string, payload: unknown) => void): Promise<() => void> {
  await ensureEvents()
  everyEvent.add(handler)
  return () => {
    everyEvent.delete(handler)
  }
}

/**
 * Calls `handler` whenever the event stream comes back after a drop, with how long it was away;
 * answers the function that stops it.
 */
export function onReconnect(handler: (downForMs: number) => void): () => void {
  reopenHandlers.add(handler)
  return () => {
    reopenHandlers.delete(handler)
  }
}

/**
 * The data folder the desktop window cannot write, as the window tells the page before it starts:
 * the page's settings and the projects it restores are then forgotten when the window closes. Null
 * when it can, and in browser mode.
 */
export function dataDirProblem(): { path: string; cause: string } | null {
  const told = typeof window === 'undefined' ? undefined : window.__BRASK_DATA_DIR_PROBLEM__
  if (!told || typeof told !== 'object') return null
  const { path, cause } = told as { path?: unknown; cause?: unknown }
  return typeof path === 'string' ? { path, cause: typeof cause === 'string' ? cause : '' } : null
}

// ---- Framework commands -------------------------------------------------------------

export interface FileFilter {
  name: string
  extensions: string[]
}

export interface DialogOptions {
  title?: string
  defaultPath?: string
  filters?: FileFilter[]
}

export function appVersion(): Promise<string> {
  return invoke<string>('plugin:app|version')
}

export function closeWindow(): Promise<void> {
  return invoke<void>('plugin:window|close')
}

/** The in-page path prompt that stands in for the file dialogs in browser mode. */
export const pathPrompt = reactive({
  open: false,
  mode: 'open' as 'open' | 'save',
  title: '',
  value: '',
  resolve: null as ((path: string | null) => void) | null,
})

/** Where the path prompt proposes files: the folder of the last path chosen in it that was read or written. */
export const LAST_DIR_KEY = 'brask-one-last-dir'
/** The commands that read or write the file at `path`. */
const FILE_COMMANDS = new Set(['read_text_file', 'write_text_file', 'write_binary_file'])
// The path last chosen in the prompt: its folder is remembered once a file command there succeeds,
// so a folder that does not exist (or cannot be written) is not proposed again.
let chosenPath: string | null = null
/** The framework's number of the home directory (`plugin:path|resolve_directory`). */
const HOME_DIRECTORY = 21

const isAbsolute = (path: string) => path.startsWith('/') || /^[A-Za-z]:[\\/]/.test(path)

/**
 * The path meant in the prompt, which opens with the name selected between `folder` and
 * `extension`: a whole path typed or pasted over the name stands by itself (not inside the folder),
 * and a name typed with its extension does not get it twice. A text whose folder or extension was
 * edited is taken as it reads, except that a relative one (the whole field replaced by a name) goes
 * into the folder: the program would put it in its own working directory, which the user never sees.
 */
export function typedPath(text: string, folder: string, extension: string): string {
  if (!isAbsolute(text) && isAbsolute(folder)) return folder + text
  if (text.length < folder.length + extension.length || !text.startsWith(folder) || !text.endsWith(extension)) return text
  const typed = text.slice(folder.length, text.length - extension.length)
  const path = isAbsolute(typed) ? typed : folder + typed
  return extension && path.toLowerCase().endsWith(extension.toLowerCase()) ? path : path + extension
}

/** The folder of an absolute path, without its trailing separator; null for a relative one. */
export function folderOf(path: string): string | null {
  if (!isAbsolute(path)) return null
  const at = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'))
  return at <= 0 ? path.slice(0, 1) : path.slice(0, at)
}

/**
 * The path the prompt proposes: a bare name is put into the folder of the last path chosen, else the
 * home directory, so the file goes where the user can see it rather than into the program's working
 * directory. Without either the name stays as it is.
 */
export async function proposedPath(name: string): Promise<string> {
  if (isAbsolute(name)) return name
  let folder = readKey(LAST_DIR_KEY)
  if (!folder || !isAbsolute(folder)) {
    try {
      folder = await invoke<string>('plugin:path|resolve_directory', { directory: HOME_DIRECTORY })
    } catch {
      return name
    }
  }
  if (typeof folder !== 'string' || folder === '') return name
  const separator = folder.includes('\\') && !folder.includes('/') ? '\\' : '/'
  return folder.endsWith(separator) ? folder + name : folder + separator + name
}

async function askPath(mode: 'open' | 'save', options: DialogOptions): Promise<string | null> {
  pathPrompt.resolve?.(null)
  const value = await proposedPath(options.defaultPath ?? '')
  return new Promise((resolve) => {
    Object.assign(pathPrompt, { open: true, mode, title: options.title ?? '', value, resolve })
  })
}

export function answerPathPrompt(path: string | null): void {
  const resolve = pathPrompt.resolve
  Object.assign(pathPrompt, { open: false, resolve: null })
  resolve?.(chosen(path))
}

/** The path chosen in a file dialog: its folder is the one proposed next once a file command there succeeds. */
function chosen(path: string | null): string | null {
  const trimmed = path?.trim() ?? ''
  if (trimmed === '') return null
  chosenPath = trimmed
  return trimmed
}

// The native dialogs start where the path prompt proposes (the folder last used, else the home directory):
// given a bare name, or nothing, they opened in the program's working directory.

/** Native open dialog on the desktop; the path prompt in browser mode. Null when cancelled. */
export async function openFileDialog(options: DialogOptions = {}): Promise<string | null> {
  if (current().kind === 'browser') return askPath('open', options)
  const folder = options.defaultPath ?? (await proposedPath(''))
  const answer = await invoke<string | string[] | null>('plugin:dialog|open', { options: { ...options, defaultPath: folder, multiple: false, directory: false } })
  return chosen(Array.isArray(answer) ? (answer[0] ?? null) : answer)
}

export async function saveFileDialog(options: DialogOptions = {}): Promise<string | null> {
  if (current().kind === 'browser') return askPath('save', options)
  const defaultPath = await proposedPath(options.defaultPath ?? '')
  return chosen(await invoke<string | null>('plugin:dialog|save', { options: { ...options, defaultPath } }))
}

// ---- Generic commands the shell's widgets use ------------------------------------------

export interface SerialPortEntry {
  port_name: string
  description?: string | null
}

export function listSerialPorts(): Promise<SerialPortEntry[]> {
  return invoke<SerialPortEntry[]>('list_serial_ports')
}
