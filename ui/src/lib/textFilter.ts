/**
 * The items one of whose texts holds the query, trimmed and in any case, in their order; the list
 * itself for an empty query, so that a list nobody filters is not copied.
 */
export function filterByText<T>(items: readonly T[], query: string, textsOf: (item: T) => readonly string[]): readonly T[] {
  const q = query.trim().toLowerCase()
  if (!q) return items
  return items.filter((item) => textsOf(item).some((text) => text.toLowerCase().includes(q)))
}
