import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { setTransport } from '../../src/bridge'
import { useI18nStore } from '../../src/stores/i18n'
import UpdateCheck from '../../src/update/UpdateCheck.vue'
import { updateFailureText } from '../../src/update/failures'
import { fileNameOf, lastCheckKey } from '../../src/update/updateCheck'
import { fakeCore } from './fake-core'

const PRODUCT = 'velk-brask-one'
const HOUR = 3600 * 1000
const digest = 'ab'.repeat(32)
const available = (files: Record<string, unknown>) => ({ state: 'available', manifest: { version: '0.2.0', pubDate: null, note: 'line 1\nline 2', files } })

function core(handlers: Record<string, (args: Record<string, unknown>) => unknown>) {
  return fakeCore({ 'plugin:app|version': () => '0.1.9', update_platform: () => 'linux', ...handlers })
}
const mountPanel = () => mount(UpdateCheck, { props: { product: PRODUCT, siteBase: 'https://site.example' } })
const state = (w: ReturnType<typeof mountPanel>) => w.get('[data-test="update"]').attributes('data-state')
const commands = (c: ReturnType<typeof core>) => c.calls.map(([name]) => name)

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
  useI18nStore().setLocale('en')
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => {
  setTransport(null)
  vi.restoreAllMocks()
})

