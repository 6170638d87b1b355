import type { Locale } from '../i18n/texts'
import { translate } from '../stores/i18n'

// The core says a listener could not be opened as "failed to bind TCP listener <address>:<port>:
// <system text> (os error <n>)"; the system text is the platform's own, often in English, and
// does not say what to change in the device.
const BIND = /failed to bind \w* ?listener (\S+):(\d+):.*\(os error (\d+)\)/
const DENIED = new Set([13, 10013]) // EACCES, WSAEACCES
const IN_USE = new Set([98, 48, 10048]) // EADDRINUSE (Linux, macOS), WSAEADDRINUSE
const NO_ADDRESS = new Set([99, 49, 10049]) // EADDRNOTAVAIL, WSAEADDRNOTAVAIL

/** What the user can change when a device could not open its port; empty for any other failure. */
export function bindHint(locale: Locale, e: string): string {
  const m = BIND.exec(e)
  if (!m) return ''
  const [address, port, code] = [m[1], Number(m[2]), Number(m[3])]
  if (DENIED.has(code) && port < 1024) return translate(locale, 'proj.portPrivileged', { port, suggest: port + 1000 })
  if (IN_USE.has(code)) return translate(locale, 'proj.portInUse', { port })
  if (NO_ADDRESS.has(code)) return translate(locale, 'proj.addressMissing', { address })
  return ''
}

/** "Start failed: {e}" in the protocol's text, followed on its own line by what to change when the port could not be opened. */
export function startFailedText(locale: Locale, key: string, e: string): string {
  const hint = bindHint(locale, e)
  const text = translate(locale, key, { e })
  return hint ? `${text}\n${hint}` : text
}
