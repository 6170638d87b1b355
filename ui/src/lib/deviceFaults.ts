import { ref } from 'vue'
import type { Locale } from '../i18n/texts'
import { bindHint, faultHint, startFailedText } from './startFailure'

/** Why a device does not serve: its start was refused, or its server ended by itself while started. */
export interface DeviceFault {
  /** The core's text. */
  message: string
  /** A start refused (the device never served), rather than a server that ended. */
  startFailed: boolean
}

/** The reason as the user reads it: what to change when the port could not be opened or went away, else the core's text. */
export function faultReason(locale: Locale, fault: DeviceFault): string {
  return (fault.startFailed ? bindHint(locale, fault.message) : faultHint(locale, fault.message)) || fault.message
}

/** The whole of it, for a tooltip: a refused start as its message said it, the core's text and what to change. */
export function faultDetail(locale: Locale, fault: DeviceFault): string {
  if (fault.startFailed) return startFailedText(locale, 'proj.startFailed', fault.message)
  const hint = faultHint(locale, fault.message)
  return hint ? `${fault.message}\n${hint}` : fault.message
}

/**
 * Devices that do not serve although the user asked them to, by device id: a start the core
 * refused, or a server that ended by itself while started (a serial line gone, a failed accept),
 * which the program announces with a state event of kind "faulted". A refusal otherwise shows only
 * as a passing message; kept here, the reason stays beside the device until it is started or
 * stopped again, even where the program's running list still counts it.
 */
export function useDeviceFaults(announce: (id: string, fault: DeviceFault) => void) {
  const faults = ref<Record<string, DeviceFault>>({})

  /** Takes a state event: a fault is kept and announced; a start of the device ends it, and so does a stop, except a refused start's. */
  function note(payload: unknown): void {
    if (!payload || typeof payload !== 'object') return
    const p = payload as { kind?: unknown; device_id?: unknown; device_ids?: unknown; message?: unknown }
    if (p.kind === 'faulted' && typeof p.device_id === 'string') {
      const message = typeof p.message === 'string' && p.message !== '' ? p.message : 'faulted'
      const fault = { message, startFailed: false }
      faults.value = { ...faults.value, [p.device_id]: fault }
      announce(p.device_id, fault)
    } else if (Array.isArray(p.device_ids)) {
      let ids = p.device_ids.filter((id): id is string => typeof id === 'string')
      // A start of a device whose server had ended stops that run first, and its stop may reach the
      // page after the start's refusal: a device that did not start is still refused.
      if (p.kind === 'stopped') ids = ids.filter((id) => !faults.value[id]?.startFailed)
      clear(ids)
    }
  }

  /** Keeps a refused start's text beside these devices (the caller shows the message itself). */
  function startRefused(ids: readonly string[], message: string): void {
    if (!ids.length) return
    const next = { ...faults.value }
    for (const id of ids) next[id] = { message, startFailed: true }
    faults.value = next
  }

  /** Takes the running list: a device that runs after all (started from elsewhere) has no refused start to show. */
  function running(ids: readonly string[]): void {
    const started = ids.filter((id) => faults.value[id]?.startFailed)
    if (started.length) clear(started)
  }

  /** Forgets the faults of these devices, of every device when none are given. */
  function clear(ids?: readonly string[]): void {
    if (!ids) {
      if (Object.keys(faults.value).length) faults.value = {}
      return
    }
    if (!ids.some((id) => id in faults.value)) return
    const left = { ...faults.value }
    for (const id of ids) delete left[id]
    faults.value = left
  }

  return { faults, note, startRefused, running, clear }
}
