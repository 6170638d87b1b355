import { onBeforeUnmount, onMounted } from 'vue'
import { initBridge } from './events'

/**
 * A view's event handlers, registered once the event stream is open and removed when the view
 * goes, also when it goes before the stream opened (then they are never registered).
 */
export function useBridgeEvents(register: () => (() => void)[]): void {
  let offs: (() => void)[] = []
  let alive = true
  onMounted(async () => {
    try {
      await initBridge()
    } catch {
      return
    }
    if (alive) offs = register()
  })
  onBeforeUnmount(() => {
    alive = false
    offs.forEach((off) => off())
  })
}
