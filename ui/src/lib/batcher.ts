/**
 * Collects event payloads and hands them over once per animation frame, so a burst of
 * thousands of events per second costs one reactive update per drawn frame.
 */
export class FrameBatcher<T> {
  private pending: T[] = []
  private scheduled = false

  constructor(private readonly apply: (batch: T[]) => void) {}

  push(item: T): void {
    this.pending.push(item)
    if (this.scheduled) return
    this.scheduled = true
    const run = () => this.flush()
    // A hidden page gets no animation frames; the timer keeps counters moving there.
    if (typeof requestAnimationFrame === 'function' && !document.hidden) requestAnimationFrame(run)
    else setTimeout(run, 100)
  }

  flush(): void {
    this.scheduled = false
    if (this.pending.length === 0) return
    const batch = this.pending
    this.pending = []
    this.apply(batch)
  }

  drop(): void {
    this.pending = []
  }
}
