/** Byte totals of the status bar: 1023B, 1.0KB, 1.00MB. */
export function formatBytes(n: number): string {
  if (n < 1024) return `${n}B`
  if (n < 1048576) return `${(n / 1024).toFixed(1)}KB`
  return `${(n / 1048576).toFixed(2)}MB`
}

const LOCALE_TAGS = { zh: 'zh-CN', en: 'en' } as const
const groupedFormats = new Map<string, Intl.NumberFormat>()
const compactFormats = new Map<string, Intl.NumberFormat>()
const formatOf = (cache: Map<string, Intl.NumberFormat>, locale: 'zh' | 'en', options: Intl.NumberFormatOptions) => {
  let f = cache.get(locale)
  if (!f) cache.set(locale, (f = new Intl.NumberFormat(LOCALE_TAGS[locale], options)))
  return f
}

/** A whole count with its digits grouped in the page's language: 12,345,678. */
export function groupedCount(n: number, locale: 'zh' | 'en'): string {
  return formatOf(groupedFormats, locale, { maximumFractionDigits: 0 }).format(n)
}

/**
 * A count that keeps to a few characters however long it runs: exact below 10,000 (as 9999), then in the
 * language's short form with one decimal (12.3K, 1.2M; 1.2万, 1234.6万, 1.2亿).
 */
export function shortCount(n: number, locale: 'zh' | 'en'): string {
  if (n < 10000) return String(n)
  return formatOf(compactFormats, locale, { notation: 'compact', maximumFractionDigits: 1 }).format(n)
}

function hex2(byte: number): string {
  return (byte & 0xff).toString(16).toUpperCase().padStart(2, '0')
}

/** Octets as upper-case hex pairs separated by single spaces. */
export function hexText(bytes: readonly number[] | null | undefined): string {
  if (!bytes) return ''
  let out = ''
  for (let i = 0; i < bytes.length; i++) out += (i ? ' ' : '') + hex2(bytes[i])
  return out
}

export interface HexRow {
  offset: string
  hex: string
  ascii: string
}

const HEX_ROW = 8
const HEX_COLUMN_WIDTH = HEX_ROW * 3 - 1

/** Rows of the hex dump: 8 bytes each, offset in 4 hex digits, hex column padded to 23 characters. */
export function hexRows(bytes: readonly number[] | null | undefined): HexRow[] {
  const rows: HexRow[] = []
  if (!bytes) return rows
  for (let at = 0; at < bytes.length; at += HEX_ROW) {
    const chunk = bytes.slice(at, at + HEX_ROW)
    rows.push({
      offset: at.toString(16).toUpperCase().padStart(4, '0'),
      hex: chunk.map(hex2).join(' ').padEnd(HEX_COLUMN_WIDTH, ' '),
      ascii: chunk.map((b) => ((b & 0xff) >= 32 && (b & 0xff) <= 126 ? String.fromCharCode(b & 0xff) : '.')).join(''),
    })
  }
  return rows
}

export interface SparkGeometry {
  path: string
  last: { x: string; y: string }
}

/** Line of the small chart in a 60 by 24 box; null with fewer than two points. */
export function sparkline(points: readonly number[]): SparkGeometry | null {
  const n = points.length
  if (n < 2) return null
  const m = Math.max(1, ...points)
  const coords = points.map((value, i) => ({ x: ((i * 60) / (n - 1)).toFixed(1), y: (22 - (value / m) * 20).toFixed(1) }))
  return { path: coords.map((c, i) => `${i ? 'L' : 'M'}${c.x} ${c.y}`).join(' '), last: coords[n - 1] }
}

const two = (v: number) => String(v).padStart(2, '0')

/** Local time as 09:05:03.042. */
export function timeText(ms: number): string {
  const d = new Date(ms)
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.${String(d.getMilliseconds()).padStart(3, '0')}`
}

/** Local date and time as 2026-01-02 09:05:03.042. */
export function dateTimeText(ms: number): string {
  const d = new Date(ms)
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${timeText(ms)}`
}

/** Puts the bytes on the clipboard as hex text; a refused clipboard is ignored. */
export async function copyHexText(bytes: readonly number[] | null | undefined): Promise<void> {
  try {
    await navigator.clipboard.writeText(hexText(bytes))
  } catch {
    /* the clipboard may be refused; nothing to tell */
  }
}

/** Last path component with a leading "tty." or "cu." removed; "—" for an empty path. */
export function shortPortName(path: string): string {
  if (!path) return '—'
  const parts = path.split(/[/\\]/)
  const last = parts[parts.length - 1] ?? ''
  return last.replace(/^(tty\.|cu\.)/, '')
}

/** Port path of a serial text: without "serial://" and without the query. */
export function serialPath(uri: string): string {
  const body = uri.startsWith('serial://') ? uri.slice('serial://'.length) : uri
  const q = body.indexOf('?')
  return q >= 0 ? body.slice(0, q) : body
}
