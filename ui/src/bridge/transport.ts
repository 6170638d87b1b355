// One way to reach the core, whichever front end hosts the page.
//
// Desktop window (WebKitGTK): calls go through the script message handler "brask",
//   window.webkit.messageHandlers.brask.postMessage(JSON.stringify({cmd, args}))
// (as text: the page's thread writes it, and the window's thread takes one string, rather than
// an object graph to copy and write out there; tens of MiB of project would freeze the window)
// which answers a Promise resolved with the answer as JSON text, or rejected with the
// error text. The shell pushes events by calling window.__braskEmit(event, payload).
//
// Browser mode (`--serve`): POST /ipc/<command> with the bearer token taken from the
// page address; events arrive on the WebSocket /ipc/events?token=<token>.

import { nextTask } from '../lib/nextTask'
import { readKey } from '../lib/storage'
import { LOCALE_KEY, translate } from '../stores/i18n'
import { noteLost, trafficEvents } from './streamLoss'

export type EventHandler = (payload: unknown) => void

export interface Transport {
  readonly kind: 'desktop' | 'browser' | 'test'
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>
  /**
   * Resolves once events of this transport can arrive. `dropped` is called when the stream goes
   * away (the program stopped or restarts), `reopened` when it comes back: events sent meanwhile
   * are lost, so what they would have said is read anew.
   */
  connectEvents(sink: (event: string, payload: unknown) => void, reopened?: () => void, dropped?: () => void): Promise<void>
}

interface WebkitHandler {
  postMessage(message: unknown): Promise<unknown>
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, WebkitHandler | undefined> }
    __braskEmit?: (event: string, payload: unknown) => void
    __BRASK_DATA_DIR_PROBLEM__?: unknown
  }
}

/** Error texts travel unchanged: the interface shows the core's own words. */
export function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason
  if (reason instanceof Error) return reason.message
  if (reason && typeof reason === 'object' && 'message' in reason) return String((reason as { message: unknown }).message)
  return String(reason)
}

/**
 * Whether a failed call was refused because the core has no such command (the router's own answer),
 * as a core built without a protocol answers every command of that protocol.
 */
export function isCommandNotFound(reason: unknown, command: string): boolean {
  return errorText(reason) === `Command ${command} not found`
}

/** Whether a failed call was refused because the device it names is not running (any more). */
export function isNotRunning(reason: unknown, deviceId: string): boolean {
  return errorText(reason) === `device '${deviceId}' is not running`
}

/** A 64-bit integer member as the core writes it, with all its digits (an unescaped quote ends a key, never a text). */
const WIDE_INTEGER = /"(u?int64)":(-?\d{16,})/g

/**
 * JSON.parse, except that a 64-bit integer beyond what a number holds exactly (an OPC UA Int64 or
 * UInt64 value) is kept as the text of its digits rather than rounded: the page shows the value the
 * point holds. Texts without such a member (every traffic batch) take the plain parse.
 */
export function readJson(text: string): unknown {
  if (!text.includes('int64":')) return JSON.parse(text)
  return JSON.parse(text.replace(WIDE_INTEGER, (member, tag: string, digits: string) => (Number.isSafeInteger(Number(digits)) ? member : `"${tag}":"${digits}"`)))
}

function parseAnswer(answer: unknown): unknown {
  if (typeof answer !== 'string') return answer ?? null
  if (answer === '') return null
  return readJson(answer)
}

export function desktopTransport(handler: WebkitHandler): Transport {
  return {
    kind: 'desktop',
    async invoke(command, args) {
      let answer: unknown
      try {
        answer = await handler.postMessage(JSON.stringify({ cmd: command, args }))
      } catch (reason) {
        throw errorText(reason)
      }
      return parseAnswer(answer)
    },
    async connectEvents(sink) {
      window.__braskEmit = (event, payload) => sink(event, typeof payload === 'string' ? safeParse(payload) : payload)
    },
  }
}

function safeParse(text: string): unknown {
  try {
    return readJson(text)
  } catch {
    return text
  }
}

const RECONNECT_MS = 1000
/**
 * A command's refusal comes as an answer marked refused, not as HTTP 400: the browser logs every
 * 4xx as a failed request, and some refusals are expected (a read that meets a device stopped
 * meanwhile, here or elsewhere). As on the desktop, the refusal reaches the caller alone.
 */
const REFUSALS_HEADER = 'X-Brask-Refusals'
const REFUSED_HEADER = 'X-Brask-Refused'
/**
 * From this length a request's text goes as a Blob: Chromium hands a string body over at about
 * 100 ms per MiB on the page's thread (a stored project of a thousand simulations: 20-30 ms), a
 * Blob in a third of that; below it the Blob's own cost outweighs the gain.
 */
