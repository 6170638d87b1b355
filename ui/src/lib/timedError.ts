import { ref } from 'vue'
import { isUnreachable, onAnswering, toBeTold } from '../bridge'

export const STORE_ERROR_MS = 8000

/**
 * A store's error text that clears itself 8 seconds after each new error, or as soon as the program
 * answers again when the text said it did not; the store takes it down itself when a later change
 * of its project is taken.
 */
export function useTimedError() {
  const error = ref<string | null>(null)
  let timer: ReturnType<typeof setTimeout> | null = null
  /** Takes the error down now: what it said is out of date. */
  function clearError(): void {
    error.value = null
    if (timer) clearTimeout(timer)
    timer = null
  }
  onAnswering(() => {
    if (error.value !== null && isUnreachable(error.value)) clearError()
  })
  function showError(text: string): void {
    if (!toBeTold(text)) return
    error.value = text
    if (timer) clearTimeout(timer)
    timer = setTimeout(() => {
      error.value = null
      timer = null
    }, STORE_ERROR_MS)
  }
  return { error, showError, clearError }
}
