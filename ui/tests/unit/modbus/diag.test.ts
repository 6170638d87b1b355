import { describe, expect, it } from 'vitest'
import { translate } from '../../../src/stores/i18n'
import { appStatSections, cards, detailText, envRows, reportStamp, streamRows, uptimeText, rateText, stalledText } from '../../../src/diagnostics/diagView'

const en = (key: string, params?: Record<string, string | number>) => translate('en', key, params)

describe('diagnostics view', () => {
  it.each([[59, '0m59s'], [3725, '1h02m'], [0, '0m00s'], [3600, '1h00m']])('uptime %i is %s', (u, text) => expect(uptimeText(u)).toBe(text))

  it('cuts a long detail to 160 characters and an ellipsis; none for null', () => {
    const detail = { text: 'x'.repeat(300) }
    expect(detailText(detail)).toBe(JSON.stringify(detail).slice(0, 160) + '…')
    expect(detailText(null)).toBe('')
    expect(detailText({ a: 1 })).toBe('{"a":1}')
  })

  it.each([[1100, 'warn'], [1024, undefined]])('a process tree of %i MB has tone %s', (rss, tone) => {
    expect(cards({ process: { tree: { rss_mb: rss, proc_count: 3, cpu_pct: 12.4 } }, uptime_s: 59 }, en)[1]).toMatchObject({ value: String(rss), hint: '3 procs', tone })
  })

  it('writes environment rows with their fall-backs', () => {
    const rows = envRows({ env: { os: null, arch: 'x86_64', cores: null, ram_total_mb: 16384, rdp_session: null, gpu_adapters: [], software_rendering_suspect: false, webview2: null } }, en)
    expect(rows.map((r) => r.value)).toEqual(['—', 'x86_64', '—', '16.0 GB', en('diag.env.unknown'), '—', en('diag.env.hardware'), en('diag.env.unknown')])
    expect(envRows(null, en)).toEqual([])
  })

  it('shows the WebKitGTK version instead of WebView2 where the core reports it', () => {
    const base = { os: 'linux x86_64', webview2: null }
    expect(envRows({ env: { ...base, webkitgtk: '2.44.3' } }, en).at(-1)).toEqual({ label: en('diag.env.webkitgtk'), value: '2.44.3' })
    expect(envRows({ env: { ...base, webkitgtk: null } }, en).at(-1)).toEqual({ label: en('diag.env.webkitgtk'), value: '—' })
  })

  it('marks a silent stream and leaves an unknown stalled time as a dash', () => {
    const [row] = streamRows({ streams: [{ key: 'frames', expected_hz: 5, actual_hz: 0, stalled_for_s: null }] })
    expect([rateText(row.actualHz), row.actualWarn, stalledText(row.stalledForS), row.stalledError]).toEqual(['0.0/s', true, '—', false])
  })

  it('shows a device summary that is no object as one row "value"', () => {
    expect(appStatSections({ app_stats: { modbus_devices: { running: 2, ids: ['a'] }, dlt_devices: 3 } })).toEqual([
      { name: 'modbus_devices', rows: [{ name: 'running', value: '2' }, { name: 'ids', value: '["a"]' }] },
      { name: 'dlt_devices', rows: [{ name: 'value', value: '3' }] },
    ])
  })

  it('stamps the report file name from the local clock', () => {
    expect(reportStamp(new Date(2026, 2, 7, 9, 5, 2))).toBe('20260307-090502')
  })
})
