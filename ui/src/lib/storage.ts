// Local storage that never throws: a page without storage keeps working with defaults.
export function readKey(key: string): string | null {
  try {
    return window.localStorage.getItem(key)
  } catch {
    return null
  }
}

// More characters than any browser keeps for one origin (10 MiB at most, a byte or more each): such
// a text is refused, and only after the browser has copied it, which for a project of tens of MiB
// costs the page most of a second.
const MAX_STORED_CHARS = 11 * 1024 * 1024

export function writeKey(key: string, value: string): void {
  if (value.length > MAX_STORED_CHARS) {
    removeKey(key)
    return
  }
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
