import { toRaw } from 'vue'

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

/**
 * Finds rows by key in lists that are replaced whole rather than changed in place (a device's live
 * point rows): each list gets its index at its first look-up, so that the live value of one point
 * of many thousands finds its row at once. The rows found are those of the list as given (reactive
 * ones for a reactive list, plain ones for a plain list).
 */
export function rowIndex<R, K>(keyOf: (row: R) => K): (rows: readonly R[], key: K) => R | undefined {
  const indexes = new WeakMap<readonly R[], Map<K, R>>()
  return (rows, key) => {
    const list = toRaw(rows)
    let index = indexes.get(list)
    if (!index) {
      index = indexFirst(rows, keyOf)
      indexes.set(list, index)
    }
    return index.get(key)
  }
}
