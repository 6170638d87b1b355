import { reactive } from 'vue'
import { detectTransport, errorText, isCommandNotFound, type EventHandler, type Transport } from './transport'

export { errorText, isCommandNotFound }
export type { EventHandler, Transport }

let transport: Transport | null = null
let eventsReady: Promise<void> | null = null
const listeners = new Map<string, Set<EventHandler>>()
const everyEvent = new Set<(event: string, payload: unknown) => void>()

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
  for (const handler of [...everyEvent]) handler(event, payload)
  const handlers = listeners.get(event)
  if (!handlers) return
  for (const handler of [...handlers]) handler(payload)
}

function ensureEvents(): Promise<void> {
  if (!eventsReady) {
    eventsReady = current()
      .connectEvents(deliver)
      .catch((reason) => {
        eventsReady = null
        throw errorText(reason)
      })
  }
  return eventsReady
}

/** Calls a named command; resolves with its JSON answer, rejects with its error text. */
export async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await current().invoke(command, args)) as T
  } catch (reason) {
    throw errorText(reason)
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

function askPath(mode: 'open' | 'save', options: DialogOptions): Promise<string | null> {
  pathPrompt.resolve?.(null)
  return new Promise((resolve) => {
    Object.assign(pathPrompt, { open: true, mode, title: options.title ?? '', value: options.defaultPath ?? '', resolve })
  })
}

export function answerPathPrompt(path: string | null): void {
  const resolve = pathPrompt.resolve
  Object.assign(pathPrompt, { open: false, resolve: null })
  const trimmed = path?.trim() ?? ''
  resolve?.(trimmed === '' ? null : trimmed)
}

/** Native open dialog on the desktop; the path prompt in browser mode. Null when cancelled. */
export async function openFileDialog(options: DialogOptions = {}): Promise<string | null> {
  if (current().kind === 'browser') return askPath('open', options)
  const answer = await invoke<string | string[] | null>('plugin:dialog|open', { options: { ...options, multiple: false, directory: false } })
  return Array.isArray(answer) ? (answer[0] ?? null) : answer
}

export async function saveFileDialog(options: DialogOptions = {}): Promise<string | null> {
  if (current().kind === 'browser') return askPath('save', options)
  return invoke<string | null>('plugin:dialog|save', { options })
}

// ---- Generic commands the shell's widgets use ------------------------------------------

export interface SerialPortEntry {
  port_name: string
  description?: string | null
}

export function listSerialPorts(): Promise<SerialPortEntry[]> {
  return invoke<SerialPortEntry[]>('list_serial_ports')
}
