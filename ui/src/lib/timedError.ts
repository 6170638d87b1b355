import { ref } from 'vue'
import { isUnreachable, onAnswering } from '../bridge'

export const STORE_ERROR_MS = 8000

/**
 * A store's error text that clears itself 8 seconds after each new error, or as soon as the program
 * answers again when the text said it did not.
 */
export function useTimedError() {
  const error = ref<string | null>(null)
  let timer: ReturnType<typeof setTimeout> | null = null
  onAnswering(() => {
    if (error.value === null || !isUnreachable(error.value)) return
    error.value = null
    if (timer) clearTimeout(timer)
    timer = null
  })
  function showError(text: string): void {
    error.value = text
    if (timer) clearTimeout(timer)
    timer = setTimeout(() => {
      error.value = null
      timer = null
    }, STORE_ERROR_MS)
  }
  return { error, showError }
}