const BLOB_BODY_FROM = 16 * 1024
/**
 * A member text longer than this (a project file of tens of MiB being written) is quoted and made
 * bytes a slice at a time: in one go, quoting and encoding 28 MiB held the page for 2-3 s.
 */
export const BODY_SLICE = 1 << 18

/**
 * A request's body: the bytes of `JSON.stringify(args)`. A long member text goes in slices with the
 * page's other work between them; a slice never ends between the two halves of a surrogate pair,
 * which quoted apart would be written as two escapes.
 */
export async function requestBody(args: Record<string, unknown> = {}): Promise<string | Blob> {
  if (!Object.values(args).some((v) => typeof v === 'string' && v.length > BODY_SLICE)) {
    const text = JSON.stringify(args)
    return text.length >= BLOB_BODY_FROM ? new Blob([text]) : text
  }
  const parts: BlobPart[] = []
  for (const [key, value] of Object.entries(args)) {
    if (value === undefined || typeof value === 'function' || typeof value === 'symbol') continue
    parts.push((parts.length ? ',' : '{') + JSON.stringify(key) + ':')
    if (typeof value !== 'string' || value.length <= BODY_SLICE) {
      parts.push(JSON.stringify(value))
      continue
    }
    parts.push('"')
    for (let at = 0; at < value.length; ) {
      let end = Math.min(value.length, at + BODY_SLICE)
      const last = value.charCodeAt(end - 1)
      if (end < value.length && last >= 0xd800 && last < 0xdc00) end--
      parts.push(new Blob([JSON.stringify(value.slice(at, end)).slice(1, -1)]))
      at = end
      await nextTask()
    }
    parts.push('"')
  }
  parts.push('}')
  return new Blob(parts)
}

/** Whether an error text says the program gave no answer (in either language, maybe within a longer text). */
export function isUnreachable(text: string): boolean {
  return text.includes(translate('en', 'app.unreachable')) || text.includes(translate('zh', 'app.unreachable'))
}

/** Whether an error text says the program refused this page's token (in either language). */
export function isUnauthorized(text: string): boolean {
  return text === translate('en', 'app.unauthorized') || text === translate('zh', 'app.unauthorized')
}

/** A text of the page's own about reaching the program, in the page's language. */
export function pageText(key: string): string {
  return translate(readKey(LOCALE_KEY) === 'en' ? 'en' : 'zh', key)
}

export function browserTransport(origin: string, token: string): Transport {
  const base = origin.replace(/\/$/, '')
  return {
    kind: 'browser',
    async invoke(command, args) {
      let response: Response
      try {
        response = await fetch(`${base}/ipc/${encodeURIComponent(command)}`, {
          method: 'POST',
          headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json', [REFUSALS_HEADER]: 'answer' },
          body: await requestBody(args),
        })
      } catch {
        // No answer at all: the browser's own words ("Failed to fetch") would not tell the user why.
        throw pageText('app.unreachable')
      }
      // A program started anew has a token of its own (unless BRASK_TOKEN fixes it): this page's is refused.
      if (response.status === 401) throw pageText('app.unauthorized')
      const body = await response.text()
      if (response.ok && response.headers.get(REFUSED_HEADER) === null) return parseAnswer(body)
      let text = body || `HTTP ${response.status}`
      try {
        const parsed = JSON.parse(body) as { error?: unknown }
        if (parsed && typeof parsed.error === 'string') text = parsed.error
      } catch {
        /* keep the raw body */
      }
      throw text
    },
    connectEvents(sink, reopened, dropped) {
      const url = `${base.replace(/^http/, 'ws')}/ipc/events?token=${encodeURIComponent(token)}`
      return typeof Worker === 'function' && typeof Blob === 'function' && typeof URL.createObjectURL === 'function'
        ? eventsInWorker(url, sink, reopened, dropped)
        : eventsOnPage(url, sink, reopened, dropped)
    },
  }
}

type EventSink = (event: string, payload: unknown) => void
type StreamNote =
  | { type: 'open' }
  | { type: 'reopen' }
  | { type: 'drop' }
  | { type: 'refused' }
  | { type: 'events'; text: string; lost?: Record<string, number> }

/**
 * The events of a batch from the worker: it hands over the messages' own texts as one JSON array,
 * which the page reads in one parse (cheaper than copying thousands of objects between threads).
 */
