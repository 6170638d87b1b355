import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { connection, errorText, invoke, saveFileDialog } from '../bridge'
import { initBridge, on } from '../bridge/events'
import { lostRecently, streamBehind } from '../bridge/streamLoss'
import { translate, useI18nStore } from '../stores/i18n'
import { useUiStore } from '../stores/ui'
import { reportStamp, type DiagSnapshot, type Finding, type HealthLevel } from './diagView'

export interface BlackboxEntry {
  tMs: number
  lvl: string
  target: string
  msg: string
}

interface RawBlackboxRecord {
  t_ms: number
  lvl: string
  target: string
  msg: string
}

/** The program's own health: the verdict the core pushes, and the dialog's snapshot and blackbox. */
export const useDiagStore = defineStore('diag', () => {
  const coreHealth = ref<HealthLevel | string>('ok')
  const coreFindings = ref<Finding[]>([])
  // The page's own finding: traffic records it could not show lately. It makes an "ok" core a warning.
  const findings = computed<Finding[]>(() =>
    streamBehind.value
      ? [...coreFindings.value, { id: 'page_behind', severity: 'warn', detail: { lost_recent: lostRecently.value } }]
      : coreFindings.value,
  )
  // A program that cannot be reached reports nothing: its last verdict would say "OK" about nobody.
  const health = computed<HealthLevel | string>(() => {
    if (connection.refused) return 'refused'
    if (connection.down) return 'offline'
    if (connection.stalled) return 'stalled'
    return streamBehind.value && coreHealth.value === 'ok' ? 'warn' : coreHealth.value
  })
  const snapshot = ref<DiagSnapshot | null>(null)
  const blackbox = ref<BlackboxEntry[]>([])
  const open = ref(false)
  const busy = ref(false)
  let listening: Promise<void> | null = null

  function text(key: string, params?: Record<string, string>): string {
    return translate(useI18nStore().locale, key, params)
  }

  function takeHealth(h: DiagSnapshot['health'] | undefined): void {
    if (!h) return
    if (typeof h.level === 'string') coreHealth.value = h.level
    if (Array.isArray(h.findings)) coreFindings.value = h.findings
  }

  function initListeners(): Promise<void> {
    if (!listening) {
      listening = initBridge().then(() => {
        on<{ health?: DiagSnapshot['health'] }>('diag:update', (payload) => takeHealth(payload?.health))
      })
      listening.catch(() => (listening = null))
    }
    return listening
  }

  async function refresh(): Promise<void> {
    busy.value = true
    try {
      const [snap, records] = await Promise.all([
        invoke<DiagSnapshot>('diag_snapshot'),
        invoke<RawBlackboxRecord[]>('diag_blackbox', { tail: 200 }),
      ])
      snapshot.value = snap
      blackbox.value = (records ?? []).map((r) => ({ tMs: r.t_ms, lvl: r.lvl, target: r.target, msg: r.msg }))
      takeHealth(snap?.health)
    } catch (e) {
      useUiStore().showToast(text('diag.refreshFailed', { reason: errorText(e) }), 'error')
    } finally {
      busy.value = false
    }
  }

  /** Whether the program was started within the last `ms` (false when it cannot tell). */
  async function startedWithin(ms: number): Promise<boolean> {
    try {
      const snap = await invoke<{ uptime_s?: unknown }>('diag_snapshot')
      return typeof snap?.uptime_s === 'number' && snap.uptime_s * 1000 <= ms
    } catch {
      return false
    }
  }

  async function openDialog(): Promise<void> {
    open.value = true
    await refresh()
  }

  /** Asks for the report first, so it describes the moment of the click, then for the path. */
  async function exportReport(): Promise<void> {
    busy.value = true
    try {
      const report = await invoke<string>('diag_report')
      const path = await saveFileDialog({
        title: text('diag.export'),
        defaultPath: `brask-one-diag-${reportStamp(new Date())}.json`,
        filters: [{ name: 'JSON', extensions: ['json'] }],
      })
      if (!path) return
      await invoke('write_text_file', { path, content: typeof report === 'string' ? report : JSON.stringify(report, null, 2) })
      useUiStore().showToast(text('diag.exported', { path }))
    } catch (e) {
      useUiStore().showToast(text('diag.exportFailed', { reason: errorText(e) }), 'error')
    } finally {
      busy.value = false
    }
  }

  return { health, findings, snapshot, blackbox, open, busy, initListeners, refresh, startedWithin, openDialog, exportReport }
})
