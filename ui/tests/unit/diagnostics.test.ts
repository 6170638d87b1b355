import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { setTransport } from '../../src/bridge'
import { initBridge, resetBridgeForTests } from '../../src/bridge/events'
import { useDiagStore } from '../../src/diagnostics/diagStore'
import { useI18nStore } from '../../src/stores/i18n'
import { useUiStore } from '../../src/stores/ui'
import { fakeCore } from './fake-core'

const snapshot = { health: { level: 'warn', findings: [{ id: 'mem_growth', severity: 'warn', detail: null }] }, uptime_s: 5, app_stats: {} }

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
  resetBridgeForTests()
  useI18nStore().setLocale('en')
})
afterEach(() => setTransport(null))

describe('diag store', () => {
  it('follows diag:update and starts at ok', async () => {
    const core = fakeCore({})
    const diag = useDiagStore()
    expect(diag.health).toBe('ok')
    await diag.initListeners()
    await initBridge()
    core.emit('diag:update', { health: { level: 'err', findings: [{ id: 'error_burst', severity: 'crit' }] }, other: 1 })
    expect([diag.health, diag.findings.map((f) => f.id)]).toEqual(['err', ['error_burst']])
  })

  it('refreshes snapshot and blackbox together; a failure keeps the data and shows an error toast', async () => {
    let fail = false
    fakeCore({
      diag_snapshot: () => (fail ? Promise.reject('host call timed out') : snapshot),
      diag_blackbox: ({ tail }) => [{ t_ms: 1, lvl: 'WARN', target: 'x', msg: `tail ${tail}`, fields: {} }],
    })
    const diag = useDiagStore()
    await diag.openDialog()
    expect([diag.open, diag.health, diag.blackbox]).toEqual([true, 'warn', [{ tMs: 1, lvl: 'WARN', target: 'x', msg: 'tail 200' }]])
    fail = true
    await diag.refresh()
    expect(diag.snapshot).toEqual(snapshot)
    expect([useUiStore().toast, useUiStore().toastTone, diag.busy]).toEqual(['Diagnostics refresh failed: host call timed out', 'error', false])
  })

  it('asks for the report before the path, writes it, and does nothing when cancelled', async () => {
    const order: string[] = []
    let path: string | null = null
    const core = fakeCore({
      diag_report: () => (order.push('report'), '{\n  "schema_version": 1\n}'),
      'plugin:dialog|save': ({ options }) => (order.push('save ' + (options as { defaultPath: string }).defaultPath.replace(/\d{8}-\d{6}/, 'STAMP')), path),
      write_text_file: ({ path: p }) => (p === '/ro/r.json' ? Promise.reject('Permission denied (os error 13)') : null),
    })
    const diag = useDiagStore()
    await diag.exportReport()
    expect(order).toEqual(['report', 'save brask-one-diag-STAMP.json'])
    expect(core.calls.some(([c]) => c === 'write_text_file')).toBe(false)
    expect(useUiStore().toast).toBe('')
    path = '/tmp/r.json'
    await diag.exportReport()
    expect(core.calls.find(([c]) => c === 'write_text_file')![1]).toEqual({ path: '/tmp/r.json', content: '{\n  "schema_version": 1\n}' })
    expect(useUiStore().toast).toBe('Report exported: /tmp/r.json')
    path = '/ro/r.json'
    await diag.exportReport()
    expect([useUiStore().toast, useUiStore().toastTone, diag.busy]).toEqual(['Export failed: Permission denied (os error 13)', 'error', false])
  })
})
