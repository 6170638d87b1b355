import { ref } from 'vue'

export const STORE_ERROR_MS = 8000

/** A store's error text that clears itself 8 seconds after each new error. */
export function useTimedError() {
  const error = ref<string | null>(null)
  let timer: ReturnType<typeof setTimeout> | null = null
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
