// Numbers typed into the curve editors of every protocol.

/**
 * A typed number as the whole number from 0 that a project holds in a period of milliseconds or a
 * seed: another (-5, 2.5) would make the core refuse the whole project text as unreadable rather than
 * name the curve's own rule (a period of 0 is then refused as such). Not a finite number: unchanged.
 */
export function wholeFromZero(n: number): number {
  return Number.isFinite(n) ? Math.max(0, Math.round(n)) : n
}
