import { computed, type ComputedRef } from 'vue'
import { deviceIdsOf } from '../../protocols/served'
import { useI18nStore } from '../../stores/i18n'

/**
 * The empty text of a view that needs a device: `text` while some protocol has one; while none
 * has, the list on the left is empty and Start is disabled, so it says how to make one instead.
 */
export function useNoDeviceText(text: () => string): ComputedRef<string> {
  const i18n = useI18nStore()
  return computed(() => (deviceIdsOf().length === 0 ? i18n.t('sidebar.empty') : text()))
}
