export interface SerialSettings {
  port: string
  baudRate: number
  dataBits: number
  stopBits: number
  parity: 'none' | 'even' | 'odd'
  flowControl: 'none' | 'rtscts' | 'xonxoff'
}

export interface SerialPortInfo {
  port_name: string
  description?: string | null
}

export const STANDARD_BAUDS = [1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200]

/** The baud choices: the standard ones, plus the record's own when it is a positive whole number outside them. */
export function baudChoices(current: number): number[] {
  return Number.isInteger(current) && current > 0 && !STANDARD_BAUDS.includes(current) ? [...STANDARD_BAUDS, current] : STANDARD_BAUDS
}

export function defaultPort(userAgent: string): string {
  if (/Windows/i.test(userAgent)) return 'COM1'
  if (/Mac/i.test(userAgent)) return '/dev/tty.usbserial'
  return '/dev/ttyUSB0'
}

/** The port to fill into an empty field after a listing, or null to leave the field as it is. */
export function portToFill(current: string, listed: SerialPortInfo[], userAgent: string): string | null {
  if (current) return null
  return listed[0]?.port_name ?? defaultPort(userAgent)
}
