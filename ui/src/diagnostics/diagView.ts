// What the diagnostics dialog shows, derived from the core's snapshot: environment rows, cards,
// stream rows, device summaries, finding texts and the uptime text.
import type { Translate } from '../lib/display'

export type HealthLevel = 'ok' | 'warn' | 'err'

export interface Finding {
  id: string
  severity: string
  detail?: unknown
}

export interface DiagSnapshot {
  env?: {
    os?: string | null
    arch?: string
    cores?: number | null
    ram_total_mb?: number | null
    rdp_session?: boolean | null
    gpu_adapters?: string[]
    software_rendering_suspect?: boolean
    webview2?: { pv?: string; hive?: string } | null
    /** Present where the desktop window is WebKitGTK (no WebView2 there); null in browser mode. */
    webkitgtk?: string | null
  }
  process?: {
    self_proc?: { rss_mb?: number }
    tree?: { rss_mb?: number; proc_count?: number; cpu_pct?: number }
    history?: { cpu_pct?: number[]; rss_mb?: number[] }
  }
  health?: { level?: string; findings?: Finding[] }
  streams?: { key: string; expected_hz?: number | null; actual_hz?: number | null; stalled_for_s?: number | null }[]
  uptime_s?: number
  app_stats?: Record<string, unknown>
}

export const DETAIL_MAX = 160

export function uptimeText(u: number): string {
  const h = Math.floor(u / 3600)
  const m = Math.floor((u % 3600) / 60)
  const two = (v: number) => String(v).padStart(2, '0')
  return h > 0 ? `${h}h${two(m)}m` : `${m}m${two(u % 60)}s`
}

export function detailText(detail: unknown): string {
  if (detail === null || detail === undefined) return ''
  let text: string
  try {
    text = JSON.stringify(detail) ?? String(detail)
  } catch {
    text = String(detail)
  }
  return text.length > DETAIL_MAX ? text.slice(0, DETAIL_MAX) + '…' : text
}

export function healthColour(level: string): 'error' | 'warn' | 'ok' {
  return level === 'err' || level === 'offline' || level === 'stalled' || level === 'refused' ? 'error' : level === 'warn' ? 'warn' : 'ok'
}

export function severityColour(severity: string): 'error' | 'warn' | 'muted' {
  return severity === 'crit' ? 'error' : severity === 'warn' ? 'warn' : 'muted'
}

export function findingRows(findings: readonly Finding[], t: Translate) {
  return findings.map((f) => ({ id: f.id, severity: f.severity, label: t('diag.finding.' + f.id), detailText: detailText(f.detail) }))
}

export function envRows(snap: DiagSnapshot | null, t: Translate): { label: string; value: string }[] {
  const env = snap?.env
  if (!snap || !env) return []
  const dash = '—'
  const rdp = env.rdp_session === null || env.rdp_session === undefined ? t('diag.env.unknown') : env.rdp_session ? t('diag.yes') : t('diag.no')
  return [
    { label: t('diag.env.os'), value: env.os ?? dash },
    { label: t('diag.env.arch'), value: env.arch ?? dash },
    { label: t('diag.env.cores'), value: env.cores === null || env.cores === undefined ? dash : String(env.cores) },
    { label: t('diag.env.ram'), value: env.ram_total_mb === null || env.ram_total_mb === undefined ? dash : (env.ram_total_mb / 1024).toFixed(1) + ' GB' },
    { label: t('diag.env.rdp'), value: rdp },
    { label: t('diag.env.gpu'), value: env.gpu_adapters?.length ? env.gpu_adapters.join(', ') : dash },
    { label: t('diag.env.rendering'), value: env.software_rendering_suspect === true ? t('diag.env.software') : t('diag.env.hardware') },
    'webkitgtk' in env
      ? { label: t('diag.env.webkitgtk'), value: env.webkitgtk ?? dash }
      : { label: t('diag.env.webview2'), value: env.webview2 ? `${env.webview2.pv} (${env.webview2.hive})` : t('diag.env.unknown') },
  ]
}

export interface DiagCard {
  label: string
  value: string
  unit?: string
  hint?: string
  tone?: string
}

export function cards(snap: DiagSnapshot | null, t: Translate): DiagCard[] {
  if (!snap) return []
  const p = snap.process ?? {}
  const treeRss = p.tree?.rss_mb ?? 0
  return [
    { label: t('diag.proc.self'), value: (p.self_proc?.rss_mb ?? 0).toFixed(1), unit: 'MB' },
    { label: t('diag.proc.tree'), value: treeRss.toFixed(0), unit: 'MB', hint: `${p.tree?.proc_count ?? 0} procs`, tone: treeRss > 1024 ? 'warn' : undefined },
    { label: 'CPU', value: (p.tree?.cpu_pct ?? 0).toFixed(0), unit: '% core' },
    { label: t('diag.uptime'), value: uptimeText(snap.uptime_s ?? 0) },
  ]
}

export function rateText(v: number | null | undefined): string {
  return v === null || v === undefined ? '—' : v.toFixed(1) + '/s'
}

export function stalledText(v: number | null | undefined): string {
  return v === null || v === undefined ? '—' : v.toFixed(0) + 's'
}

export function streamRows(snap: DiagSnapshot | null) {
  return (snap?.streams ?? []).map((s) => ({
    key: s.key,
    expectedHz: s.expected_hz ?? null,
    actualHz: s.actual_hz ?? null,
    stalledForS: s.stalled_for_s ?? null,
    actualWarn: s.actual_hz === 0 && !!s.expected_hz,
    stalledError: s.stalled_for_s !== null && s.stalled_for_s !== undefined,
  }))
}

function plain(v: unknown): string {
  return typeof v === 'object' && v !== null ? JSON.stringify(v) : String(v)
}

/** One section per provider: its members as rows, or one row "value". */
export function appStatSections(snap: DiagSnapshot | null): { name: string; rows: { name: string; value: string }[] }[] {
  return Object.entries(snap?.app_stats ?? {}).map(([name, value]) => ({
    name,
    rows:
      typeof value === 'object' && value !== null && !Array.isArray(value)
        ? Object.entries(value).map(([k, v]) => ({ name: k, value: plain(v) }))
        : [{ name: 'value', value: plain(value) }],
  }))
}

/** The report file's stamp from the local clock: YYYYMMDD-HHMMSS. */
export function reportStamp(d: Date): string {
  const two = (v: number) => String(v).padStart(2, '0')
  return `${d.getFullYear()}${two(d.getMonth() + 1)}${two(d.getDate())}-${two(d.getHours())}${two(d.getMinutes())}${two(d.getSeconds())}`
}
