// Local storage that never throws: a page without storage keeps working with defaults.
export function readKey(key: string): string | null {
  try {
    return window.localStorage.getItem(key)
  } catch {
    return null
  }
}

export function writeKey(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value)
  } catch {
    // Storage full (a project of tens of MiB) or denied: the value lasts for this page only, and
    // the key's older value goes, so that a page opened later does not take it for the current one.
    removeKey(key)
  }
}

export function removeKey(key: string): void {
  try {
    window.localStorage.removeItem(key)
  } catch {
    /* nothing to remove */
  }
}
