import { computed, ref } from 'vue'
import { appVersion, closeWindow, errorText, invoke, listen } from '../bridge'
import { useI18nStore } from '../stores/i18n'
import { readKey, writeKey } from '../lib/storage'

export type UpdateState = 'idle' | 'checking' | 'latest' | 'none' | 'available' | 'downloading' | 'ready' | 'failed'

/** The maker's web site; its download page is this base + "/software/" + product. */
export const DEFAULT_SITE_BASE = 'https://www.brask-one.org'
export const CHECK_INTERVAL_MS = 24 * 3600 * 1000
export const PANEL_TOAST_MS = 6000
/** The only platform whose build can replace itself. */
export const SELF_UPDATE_PLATFORM = 'win64'

export const lastCheckKey = (product: string): string => `velk-update-${product}-last-check`

interface UpdateFileJson {
  url?: string
  sha256?: string | null
}
interface CheckAnswer {
  state?: string
  reason?: string
  manifest?: { version?: string; note?: string | null; files?: Record<string, UpdateFileJson> }
}
interface Progress {
  downloaded: number
  total: number
}

const twoDigits = (n: number): string => String(n).padStart(2, '0')
export const timeOfDay = (ms: number): string => {
  const d = new Date(ms)
  return `${twoDigits(d.getHours())}:${twoDigits(d.getMinutes())}:${twoDigits(d.getSeconds())}`
}

/** The package's file name: the address after its last "/", percent-decoded. */
export function fileNameOf(url: string): string {
  const last = url.slice(url.lastIndexOf('/') + 1)
  try {
    return decodeURIComponent(last)
  } catch {
    return last
  }
}

/**
 * The downloads this page has asked the updater for and not yet had answered, by the file name asked
 * for. The panel goes with the menu while its download goes on, and the updater keeps no lock on a
 * file's partial download: a second call for the same name, from the panel opened again, would write
 * into the first one's, which then passes its own check and is named the package. A panel asked for
 * a file already coming waits for that call (the same package) or lets it end first (another one).
 */
const downloads = new Map<string, { url: string; sha256: string; answer: Promise<string> }>()

function downloadOnce(url: string, sha256: string, filename: string): Promise<string> {
  const earlier = downloads.get(filename)
  if (earlier && earlier.url === url && earlier.sha256 === sha256) return earlier.answer
  const answer = (earlier ? earlier.answer.then(() => {}, () => {}) : Promise.resolve()).then(() =>
    invoke<string>('update_download', { url, sha256, filename }),
  )
  const entry = { url, sha256, answer }
  downloads.set(filename, entry)
  const forget = () => {
    if (downloads.get(filename) === entry) downloads.delete(filename)
  }
  answer.then(forget, forget)
  return answer
}

