import { ref } from 'vue'

/**
 * Devices whose server ended by itself while started (a serial line gone, a failed accept): the
 * error it ended with, by device id. The program announces it with a state event of kind
 * "faulted"; until the device is started or stopped again the page shows it as not serving, even
 * where the program's running list still counts it.
 */
export function useDeviceFaults(announce: (id: string, message: string) => void) {
  const faults = ref<Record<string, string>>({})

  /** Takes a state event: a fault is kept and announced, a start or stop of the device ends it. */
  function note(payload: unknown): void {
    if (!payload || typeof payload !== 'object') return
    const p = payload as { kind?: unknown; device_id?: unknown; device_ids?: unknown; message?: unknown }
    if (p.kind === 'faulted' && typeof p.device_id === 'string') {
      const message = typeof p.message === 'string' && p.message !== '' ? p.message : 'faulted'
      faults.value = { ...faults.value, [p.device_id]: message }
      announce(p.device_id, message)
    } else if (Array.isArray(p.device_ids)) {
      clear(p.device_ids.filter((id): id is string => typeof id === 'string'))
    }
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

  return { faults, note, clear }
}
