import type { Locale } from '../i18n/texts'
import { translate } from '../stores/i18n'

// The core says a listener could not be opened as "failed to bind TCP listener <address>:<port>:
// <system text> (os error <n>)"; the system text is the platform's own, often in English, and
// does not say what to change in the device.
const BIND = /failed to bind \w* ?listener (\S+):(\d+):.*\(os error (\d+)\)/
const DENIED = new Set([13, 10013]) // EACCES, WSAEACCES
const IN_USE = new Set([98, 48, 10048]) // EADDRINUSE (Linux, macOS), WSAEADDRINUSE
const NO_ADDRESS = new Set([99, 49, 10049]) // EADDRNOTAVAIL, WSAEADDRNOTAVAIL

// A serial port it could not open: "serial port open failed: open <path> failed: <system text>",
// the system text without a number; the words are those of a POSIX system in the C locale.
const SERIAL = /serial port open failed: open (.+?) failed: (.*)$/m
const SERIAL_HINTS: readonly [RegExp, string][] = [
  [/no such file|cannot find|not found/i, 'proj.serialMissing'],
  [/permission denied|access is denied/i, 'proj.serialDenied'],
  [/busy|in use/i, 'proj.serialBusy'],
]

// A bind address that is no address at all: "invalid endpoint URI: cannot parse IP: <text>".
const NOT_AN_ADDRESS = /cannot parse IP: (.+)$/m

/** What the user can change when a device could not open its port; empty for any other failure. */
export function bindHint(locale: Locale, e: string): string {
  const bad = NOT_AN_ADDRESS.exec(e)
  if (bad) return translate(locale, 'proj.addressBad', { address: bad[1].trim() })
  const m = BIND.exec(e)
  if (m) {
    const [address, port, code] = [m[1], Number(m[2]), Number(m[3])]
    if (DENIED.has(code) && port < 1024) return translate(locale, 'proj.portPrivileged', { port, suggest: port + 1000 })
    if (IN_USE.has(code)) return translate(locale, 'proj.portInUse', { port })
    if (NO_ADDRESS.has(code)) return translate(locale, 'proj.addressMissing', { address })
    return ''
  }
  const s = SERIAL.exec(e)
  const key = s && SERIAL_HINTS.find(([words]) => words.test(s[2]))?.[1]
  return key ? translate(locale, key, { path: s[1] }) : ''
}

// A serial line that ended under a running device: "connection closed: serial port <path> closed"
// (the adapter unplugged, or the other end of a virtual pair gone).
const SERIAL_GONE = /serial port (.+) closed$/m

/** What the user can do about a device that stopped serving by itself; empty when the text says nothing known. */
export function faultHint(locale: Locale, e: string): string {
  const gone = SERIAL_GONE.exec(e)
  return gone ? translate(locale, 'proj.serialGone', { path: gone[1] }) : ''
}

/** "Start failed: {e}" in the protocol's text, followed on its own line by what to change when the port could not be opened. */
export function startFailedText(locale: Locale, key: string, e: string): string {
  const hint = bindHint(locale, e)
  const text = translate(locale, key, { e })
  return hint ? `${text}\n${hint}` : text
}

// A number the project's format cannot hold, as the core's reader words it: "invalid value:
// integer `70000`, expected u16". The fields the dialogs leave to the core are ports and limits.
const OUT_OF_RANGE = /invalid value: integer `(-?\d+)`, expected u(8|16|32)\b/
const UNSIGNED_MAX: Record<string, number> = { 8: 255, 16: 65535, 32: 4294967295 }

/** A refused project's text, followed on its own line by what to change when a number is out of range. */
export function refusedProjectText(locale: Locale, e: string): string {
  const m = OUT_OF_RANGE.exec(e)
  return m ? `${e}\n${translate(locale, 'proj.outOfRange', { n: m[1], max: UNSIGNED_MAX[m[2]] })}` : e
}

/** The TCP port or the serial path a start failure names, for finding the device it belongs to. */
export function failedEndpoint(e: string): { port: number } | { path: string } | null {
  const m = BIND.exec(e)
  if (m) return { port: Number(m[2]) }
  const s = SERIAL.exec(e)
  return s ? { path: s[1] } : null
}

/** Where a device listens: its TCP port, or the path of its serial port. */
export type Endpoint = { port: number } | { path: string }

/**
 * The devices a refused start of several devices names: the one whose id the text quotes, else
 * those whose port or serial path the text says could not be opened; when it names neither, the
 * only device there is; else none.
 */
export function devicesNamed<D extends { id: string }>(e: string, devices: readonly D[], endpointOf: (d: D) => Endpoint | null): string[] {
  if (devices.length === 1) return [devices[0].id]
  const quoted = devices.filter((d) => e.includes(`'${d.id}'`))
  if (quoted.length) return quoted.map((d) => d.id)
  const failed = failedEndpoint(e)
  if (!failed) return []
  return devices
    .filter((d) => {
      const own = endpointOf(d)
      return own !== null && ('port' in failed ? 'port' in own && own.port === failed.port : 'path' in own && own.path === failed.path)
    })
    .map((d) => d.id)
}
