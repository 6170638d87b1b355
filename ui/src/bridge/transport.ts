// One way to reach the core, whichever front end hosts the page.
//
// Desktop window (WebKitGTK): calls go through the script message handler "brask",
//   window.webkit.messageHandlers.brask.postMessage({cmd, args})
// which answers a Promise resolved with the answer as JSON text, or rejected with the
// error text. The shell pushes events by calling window.__braskEmit(event, payload).
//
// Browser mode (`--serve`): POST /ipc/<command> with the bearer token taken from the
// page address; events arrive on the WebSocket /ipc/events?token=<token>.

export type EventHandler = (payload: unknown) => void

export interface Transport {
  readonly kind: 'desktop' | 'browser' | 'test'
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>
  /** Resolves once events of this transport can arrive. */
  connectEvents(sink: (event: string, payload: unknown) => void): Promise<void>
}

interface WebkitHandler {
  postMessage(message: unknown): Promise<unknown>
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, WebkitHandler | undefined> }
    __braskEmit?: (event: string, payload: unknown) => void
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

function parseAnswer(answer: unknown): unknown {
  if (typeof answer !== 'string') return answer ?? null
  if (answer === '') return null
  return JSON.parse(answer)
}

export function desktopTransport(handler: WebkitHandler): Transport {
  return {
    kind: 'desktop',
    async invoke(command, args) {
      let answer: unknown
      try {
        answer = await handler.postMessage({ cmd: command, args })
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
    return JSON.parse(text)
  } catch {
    return text
  }
}

const RECONNECT_MS = 1000

export function browserTransport(origin: string, token: string): Transport {
  const base = origin.replace(/\/$/, '')
  return {
    kind: 'browser',
    async invoke(command, args) {
      let response: Response
      try {
        response = await fetch(`${base}/ipc/${encodeURIComponent(command)}`, {
          method: 'POST',
          headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
          body: JSON.stringify(args ?? {}),
        })
      } catch (reason) {
        throw errorText(reason)
      }
      const body = await response.text()
      if (response.ok) return parseAnswer(body)
      let text = body || `HTTP ${response.status}`
      try {
        const parsed = JSON.parse(body) as { error?: unknown }
        if (parsed && typeof parsed.error === 'string') text = parsed.error
      } catch {
        /* keep the raw body */
      }
      throw text
    },
    connectEvents(sink) {
      const url = `${base.replace(/^http/, 'ws')}/ipc/events?token=${encodeURIComponent(token)}`
      return typeof Worker === 'function' && typeof Blob === 'function' && typeof URL.createObjectURL === 'function'
        ? eventsInWorker(url, sink)
        : eventsOnPage(url, sink)
    },
  }
}

type EventSink = (event: string, payload: unknown) => void
type StreamNote = { type: 'open' } | { type: 'refused' } | { type: 'events'; items: [string, unknown][] }

/**
 * The event stream's own loop, run in a worker: every WebSocket message costs the thread
 * that receives it, so at thousands of events per second the page's thread only gets
 * parsed batches. It reconnects after a drop; events sent meanwhile are lost.
 * Self-contained: its source text becomes the worker.
 */
export function eventStreamLoop(scope: { postMessage(note: StreamNote): void; onmessage: ((m: MessageEvent<string>) => void) | null }): void {
  const RETRY_MS = 1000
  const BATCH_MS = 16
  let opened = false
  let batch: [string, unknown][] = []
  let timer: ReturnType<typeof setTimeout> | null = null
  const flush = () => {
    timer = null
    const items = batch
    batch = []
    scope.postMessage({ type: 'events', items })
  }
  const open = (url: string) => {
    const socket = new WebSocket(url)
    socket.onopen = () => {
      if (!opened) scope.postMessage({ type: 'open' })
      opened = true
    }
    socket.onmessage = (message) => {
      if (typeof message.data !== 'string') return
      try {
        const parsed = JSON.parse(message.data) as { event?: unknown; payload?: unknown }
        if (typeof parsed.event !== 'string') return
        batch.push([parsed.event, parsed.payload ?? null])
      } catch {
        return
      }
      if (timer === null) timer = setTimeout(flush, BATCH_MS)
    }
    socket.onclose = () => {
      if (!opened) scope.postMessage({ type: 'refused' })
      else setTimeout(() => open(url), RETRY_MS)
    }
  }
  scope.onmessage = (m) => open(m.data)
}

function eventsInWorker(url: string, sink: EventSink): Promise<void> {
  return new Promise((resolve, reject) => {
    const source = `(${eventStreamLoop.toString()})(self)`
    const worker = new Worker(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })))
    worker.onmessage = (m: MessageEvent<StreamNote>) => {
      const note = m.data
      if (note.type === 'events') for (const [event, payload] of note.items) sink(event, payload)
      else if (note.type === 'open') resolve()
      else {
        worker.terminate()
        reject('event stream refused')
      }
    }
    worker.onerror = () => {
      worker.terminate()
      eventsOnPage(url, sink).then(resolve, reject)
    }
    worker.postMessage(url)
  })
}

/** The same stream on the page's own thread, where no worker can run. */
function eventsOnPage(url: string, sink: EventSink): Promise<void> {
  return new Promise<void>((resolve, reject) => {
    let opened = false
    const open = () => {
      const socket = new WebSocket(url)
      socket.onopen = () => {
        opened = true
        resolve()
      }
      socket.onmessage = (message) => {
        if (typeof message.data !== 'string') return
        let parsed: { event?: unknown; payload?: unknown }
        try {
          parsed = JSON.parse(message.data)
        } catch {
          return
        }
        if (typeof parsed.event === 'string') sink(parsed.event, parsed.payload ?? null)
      }
      socket.onclose = () => {
        if (!opened) {
          reject('event stream refused')
          return
        }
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
