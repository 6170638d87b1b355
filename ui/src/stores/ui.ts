import { defineStore } from 'pinia'
import { computed, reactive, ref } from 'vue'
import { isUnreachable, onAnswering, toBeTold } from '../bridge'
import { readKey, writeKey } from '../lib/storage'
import { firstKind } from '../protocols/served'

export type MainTab = 'data' | 'frames'
export type FrameDisplay = 'hex' | 'summary' | 'mixed'
export type ToastTone = 'ok' | 'warn' | 'error'
export type GridStyle = 'modern' | 'classic'

export const FRAME_DISPLAY_KEY = 'brask-one-frame-display'
export const DETAIL_PANEL_KEY = 'brask-one-detail-panel'
export const GRID_STYLE_KEY = 'brask-one-grid-style'
export const TOAST_ERROR_MS = 8000
export const TOAST_MS = 2500

/** A protocol's traffic list's own filters and selection, kept while views are switched. */
export interface ListFilter {
  /** The chosen filter chip ("all", a direction or a status). */
  chip: string
  search: string
  selectedId: number | null
}

function storedDisplay(): FrameDisplay {
  const v = readKey(FRAME_DISPLAY_KEY)
  return v === 'summary' || v === 'mixed' ? v : 'hex'
}

export const useUiStore = defineStore('ui', () => {
  const activeDeviceId = ref<string | null>(null)
  const activeUnitId = ref<number | null>(null)
  const activeKind = ref(firstKind())
  const mainTab = ref<MainTab>('data')
  const frameDisplay = ref<FrameDisplay>(storedDisplay())
  const autoScroll = ref(true)
  const listFilters = reactive<Record<string, ListFilter>>({})
  // The Modbus list's filters and selection, under the names the rest of the page knows them by.
  const modbusList = listFilter('modbus')
  const directionFilter = computed({ get: () => modbusList.chip, set: (v: string) => (modbusList.chip = v) })
  const search = computed({ get: () => modbusList.search, set: (v: string) => (modbusList.search = v) })
  const selectedFrameId = computed({ get: () => modbusList.selectedId, set: (v: number | null) => (modbusList.selectedId = v) })
  const detailPanelOpen = ref(readKey(DETAIL_PANEL_KEY) !== '0')
  const toast = ref('')
  const toastTone = ref<ToastTone>('ok')
  const dataGridStyle = ref<GridStyle>(readKey(GRID_STYLE_KEY) === 'classic' ? 'classic' : 'modern')
  let toastTimer: ReturnType<typeof setTimeout> | null = null
  // A toast saying the program does not answer goes as soon as it answers again.
  onAnswering(() => {
    if (toastTone.value !== 'error' || !isUnreachable(toast.value)) return
    toast.value = ''
    if (toastTimer) clearTimeout(toastTimer)
    toastTimer = null
  })

  /** Selects a device of protocol `kind` (the first protocol when not given); no device shows the first protocol's workspace. */
  function setActiveSlave(deviceId: string | null, unit: number | null = null, kind: string = firstKind()): void {
    activeDeviceId.value = deviceId
    activeUnitId.value = unit
    activeKind.value = deviceId === null ? firstKind() : kind
  }

  /** The filters of the traffic list named `key`, made on first use (call it in a view's setup). */
  function listFilter(key: string): ListFilter {
    if (!listFilters[key]) listFilters[key] = { chip: 'all', search: '', selectedId: null }
    return listFilters[key]
  }

  function setTab(tab: MainTab): void {
    mainTab.value = tab
  }

  function selectFrame(id: number | null): void {
    selectedFrameId.value = id
  }

  function setFrameDisplay(mode: FrameDisplay): void {
    frameDisplay.value = mode
    writeKey(FRAME_DISPLAY_KEY, mode)
  }

  function toggleDetailPanel(): void {
    detailPanelOpen.value = !detailPanelOpen.value
    writeKey(DETAIL_PANEL_KEY, detailPanelOpen.value ? '1' : '0')
  }

  function toggleGridStyle(): void {
    dataGridStyle.value = dataGridStyle.value === 'modern' ? 'classic' : 'modern'
    writeKey(GRID_STYLE_KEY, dataGridStyle.value)
  }

  /** One toast at a time: a new one replaces the shown one and restarts the clock. */
  function showToast(message: string, tone: ToastTone = 'ok'): void {
    if (tone === 'error' && !toBeTold(message)) return
    toast.value = message
    toastTone.value = tone
    if (toastTimer) clearTimeout(toastTimer)
    toastTimer = setTimeout(
      () => {
        toast.value = ''
        toastTimer = null
      },
      tone === 'error' ? TOAST_ERROR_MS : TOAST_MS,
    )
  }

  return {
    activeDeviceId, activeUnitId, activeKind, mainTab, selectedFrameId, frameDisplay, autoScroll,
    directionFilter, search, listFilters, detailPanelOpen, toast, toastTone, dataGridStyle,
    setActiveSlave, listFilter, setTab, selectFrame, setFrameDisplay, toggleDetailPanel, toggleGridStyle, showToast,
  }
})