export function batchEvents(text: string): [string, unknown][] {
  let list: unknown
  try {
    list = readJson(text)
  } catch {
    return []
  }
  if (!Array.isArray(list)) return []
  const out: [string, unknown][] = []
  for (const m of list as { event?: unknown; payload?: unknown }[]) if (m && typeof m.event === 'string') out.push([m.event, m.payload ?? null])
  return out
}

/**
 * The event stream's own loop, run in a worker: every WebSocket message costs the thread
 * that receives it, so at thousands of events per second the page's thread only gets
 * batches. One batch at a time is with the page: until the page has taken it, the
 * next one gathers here, and a page that is behind gets only the newest traffic records of
 * it (the others are counted as lost per event) instead of a backlog it would replay late.
 * A message is kept as its text and never parsed here: what goes to the page goes as one JSON
 * array of the messages' texts, so a slowed-down page's worker keeps up with the stream.
 * It says so to the page when the stream drops, reconnects and says so again; events sent meanwhile
 * are lost.
 * Self-contained: its source text becomes the worker.
 */
export function eventStreamLoop(
  scope: { postMessage(note: StreamNote): void; onmessage: ((m: MessageEvent<unknown>) => void) | null },
  TRAFFIC: readonly string[],
): void {
  const RETRY_MS = 1000
  const BATCH_MS = 16
  // Traffic records per batch at most: more than the lists keep, far more than anyone reads.
  const MAX_TRAFFIC = 2000
  // Messages between two counts told to the core (and at least one count per batch).
  const READ_STEP = 256
  // A page that is behind (more traffic gathered for it than a batch takes) gets its next batch once
  // the stream paused this long, what was in flight having arrived, or at the latest this long after
  // it asked: at a flood's end, what it would get at once is the flood's middle, still on its way.
  const QUIET_MS = 50
  const HOLD_MS = 600
  const isTraffic = new Set(TRAFFIC)
  // The core writes each message as {"event":"<name>","payload":<payload>}.
  const HEAD = '{"event":"'
  const AFTER_NAME = '","payload":'
  let opened = false
  let live = false
  let batch: [string, string][] = []
  let traffic = 0
  let timer: ReturnType<typeof setTimeout> | null = null
  let withPage = false
  let lastMessage = 0
  // When the page last took its batch, and whether the next one waits for the stream to pause.
  let takenAt = 0
  let holding = false
  /** The event name of a message, read from its head; null for a message that is not an event. */
  const nameOf = (text: string): string | null => {
    if (text.startsWith(HEAD)) {
      const end = text.indexOf('"', HEAD.length)
      if (end > 0 && text.startsWith(AFTER_NAME, end)) return text.slice(HEAD.length, end)
    }
    // Written another way: read as JSON.
    try {
      const parsed = JSON.parse(text) as { event?: unknown }
      return typeof parsed.event === 'string' ? parsed.event : null
    } catch {
      return null
    }
  }
  /** The records the core lost before this one, which it writes as the payload's last member. */
  const lostBefore = (text: string): number => {
    const m = /"lost":(\d+)\}\s*\}\s*$/.exec(text.slice(-48))
    return m ? Number(m[1]) : 0
  }
  const flush = () => {
    timer = null
    if (withPage || batch.length === 0) return
    if (traffic > MAX_TRAFFIC) {
      const wait = Math.min(lastMessage + QUIET_MS, takenAt + HOLD_MS) - Date.now()
      if (wait > 0) {
        holding = true
        timer = setTimeout(flush, wait)
        return
      }
    }
    holding = false
    let drop = Math.max(0, traffic - MAX_TRAFFIC)
    const counts: Record<string, number> = {}
    const kept: string[] = []
    for (const [event, text] of batch) {
      if (drop > 0 && isTraffic.has(event)) {
        drop--
        // What the dropped record said was lost before it is lost with it.
        counts[event] = (counts[event] ?? 0) + 1 + lostBefore(text)
        continue
      }
      kept.push(text)
    }
    const note: StreamNote = { type: 'events', text: '[' + kept.join(',') + ']' }
    if (Object.keys(counts).length > 0) note.lost = counts
    batch = []
    traffic = 0
    withPage = true
    scope.postMessage(note)
  }
  const open = (url: string) => {
    const socket = new WebSocket(url)
    // The core is told how many messages arrived here: it holds its relays back rather than fill
    // the system's buffers with seconds of events that would reach the page late.
    let received = 0
    let told = 0
    let telling: ReturnType<typeof setTimeout> | null = null
    const tell = () => {
      if (telling !== null) clearTimeout(telling)
      telling = null
      if (received === told || socket.readyState !== 1) return
      told = received
      socket.send(`{"read":${received}}`)
    }
    socket.onopen = () => {
      scope.postMessage({ type: opened ? 'reopen' : 'open' })
      opened = true
      live = true
    }
    socket.onmessage = (message) => {
      received++
      lastMessage = Date.now()
      // While the page waits for the stream to pause, the core hears at once that this much arrived:
      // its relays, held back, go on with the rest rather than leave a pause that is not the end.
      if (received - told >= READ_STEP) tell()
      else if (telling === null) telling = setTimeout(tell, holding ? 0 : BATCH_MS)
      if (typeof message.data !== 'string') return
      const event = nameOf(message.data)
      if (event === null) return
      batch.push([event, message.data])
      if (isTraffic.has(event)) traffic++
      if (timer === null) timer = setTimeout(flush, BATCH_MS)
    }
    socket.onclose = () => {
      if (!opened) {
        scope.postMessage({ type: 'refused' })
        return
      }
      // Once per outage: the retries that fail meanwhile close without having opened.
      if (live) scope.postMessage({ type: 'drop' })
      live = false
      setTimeout(() => open(url), RETRY_MS)
    }
  }
  scope.onmessage = (m) => {
    if (typeof m.data === 'string') {
      open(m.data)
    } else {
      // The page took the batch it held.
      withPage = false
      takenAt = Date.now()
      if (timer === null) flush()
    }
  }
}

