import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { expect } from 'vitest'
import { defineComponent, h, ref, type Component } from 'vue'
import WorkspaceView from '../../src/components/workspace/WorkspaceView.vue'

/** `view` with `props` inside a workspace view that `shown` shows or hides, as the page holds it. */
export async function inWorkspaceView(view: Component, props: Record<string, unknown>) {
  const shown = ref(true)
  const Host = defineComponent({ setup: () => () => h(WorkspaceView, { shown: shown.value, name: 'test-data' }, () => h(view, props)) })
  const w = mount(Host, { attachTo: document.body })
  await flushPromises()
  return { w, shown }
}

/**
 * Runs the steps of a view that takes live values while hidden and shown: each shows or hides the
 * view, brings a value at a tick (`tick(value)`, none for null) and expects the text `shownText()`
 * reads and how often the component `drawing` (or the one it finds) drew.
 */
export async function expectDrawnOnlyWhenShown(
  w: VueWrapper,
  drawing: Component | (() => VueWrapper),
  shown: { value: boolean },
  tick: (value: number) => void,
  shownText: () => string,
  steps: [shown: boolean, value: number | null, text: string, draws: number][],
): Promise<void> {
  const draws = countDraws(typeof drawing === 'function' ? (drawing as () => VueWrapper)().vm : w.findComponent(drawing).vm)
  for (const [index, [isShown, value, text, expected]] of steps.entries()) {
    draws.n = 0
    shown.value = isShown
    if (value !== null) tick(value)
    await flushPromises()
    expect([shownText(), draws.n], `step ${index + 1}`).toEqual([text, expected])
  }
}

/** Counts from now on how often the component `vm` draws itself (`n`, which the caller may reset). */
export function countDraws(vm: { $: unknown }): { n: number } {
  const instance = vm.$ as { render: (...a: unknown[]) => unknown }
  const render = instance.render
  const draws = { n: 0 }
  instance.render = function (this: unknown, ...a: unknown[]) {
    draws.n++
    return render.apply(this, a)
  }
  return draws
}