/** The update panel's state and actions; the state lives as long as the panel. */
export function useUpdateCheck(props: { product: string; channel?: string; siteBase?: string }) {
  const i18n = useI18nStore()
  const state = ref<UpdateState>('idle')
  const current = ref('')
  const newVersion = ref('')
  const note = ref('')
  const url = ref('')
  const sha256 = ref('')
  const fileName = ref('')
  const platform = ref('')
  const progress = ref(0)
  const path = ref('')
  const error = ref('')
  const stored = Number(readKey(lastCheckKey(props.product)))
  const lastCheckAt = ref(Number.isFinite(stored) && stored > 0 ? stored : 0)
  const lastCheckText = ref('')
  const toast = ref<{ message: string; tone: 'ok' | 'warn' } | null>(null)
  let toastTimer: ReturnType<typeof setTimeout> | null = null
  let offProgress: (() => void) | null = null

  const pageUrl = computed(() => `${props.siteBase ?? DEFAULT_SITE_BASE}/software/${props.product}`)

  function showToast(message: string, tone: 'ok' | 'warn'): void {
    toast.value = { message, tone }
    if (toastTimer) clearTimeout(toastTimer)
    toastTimer = setTimeout(() => {
      toast.value = null
      toastTimer = null
    }, PANEL_TOAST_MS)
  }

  function fail(text: string, silent = false): void {
    error.value = text
    state.value = silent ? 'idle' : 'failed'
  }

  async function check(silent: boolean): Promise<void> {
    if (state.value === 'checking' || state.value === 'downloading') return
    state.value = 'checking'
    error.value = ''
    current.value = await appVersion().then(
      (v) => (typeof v === 'string' && v ? v : '0.0.0'),
      () => '0.0.0',
    )
    let answer: CheckAnswer
    try {
      answer = await invoke<CheckAnswer>('update_check', { product: props.product, channel: props.channel ?? 'stable', current: current.value })
    } catch (e) {
      console.warn('[update]', errorText(e))
      return fail(errorText(e), silent)
    }
    const now = Date.now()
    writeKey(lastCheckKey(props.product), String(now))
    lastCheckAt.value = now
    lastCheckText.value = timeOfDay(now)
    switch (answer?.state) {
      case 'available': {
        const m = answer.manifest ?? {}
        newVersion.value = m.version ?? ''
        note.value = m.note ?? ''
        try {
          platform.value = await invoke<string>('update_platform')
        } catch (e) {
          return fail(errorText(e), silent)
        }
        const file = m.files?.[platform.value]
        url.value = file?.url ?? ''
        sha256.value = file?.sha256 ?? ''
        fileName.value = url.value ? fileNameOf(url.value) : ''
        state.value = 'available'
        showToast(i18n.t('upd.foundToast', { v: newVersion.value }), 'warn')
        return
      }
      case 'latest':
        state.value = 'latest'
        if (!silent) showToast(i18n.t('upd.latestToast', { v: current.value }), 'ok')
        return
      case 'no_release':
        state.value = 'none'
        if (!silent) showToast(i18n.t('upd.none'), 'ok')
        return
      default:
        console.warn('[update]', answer)
        fail(answer?.reason || 'invalid', silent)
    }
  }

  function stopListening(): void {
    offProgress?.()
    offProgress = null
  }

  async function download(): Promise<void> {
    if (!sha256.value) return fail(i18n.t('upd.noChecksum'))
    state.value = 'downloading'
    progress.value = 0
    stopListening()
    try {
      offProgress = await listen('update:progress', (payload) => {
        const p = payload as Progress
        if (p && p.total > 0) progress.value = Math.min(99, Math.floor((p.downloaded / p.total) * 100))
      })
      path.value = await downloadOnce(url.value, sha256.value, fileName.value || `${props.product}-${newVersion.value}`)
      progress.value = 100
      state.value = 'ready'
    } catch (e) {
      fail(errorText(e))
    } finally {
      stopListening()
    }
  }

  async function apply(): Promise<void> {
    try {
      await invoke('update_apply', { newPath: path.value })
      await closeWindow()
    } catch (e) {
      fail(errorText(e))
    }
  }

  // Hand-offs to the desktop: sent without waiting; only a failure shows.
  function openPage(): void {
    invoke('update_open', { url: pageUrl.value }).catch((e) => fail(errorText(e)))
  }
  function reveal(): void {
    invoke('update_reveal', { path: path.value }).catch((e) => fail(errorText(e)))
  }

  /** A silent check when the last answered one is more than a day old. */
  function start(): void {
    if (Date.now() - lastCheckAt.value > CHECK_INTERVAL_MS) void check(true)
  }
  function dispose(): void {
    stopListening()
    if (toastTimer) clearTimeout(toastTimer)
    toastTimer = null
  }

  return {
    state, current, newVersion, note, url, sha256, fileName, platform, progress, path, error, lastCheckAt, lastCheckText, toast,
    pageUrl, check, download, apply, openPage, reveal, start, dispose,
  }
}
