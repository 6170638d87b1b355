import { computed, ref, watch } from 'vue'
import { useI18nStore, type TextParams } from '../stores/i18n'

/** A text the page words itself, as its key and parameters. */
export type Wording = readonly [key: string, params?: TextParams]

export interface DeviceDialogOptions {
  show: () => boolean
  /** Fills the form for the device edited, or for a new one, each time the dialog opens. */
  onOpen: () => void | Promise<void>
  close: () => void
}

/**
 * What every protocol's device dialog shares: the basic and advanced tabs, opening on the basic tab
 * with no error shown, and a save that closes the dialog or keeps everything entered with the
 * store's reason in the error line. A second save while one runs does nothing.
 */
export function useDeviceDialog(opts: DeviceDialogOptions) {
  const i18n = useI18nStore()
  const tab = ref('basic')
  const tabs = computed(() => [
    { id: 'basic', label: i18n.t('dlg.basic') },
    { id: 'advanced', label: i18n.t('dlg.advanced') },
  ])
  const errorLine = ref('')
  const saving = ref(false)

  watch(
    opts.show,
    (open) => {
      if (!open) return
      tab.value = 'basic'
      errorLine.value = ''
      return opts.onOpen()
    },
    { immediate: true },
  )

  /** Stores what `upsert` builds and answers (true when stored); `reason` is the store's error. */
  async function save(upsert: () => Promise<boolean>, reason: () => string | null): Promise<void> {
    if (saving.value) return
    saving.value = true
    errorLine.value = ''
    try {
      if (await upsert()) opts.close()
      else errorLine.value = reason() ?? ''
    } finally {
      saving.value = false
    }
  }

  return { tab, tabs, errorLine, saving, save }
}

/**
 * The error line of an editor below a table (a point's or a data item's): what the last save was
 * refused for, kept beside the fields while they are edited. The store's toast says it too, but
 * stands over the editor's lower fields, the ones a refusal is most often about. Emptied when the
 * editor opens on another entry or closes. The editor stays open beside the header, so the language
 * can change under a shown reason: one the page words itself is set as its `Wording` and follows;
 * the program's own text is set as it came.
 */
export function useEditorError(editing: () => unknown) {
  const i18n = useI18nStore()
  const reason = ref<Wording | string>('')
  watch(editing, () => (reason.value = ''))
  return computed({
    get: (): string => (typeof reason.value === 'string' ? reason.value : i18n.t(reason.value[0], reason.value[1])),
    set: (next: Wording | string) => (reason.value = next),
  })
}