/** Runs `then` after the page's next drawn frame; on a hidden page, which draws none, after a moment. */
function afterNextFrame(then: () => void): void {
  if (typeof requestAnimationFrame === 'function' && !document.hidden) requestAnimationFrame(() => setTimeout(then, 0))
  else setTimeout(then, 100)
}

function eventsInWorker(url: string, sink: EventSink, reopened?: () => void, dropped?: () => void): Promise<void> {
  return new Promise((resolve, reject) => {
    // The protocols declare their traffic events before the first subscription opens the stream.
    const source = `(${eventStreamLoop.toString()})(self, ${JSON.stringify(trafficEvents())})`
    const worker = new Worker(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })))
    worker.onmessage = (m: MessageEvent<StreamNote>) => {
      const note = m.data
      if (note.type === 'events') {
        if (note.lost) for (const [event, n] of Object.entries(note.lost)) noteLost(event, n)
        try {
          for (const [event, payload] of batchEvents(note.text)) sink(event, payload)
        } finally {
          // The next batch is asked for once this one is drawn: a page that draws slowly then gets
          // one batch per drawn frame, the newest, rather than a queue of batches it would take
          // apart only to list their last records late.
          afterNextFrame(() => worker.postMessage({ type: 'taken' }))
        }
      } else if (note.type === 'open') resolve()
      else if (note.type === 'reopen') reopened?.()
      else if (note.type === 'drop') dropped?.()
      else {
        worker.terminate()
        reject(pageText('app.eventsRefused'))
      }
    }
    worker.onerror = () => {
      worker.terminate()
      eventsOnPage(url, sink, reopened, dropped).then(resolve, reject)
    }
    worker.postMessage(url)
  })
}

/** The same stream on the page's own thread, where no worker can run. */
function eventsOnPage(url: string, sink: EventSink, reopened?: () => void, dropped?: () => void): Promise<void> {
  return new Promise<void>((resolve, reject) => {
    let opened = false
    let live = false
    const open = () => {
      const socket = new WebSocket(url)
      socket.onopen = () => {
        if (opened) reopened?.()
        opened = true
        live = true
        resolve()
      }
      socket.onmessage = (message) => {
        if (typeof message.data !== 'string') return
        let parsed: { event?: unknown; payload?: unknown }
        try {
          parsed = readJson(message.data) as typeof parsed
        } catch {
          return
        }
        if (typeof parsed.event === 'string') sink(parsed.event, parsed.payload ?? null)
      }
      socket.onclose = () => {
        if (!opened) {
          reject(pageText('app.eventsRefused'))
          return
        }
        if (live) dropped?.()
        live = false
        setTimeout(open, RECONNECT_MS)
      }
    }
    open()
  })
}

/** The page's own transport: the desktop handler when present, else browser mode. */
export function detectTransport(): Transport {
  const handler = window.webkit?.messageHandlers?.brask
  if (handler) return desktopTransport(handler)
  const token = new URLSearchParams(window.location.search).get('token') ?? ''
  return browserTransport(window.location.origin, token)
}
