// The parts of one DL/T 645 frame as the traffic view marks them: start, address, second start,
// control code, length, DATA, checksum and end. Leading wake-up octets (0xFE) are their own part.
export type DltPart = 'wake' | 'start' | 'addr' | 'start2' | 'ctrl' | 'len' | 'data' | 'cs' | 'end'

export interface DltSegment {
  part: DltPart
  bytes: number[]
}

/** Address octets per edition: 4 for 1997, 6 for 2007. */
export function addressLength(version: '1997' | '2007'): number {
  return version === '1997' ? 4 : 6
}

/** Splits a frame; octets that do not form one come back as one DATA part. */
export function frameSegments(raw: readonly number[], version: '1997' | '2007'): DltSegment[] {
  let at = 0
  while (at < raw.length && raw[at] === 0xfe) at++
  const a = addressLength(version)
  const len = raw[at + a + 3]
  const whole = raw[at] === 0x68 && raw[at + a + 1] === 0x68 && len !== undefined && raw.length >= at + a + 6 + len
  if (!whole) return [{ part: 'data', bytes: [...raw] }]
  const out: DltSegment[] = []
  const push = (part: DltPart, from: number, to: number) => {
    if (to > from) out.push({ part, bytes: raw.slice(from, to) })
  }
  push('wake', 0, at)
  push('start', at, at + 1)
  push('addr', at + 1, at + 1 + a)
  push('start2', at + 1 + a, at + 2 + a)
  push('ctrl', at + 2 + a, at + 3 + a)
  push('len', at + 3 + a, at + 4 + a)
  push('data', at + 4 + a, at + 4 + a + len)
  push('cs', at + 4 + a + len, at + 5 + a + len)
  push('end', at + 5 + a + len, at + 6 + a + len)
  return out
}

/** The text key of a control code: its function (low 5 bits), reply or error by bits 7 and 6. */
export function controlKey(control: number): string {
  if (control & 0x80) return control & 0x40 ? 'dlt.ctrlError' : 'dlt.ctrlReply'
  switch (control & 0x1f) {
    case 0x11: case 0x01: case 0x12: case 0x02: return 'dlt.ctrlRead'
    case 0x13: case 0x03: return 'dlt.ctrlReadAddr'
    case 0x15: case 0x0a: return 'dlt.ctrlWriteAddr'
    case 0x16: return 'dlt.ctrlFreeze'
    case 0x14: case 0x04: return 'dlt.ctrlWrite'
    case 0x08: return 'dlt.ctrlBroadcast'
    case 0x19: case 0x10: return 'dlt.ctrlMaxDemandClear'
    default: return 'dlt.ctrlUnknown'
  }
}
