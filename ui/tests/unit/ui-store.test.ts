import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { invoke, listen, setTransport } from '../../src/bridge'
import { useTimedError } from '../../src/lib/timedError'
import { useThemeStore } from '../../src/stores/theme'
import { useUiStore } from '../../src/stores/ui'
// The registry names the protocols, the first of which the selection falls back to.
import '../../src/protocols/registry'

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
  vi.useFakeTimers()
})
afterEach(() => vi.useRealTimers())

describe('toast', () => {
  it.each([
    ['ok', 2500],
    ['warn', 2500],
    ['error', 8000],
  ] as const)('%s clears after %i ms', (tone, ms) => {
    const ui = useUiStore()
    ui.showToast('hello', tone)
    vi.advanceTimersByTime(ms - 1)
    expect(ui.toast).toBe('hello')
    vi.advanceTimersByTime(1)
    expect(ui.toast).toBe('')
  })
  it('defaults to the ok tone', () => {
    const ui = useUiStore()
    ui.showToast('saved')
    expect(ui.toastTone).toBe('ok')
  })
  it('replaces the shown toast; the new one counts from its own start', () => {
    const ui = useUiStore()
    ui.showToast('first', 'ok')
    vi.advanceTimersByTime(2000)
    ui.showToast('second', 'error')
    expect([ui.toast, ui.toastTone]).toEqual(['second', 'error'])
    vi.advanceTimersByTime(7999)
    expect(ui.toast).toBe('second')
    vi.advanceTimersByTime(1)
    expect(ui.toast).toBe('')
  })
})

describe('a message that the program does not answer', () => {
  const unanswered = 'Start failed: The program does not answer: it may have stopped'
  afterEach(() => setTransport(null))

  it.each([
    ['a call is answered again', async (t: { answering: boolean }) => {
      t.answering = true
      await invoke('get_project')
    }],
    ['the event stream comes back', async (_: unknown, reopened: () => void) => reopened()],
  ])('goes as soon as %s; other errors stay their time', async (_, answerAgain) => {
    const t = { answering: false }
    let reopened = () => {}
    setTransport({
      kind: 'test',
      invoke: async () => {
        if (!t.answering) throw '程序未响应:它可能已停止'
        return null
      },
      connectEvents: async (_sink, r) => void (reopened = r ?? reopened),
    })
    await listen('x', () => {})
    const ui = useUiStore()
    const timed = useTimedError()
    const other = useTimedError()
    await expect(invoke('get_project')).rejects.toBe('程序未响应:它可能已停止')
    ui.showToast(unanswered, 'error')
    timed.showError('程序未响应:它可能已停止')
    other.showError('port 502 in use')
    await answerAgain(t, reopened)
    expect(ui.toast).toBe('')
    expect(timed.error.value).toBeNull()
    expect(other.error.value).toBe('port 502 in use')
    // An error toast of another kind stays too.
    ui.showToast('port 502 in use', 'error')
    await answerAgain(t, reopened)
    expect(ui.toast).toBe('port 502 in use')
  })
})

describe('ui settings', () => {
  it('reads its stored settings', () => {
    localStorage.setItem('brask-one-frame-display', 'mixed')
    localStorage.setItem('brask-one-detail-panel', '0')
    localStorage.setItem('brask-one-grid-style', 'classic')
    const ui = useUiStore()
    expect([ui.frameDisplay, ui.detailPanelOpen, ui.dataGridStyle]).toEqual(['mixed', false, 'classic'])
  })
  it('stores the settings only through their operations', () => {
    const ui = useUiStore()
    expect([ui.frameDisplay, ui.detailPanelOpen, ui.dataGridStyle, ui.mainTab]).toEqual(['hex', true, 'modern', 'data'])
    ui.setFrameDisplay('summary')
    ui.toggleDetailPanel()
    ui.toggleGridStyle()
    expect(localStorage.getItem('brask-one-frame-display')).toBe('summary')
    expect(localStorage.getItem('brask-one-detail-panel')).toBe('0')
    expect(localStorage.getItem('brask-one-grid-style')).toBe('classic')
    ui.detailPanelOpen = true
    expect(localStorage.getItem('brask-one-detail-panel')).toBe('0')
  })
  it('resets the kind to modbus when the selection is cleared', () => {
    const ui = useUiStore()
    expect(ui.activeKind).toBe('modbus')
    ui.setActiveSlave('opc-1', null, 'opcua')
    expect(ui.activeKind).toBe('opcua')
    ui.setActiveSlave(null, null, 'opcua')
    expect([ui.activeDeviceId, ui.activeKind]).toEqual([null, 'modbus'])
    ui.setActiveSlave('dev-1', 7)
    expect([ui.activeDeviceId, ui.activeUnitId, ui.activeKind]).toEqual(['dev-1', 7, 'modbus'])
  })
})

describe('theme', () => {
  it('is dark by default; the toggle stores light and swaps the classes', () => {
    const theme = useThemeStore()
    theme.applyTheme()
    expect(document.documentElement.classList.contains('dark')).toBe(true)
    theme.toggleTheme()
    expect(localStorage.getItem('brask-one-theme')).toBe('light')
    expect(document.documentElement.classList.contains('light')).toBe(true)
    expect(document.documentElement.classList.contains('dark')).toBe(false)
  })
})
