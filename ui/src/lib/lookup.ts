/**
 * The items by their key, the first of each key kept (as a search from the start finds it): a table of
 * thousands of rows looks each one's live reading up at once, rather than searching the list per row.
 */
export function indexFirst<T, K>(items: readonly T[], key: (item: T) => K): Map<K, T> {
  const out = new Map<K, T>()
  for (const item of items) {
    const k = key(item)
    if (!out.has(k)) out.set(k, item)
  }
  return out
}
