import type { VueWrapper } from '@vue/test-utils'
import { expect } from 'vitest'

/**
 * What a table that draws only the rows in view (over its `.table-wrap`, rows of `rowHeight` pixels)
 * shows: a screenful at first, beginning with `first`; after a scroll to row `deep`, still a
 * screenful, with `deepRow` among it; and with `query` in the `filter` field, only `found`.
 * `drawn` lists the drawn rows as their cells' texts.
 */
export async function expectWindowed(
  w: VueWrapper,
  drawn: () => string[][],
  t: { rowHeight: number; first: string[]; deep: number; deepRow: string[]; filter: string; query: string; found: string[] },
): Promise<void> {
  expect(drawn().length).toBeLessThan(60)
  expect(drawn()[0]).toEqual(t.first)
  const scroller = w.get('.table-wrap')
  ;(scroller.element as HTMLElement).scrollTop = t.rowHeight * t.deep
  await scroller.trigger('scroll')
  expect(drawn().length).toBeLessThan(60)
  expect(drawn()).toContainEqual(t.deepRow)
  await w.get(`${t.filter} input`).setValue(t.query)
  expect(drawn()).toEqual([t.found])
}
