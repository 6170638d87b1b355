import { computed, inject, provide, type InjectionKey, type Ref } from 'vue'

// Views stay mounted while hidden (they keep their scroll and filters). A hidden view's stores go on
// taking every record, but what it draws from them can wait until it shows again.
const VIEW_SHOWN: InjectionKey<Readonly<Ref<boolean>>> = Symbol('view shown')

/** Tells the components below whether their view is the one shown. */
export function provideViewShown(shown: () => boolean): void {
  provide(VIEW_SHOWN, computed(shown))
}

/** Whether the view this component is in is shown; true outside any view. */
export function useViewShown(): Readonly<Ref<boolean>> {
  return inject(VIEW_SHOWN, computed(() => true), false)
}