describe('update panel', () => {
  it('checks silently only when the last answered check is more than a day old', async () => {
    const c = core({ update_check: () => ({ state: 'latest' }) })
    localStorage.setItem(lastCheckKey(PRODUCT), String(Date.now() - 23 * HOUR))
    const quiet = mountPanel()
    await flushPromises()
    expect(commands(c)).not.toContain('update_check')
    expect(quiet.get('[data-test="upd-status"]').text()).toMatch(/^Last checked \d\d:\d\d:\d\d; check again any time$/)
    quiet.unmount()

    localStorage.setItem(lastCheckKey(PRODUCT), String(Date.now() - 25 * HOUR))
    const w = mountPanel()
    await flushPromises()
    expect(c.calls.find(([n]) => n === 'update_check')?.[1]).toEqual({ product: PRODUCT, channel: 'stable', current: '0.1.9' })
    expect(state(w)).toBe('latest')
    expect(w.find('[data-test="toast"]').exists()).toBe(false)  // silent: only a found release speaks
    expect(Number(localStorage.getItem(lastCheckKey(PRODUCT)))).toBeGreaterThan(Date.now() - 1000)
  })

  it('a silent check that fails stays idle and stores no time; a manual one shows the reason', async () => {
    core({ update_check: () => Promise.reject('invalid args `base` for command `update_check`: boom') })
    const w = mountPanel()
    await flushPromises()
    expect([state(w), localStorage.getItem(lastCheckKey(PRODUCT))]).toEqual(['idle', null])

    core({ update_check: () => ({ state: 'invalid' }) })
    await w.get('[data-test="upd-check"]').trigger('click')
    await flushPromises()
    expect([state(w), w.get('[data-test="upd-status"]').text()]).toEqual(['failed', 'invalid'])
    expect(w.find('[data-test="upd-retry"]').exists()).toBe(true)
  })

  it('offers no download without a package for this platform, only the page', async () => {
    const c = core({ update_check: () => available({ win64: { url: 'https://x/a.exe', sha256: digest } }), update_open: () => null })
    const w = mountPanel()
    await flushPromises()
    expect([state(w), w.get('[data-test="upd-status"]').text()]).toEqual(['available', 'New version 0.2.0'])
    expect(w.get('[data-test="upd-note"]').text()).toBe('line 1\nline 2')
    expect(w.get('[data-test="toast"]').text()).toBe('New version 0.2.0 - update from the info menu')
    expect(w.find('[data-test="upd-download"]').exists()).toBe(false)
    await w.get('[data-test="upd-page"]').trigger('click')
    expect(c.calls.at(-1)).toEqual(['update_open', { url: 'https://site.example/software/velk-brask-one' }])
  })

  it('downloads the decoded file name, caps progress at 99 until the end and stops listening', async () => {
    let finish: (path: string) => void = () => {}
    const c = core({
      update_check: () => available({ linux: { url: 'https://x/pkg/brask%20one_0.2.0.deb', sha256: digest } }),
      update_download: () => new Promise((r) => (finish = r)),
      update_reveal: () => Promise.reject('打开目录失败: xdg-open exited with status 4'),
    })
    const w = mountPanel()
    await flushPromises()
    await w.get('[data-test="upd-download"]').trigger('click')
    await flushPromises()
    expect(c.calls.at(-1)).toEqual(['update_download', { url: 'https://x/pkg/brask%20one_0.2.0.deb', sha256: digest, filename: 'brask one_0.2.0.deb' }])
    for (const [downloaded, total, shown] of [[10, 0, 0], [500, 1000, 50], [999, 1000, 99], [1000, 1000, 99]]) {
      c.emit('update:progress', { downloaded, total })
      await flushPromises()
      expect(w.get('[data-test="upd-status"]').text()).toBe(`Downloading ${shown}%`)
    }
    finish('/home/u/.cache/org.brask-one.server/velk-updates/brask one_0.2.0.deb')
    await flushPromises()
    expect([state(w), w.get('[data-test="upd-status"]').text()]).toEqual(['ready', 'Downloaded · verified'])
    expect(w.get('[data-test="upd-path"]').attributes('title')).toBe('/home/u/.cache/org.brask-one.server/velk-updates/brask one_0.2.0.deb')
    c.emit('update:progress', { downloaded: 1, total: 1000 })  // no longer listened to
    await flushPromises()
    expect(state(w)).toBe('ready')

    await w.get('[data-test="upd-reveal"]').trigger('click')
    await flushPromises()
    // The kind of failure in English, the system's own words as they came.
    expect([state(w), w.get('[data-test="upd-status"]').text()]).toEqual(['failed', 'opening the folder failed: xdg-open exited with status 4'])
  })

  it('a panel opened again while its download goes on waits for it rather than downloading the same file twice', async () => {
    const finish: ((path: string) => void)[] = []
    let url = 'https://x/pkg/brask-one_0.2.0.deb'
    const c = core({
      update_check: () => available({ linux: { url, sha256: digest } }),
      update_download: () => new Promise((r) => finish.push(r)),
    })
    const downloads = () => c.calls.filter(([n]) => n === 'update_download')
    const downloadFromNewPanel = async () => {
      const w = mountPanel()
      await flushPromises()
      if (state(w) !== 'available') await w.get('[data-test="upd-check"]').trigger('click')
      await flushPromises()
      await w.get('[data-test="upd-download"]').trigger('click')
      await flushPromises()
      return w
    }
    ;(await downloadFromNewPanel()).unmount()  // the menu closed; the updater goes on
    const again = await downloadFromNewPanel()
    expect([state(again), downloads().length]).toEqual(['downloading', 1])
    c.emit('update:progress', { downloaded: 500, total: 1000 })
    await flushPromises()
    expect(again.get('[data-test="upd-status"]').text()).toBe('Downloading 50%')
    finish[0]('/cache/velk-updates/brask-one_0.2.0.deb')
    await flushPromises()
    expect([state(again), again.get('[data-test="upd-path"]').attributes('title')]).toEqual(['ready', '/cache/velk-updates/brask-one_0.2.0.deb'])
    again.unmount()

    // Another package of the same name (a manifest changed meanwhile) is fetched once the first has ended.
    ;(await downloadFromNewPanel()).unmount()
    url = 'https://mirror/pkg/brask-one_0.2.0.deb'
    const other = await downloadFromNewPanel()
    expect(downloads().map(([, a]) => a.url)).toEqual(['https://x/pkg/brask-one_0.2.0.deb', 'https://x/pkg/brask-one_0.2.0.deb'])
    finish[1]('/cache/velk-updates/brask-one_0.2.0.deb')
    await flushPromises()
    expect(downloads().map(([, a]) => a.url).at(-1)).toBe('https://mirror/pkg/brask-one_0.2.0.deb')
    finish[2]('/cache/velk-updates/brask-one_0.2.0.deb')
    await flushPromises()
    expect([state(other), downloads().length]).toEqual(['ready', 3])
  })

  it('refuses a package without digest before fetching anything', async () => {
    const c = core({ update_check: () => available({ linux: { url: 'https://x/p.deb', sha256: null } }) })
    const w = mountPanel()
    await flushPromises()
    await w.get('[data-test="upd-download"]').trigger('click')
    await flushPromises()
    expect([state(w), w.get('[data-test="upd-status"]').text()]).toEqual(['failed', 'This release has no checksum; use the download page'])
    expect(commands(c)).not.toContain('update_download')
  })
})

describe('package file name', () => {
  it.each([
    ['https://x/a/b%20c.deb', 'b c.deb'],
    ['https://x/a/%E5%8C%85.deb', '包.deb'],
    ['https://x/a/bad%zz.deb', 'bad%zz.deb'],
    ['https://x/', ''],
  ])('%s -> %s', (url, name) => expect(fileNameOf(url)).toBe(name))
})

describe('the updater failures in the English interface', () => {
  it.each([
    ['网络失败: Could not resolve host: x', 'network failure: Could not resolve host: x'],
    ['下载失败: HTTP 404', 'download failed: HTTP 404'],
    ['下载任务失败: boom', 'download task failed: boom'],
    ['sha256 校验失败: 期望 ab, 实得 cd', 'sha256 mismatch: expected ab, got cd'],
    ['半成品校验失败,请重新下载', 'the partial download failed its check; download again'],
    // No known kind: the text stays whole.
    ['invalid', 'invalid'],
    ['磁盘已满', '磁盘已满'],
  ])('%s', (core, english) => {
    expect(updateFailureText(core, 'en')).toBe(english)
    expect(updateFailureText(core, 'zh')).toBe(core)
  })
})
