import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, getActivePinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import App from '../../src/App.vue'
import { setTransport, SILENT_MS } from '../../src/bridge'
import { resetBridgeForTests } from '../../src/bridge/events'
import { useModbusProjectStore } from '../../src/modbus/modbusProject'
import { translate, useI18nStore as useI18nStoreForTest } from '../../src/stores/i18n'
import { useUiStore } from '../../src/stores/ui'
import { fakeCore } from './fake-core'

function project(ids: string[]) {
  return {
    format_version: 2,
    name: 'Demo',
    tick_interval_ms: 100,
    devices: ids.map((id, i) => ({ id, name: `Dev ${id}`, connection: { type: 'tcp', port: 1500 + i }, unit: i ? { mode: 'fixed', unit_id: 4 } : { mode: 'any' }, registers: 'full' })),
  }
}

function core(ids: string[], extra: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  let text = JSON.stringify(project(ids), null, 2)
  const running = new Set<string>()
  const snapshot = () => {
    const p = JSON.parse(text)
    const devices = p.devices.map((d: { id: string }) => ({ device_id: d.id, running: running.has(d.id), clients: 0 }))
    return { project_name: p.name, configured_devices: devices.length, active_devices: running.size, devices }
  }
  return {
    running,
    handle: fakeCore({
      'plugin:app|version': () => '0.1.9',
      get_project: () => text,
      set_project: ({ json }) => {
        running.clear()
        text = JSON.stringify(JSON.parse(json as string), null, 2)
        return text
      },
      snapshot,
      start: () => {
        for (const d of JSON.parse(text).devices) running.add(d.id)
        return null
      },
      stop: () => {
        running.clear()
        return null
      },
      start_device: ({ deviceId }) => (running.add(deviceId as string), null),
      stop_device: ({ deviceId }) => (running.delete(deviceId as string), null),
      ...extra,
    }),
  }
}

async function mountApp() {
  const w = mount(App, { attachTo: document.body })
  await flushPromises()
  await flushPromises()
  return w
}

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
  resetBridgeForTests()
  document.body.innerHTML = ''
})
afterEach(() => {
  setTransport(null)
  vi.useRealTimers()
})

describe('App start-up', () => {
  it('shows the version, loads the project and selects the first device', async () => {
    core(['dev-1', 'dev-2'])
    const w = await mountApp()
    const ui = useUiStore()
    expect([ui.activeDeviceId, ui.activeUnitId, ui.activeKind, ui.mainTab]).toEqual(['dev-1', null, 'modbus', 'data'])
    expect(w.findAll('[data-device]').map((c) => c.attributes('data-device'))).toEqual(['dev-1', 'dev-2'])
    expect(w.find('[data-device="dev-1"]').attributes('aria-pressed')).toBe('true')
    await w.find('[data-test="info"]').trigger('click')
    expect(w.find('[data-test="version"]').text()).toBe('0.1.9')
    w.unmount()
  })

  it('says while the program is away that the states shown may be out of date, and no more once it is back', async () => {
    const c = core(['dev-1'])
    const w = await mountApp()
    expect(w.find('[data-test="offline-banner"]').exists()).toBe(false)
    // The live region is there before the line, so that a screen reader reads the line out when it comes.
    const region = w.get('[data-test="banners"]').element
    expect([region.getAttribute('role'), region.textContent]).toEqual(['status', ''])
    c.handle.drop()
    await flushPromises()
    const banner = w.find('[data-test="offline-banner"]')
    expect(banner.element.parentElement).toBe(region)
    expect(banner.text()).toContain('可能已过时')
    c.handle.reconnect()
    await flushPromises()
    expect(w.find('[data-test="offline-banner"]').exists()).toBe(false)
    w.unmount()
  })

  it('says which devices a program started anew under the page stopped, starts them again on request, and goes once one runs', async () => {
    // The uptime the program reports: 0 is a program started during the drop, 3600 the one that was there.
    let uptime = 3600
    const c = core(['dev-1', 'dev-2', 'dev-3'], { diag_snapshot: () => ({ uptime_s: uptime }) })
    const w = await mountApp()
    const banner = () => w.find('[data-test="restarted-banner"]')
    const startCard = async (id: string) => {
      await w.find(`[data-device="${id}"] [data-test="card-toggle"]`).trigger('click')
      await flushPromises()
    }
    const restart = async (started: boolean) => {
      c.handle.drop()
      await flushPromises()
      if (started) c.running.clear()
      uptime = started ? 0 : 3600
      c.handle.reconnect()
      await flushPromises()
      await flushPromises()
    }
    const stoppedCards = () => w.findAll('[data-device]').filter((card) => card.text().includes('未运行')).map((card) => card.attributes('data-device'))
    await startCard('dev-1')
    await startCard('dev-3')
    // A drop with the same program behind it stopped nothing.
    await restart(false)
    expect(banner().exists()).toBe(false)
    // A new program: the cards say "Stopped", and the line says why and how many.
    await restart(true)
    expect(stoppedCards()).toEqual(['dev-1', 'dev-2', 'dev-3'])
    expect(banner().element.closest('[role="status"]')?.getAttribute('data-test')).toBe('banners')
    expect(banner().text()).toContain('之前运行的 2 台设备现已停止')
    // Restarted again before the user answered: the devices of the first restart stay named.
    await restart(true)
    expect(banner().text()).toContain('2 台')
    const focused = () => (document.activeElement as HTMLElement | null)?.dataset.test
    ;(banner().get('[data-test="restarted-start"]').element as HTMLElement).focus()
    await banner().find('[data-test="restarted-start"]').trigger('click')
    // One start and one read of what runs per device, in turn.
    for (let i = 0; i < 4; i++) await flushPromises()
    expect([...c.running].sort()).toEqual(['dev-1', 'dev-3'])
    expect(useModbusProjectStore().runningDeviceIds).toEqual(['dev-1', 'dev-3'])
    expect(banner().exists()).toBe(false)
    // The focus went with the line's button: the header's start and stop button has it, not the page's body.
    expect(focused()).toBe('start-stop-all')
    // Dismissed, or answered by a device started elsewhere: the line goes either way.
    await restart(true)
    useI18nStoreForTest().setLocale('en')
    await flushPromises()
    expect(banner().text()).toMatch(/^The program was started anew at \d\d:\d\d:\d\d: the 2 devices that were running are stopped now/)
    // A device deleted since is not counted.
    await w.find('[data-device="dev-3"] [data-test="card-delete"]').trigger('click')
    await flushPromises()
    expect(banner().text()).toContain('the device that was running is stopped now')
    ;(banner().get('[data-test="restarted-dismiss"]').element as HTMLElement).focus()
    await banner().find('[data-test="restarted-dismiss"]').trigger('click')
    await flushPromises()
    expect([banner().exists(), focused()]).toEqual([false, 'start-stop-all'])
    await startCard('dev-2')
    await restart(true)
    expect(banner().text()).toContain('the device that was running is stopped now')
    c.running.add('dev-1')
    c.handle.emit('brask:state', { kind: 'started', device_ids: ['dev-1'] })
    await flushPromises()
    expect(banner().exists()).toBe(false)
    w.unmount()
  })

  it('says when the program, its stream still open, stops answering, and no more once it answers', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'Date'] })
    vi.setSystemTime(new Date(2026, 0, 2, 9, 5, 3))
    // The version question hangs while `paused` is set, as under a paused program; it is answered on resume.
    let paused = false
    const waiting: (() => void)[] = []
    const c = core(['dev-1'], {
      'plugin:app|version': () => (paused ? new Promise((resolve) => waiting.push(() => resolve('0.1.9'))) : '0.1.9'),
    })
    const w = await mountApp()
    const banner = () => w.find('[data-test="stalled-banner"]')
    const chip = () => w.find('[data-test="health-chip"]').text()
    const versionCalls = () => c.handle.calls.filter(([name]) => name === 'plugin:app|version').length
    const pass = async (ms: number) => {
      vi.advanceTimersByTime(ms)
      await flushPromises()
    }
    // Quiet but answering: it is asked now and then, and nothing is said.
    const asked = versionCalls()
    await pass(20_000)
    expect(banner().exists()).toBe(false)
    expect(versionCalls()).toBeGreaterThan(asked)
    // Events keep a busy page from asking at all.
    const before = versionCalls()
    for (let i = 0; i < 10; i++) {
      c.handle.emit('diag:update', { health: 'ok', findings: [] })
      await pass(1000)
    }
    expect(versionCalls()).toBe(before)
    // Paused: silence, a question unanswered, then the line and the chip say so, naming when it was last heard.
    paused = true
    await pass(6000)
    expect(banner().exists()).toBe(false)
    await pass(4000)
    expect(banner().element.closest('[role="status"]')?.getAttribute('data-test')).toBe('banners')
    expect(banner().text()).toContain('09:05:')
    expect(chip()).toBe('未响应')
    // The answer comes on resume: the line goes.
    paused = false
    waiting.splice(0).forEach((answer) => answer())
    await flushPromises()
    expect(banner().exists()).toBe(false)
    expect(chip()).not.toBe('未响应')
    // Paused again, then an event arrives before the answer: that is enough.
    paused = true
    await pass(10_000)
    expect(banner().exists()).toBe(true)
    c.handle.emit('diag:update', { health: 'ok', findings: [] })
    await flushPromises()
    expect(banner().exists()).toBe(false)
    // The page itself held up for 10 s with its question out: the answer that waits behind the
    // late step is let in before anything is said.
    c.handle.emit('diag:update', { health: 'ok', findings: [] })
    await pass(1000)
    await pass(SILENT_MS)
    expect(waiting.length).toBeGreaterThan(0)
    vi.setSystemTime(Date.now() + 10_000)
    await pass(1000)
    expect(banner().exists()).toBe(false)
    waiting.splice(0).forEach((answer) => answer())
    await flushPromises()
    await pass(1000)
    expect(banner().exists()).toBe(false)
    // A dropped stream says more than the silence: only the offline line shows.
    await pass(10_000)
    expect(banner().exists()).toBe(true)
    c.handle.drop()
    await flushPromises()
    expect(banner().exists()).toBe(false)
    expect(w.find('[data-test="offline-banner"]').exists()).toBe(true)
    c.handle.reconnect()
    await flushPromises()
    // A hidden page takes its events late by design: its silence is not the program's.
    const hidden = vi.spyOn(document, 'hidden', 'get').mockReturnValue(true)
    await pass(30_000)
    expect(banner().exists()).toBe(false)
    hidden.mockRestore()
    waiting.splice(0).forEach((answer) => answer())
    w.unmount()
  })

  it('says the program does not answer when its requests find no program while the stream stays open, and no more once one gets through', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'setTimeout', 'Date'] })
    // As a browser gone offline: every request fails at once, the event stream stays open and silent.
    let offline = false
    const unreachable = () => Promise.reject('The program does not answer: it may have stopped')
    const c = core(['dev-1'], {
      'plugin:app|version': () => (offline ? unreachable() : '0.1.9'),
      start_device: ({ deviceId }) => (offline ? unreachable() : (c.running.add(deviceId as string), null)),
      stop_device: ({ deviceId }) => (offline ? unreachable() : (c.running.delete(deviceId as string), null)),
      snapshot: () =>
        offline ? unreachable() : { project_name: 'Demo', configured_devices: 1, active_devices: c.running.size, devices: [{ device_id: 'dev-1', running: c.running.has('dev-1'), clients: 0 }] },
    })
    const w = await mountApp()
    const banner = () => w.find('[data-test="stalled-banner"]')
    const chip = () => w.find('[data-test="health-chip"]').text()
    const pass = async (ms: number) => {
      vi.advanceTimersByTime(ms)
      await flushPromises()
    }
    const toggle = async () => {
      await w.get('[data-device="dev-1"] [data-test="card-toggle"]').trigger('click')
      await flushPromises()
    }
    // Nothing pressed: the watch's own question finds no program, and after its wait the line says so.
    offline = true
    await pass(6000)
    expect(banner().exists()).toBe(false)
    await pass(3000)
    expect([banner().exists(), chip()]).toEqual([true, '未响应'])
    // Asked again while it is said: the first answer takes the line away.
    offline = false
    await pass(1000)
    expect([banner().exists(), chip()]).toEqual([false, '正常'])
    // A press that finds no program is a question unanswered too; a press that gets through ends it.
    c.handle.emit('diag:update', { health: 'ok', findings: [] })
    await pass(1000)
    offline = true
    // Other stores of this fake core have their own errors to show: only this toast's text is checked.
    const saysUnanswered = () => w.findAll('[data-test="toast"]').some((t) => t.text().includes('The program does not answer'))
    await toggle()
    await pass(3000)
    expect([banner().exists(), saysUnanswered()]).toEqual([false, true])
    await pass(1000)
    expect([banner().exists(), saysUnanswered()]).toEqual([true, true])
    // Its toast goes at its time; more presses while the line says it add none beside it.
    await pass(5000)
    await toggle()
    await toggle()
    expect([banner().exists(), saysUnanswered()]).toEqual([true, false])
    offline = false
    await toggle()
    expect([banner().exists(), [...c.running]]).toEqual([false, ['dev-1']])
    // Once it answered, the next press that finds no program is told again.
    offline = true
    await toggle()
    expect(saysUnanswered()).toBe(true)
    offline = false
    await pass(1000)
    // A program that ended drops its stream: only the offline line shows, not the silence.
    offline = true
    await toggle()
    c.handle.drop()
    await pass(10_000)
    expect([banner().exists(), w.find('[data-test="offline-banner"]').exists()]).toEqual([false, true])
    w.unmount()
  })

  it('says, once the program at the address refuses the page\'s token, why it cannot reconnect, and no more once one gets through', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'Date'] })
    // down: no program at the address; anew: one started again there with a token of its own.
    let state: 'up' | 'down' | 'anew' = 'up'
    const refused = () => Promise.reject(translate('zh', 'app.unauthorized'))
    const answer = <T,>(value: () => T) => () => (state === 'down' ? Promise.reject(translate('zh', 'app.unreachable')) : state === 'anew' ? refused() : value())
    const c = core(['dev-1'], {
      'plugin:app|version': answer(() => '0.1.9'),
      start_device: answer(() => (c.running.add('dev-1'), null)),
      snapshot: answer(() => ({ project_name: 'Demo', configured_devices: 1, active_devices: c.running.size, devices: [{ device_id: 'dev-1', running: c.running.has('dev-1'), clients: 0 }] })),
    })
    const w = await mountApp()
    const line = () => (w.find('[data-test="refused-banner"]').exists() ? 'refused' : w.find('[data-test="offline-banner"]').exists() ? 'offline' : 'none')
    const pass = async (ms: number) => {
      vi.advanceTimersByTime(ms)
      await flushPromises()
    }
    // The program went: the line promises a reconnection while nothing is at the address.
    state = 'down'
    c.handle.drop()
    await pass(5000)
    expect(line()).toBe('offline')
    // Started again with another token: the page's question is refused, and the line says why and what to open.
    state = 'anew'
    await pass(2000)
    expect(line()).toBe('refused')
    expect(w.get('[data-test="refused-banner"]').text()).toContain('启动时打印的地址')
    expect(w.get('[data-test="refused-banner"]').text()).not.toContain('正在重新连接')
    // Started again with the page's token (a fixed one): the stream comes back and the line goes.
    state = 'up'
    c.handle.reconnect()
    await flushPromises()
    expect(line()).toBe('none')
    // A press refused for its token says it too, while the stream is still open.
    state = 'anew'
    await w.get('[data-device="dev-1"] [data-test="card-toggle"]').trigger('click')
    await flushPromises()
    expect(line()).toBe('refused')
    state = 'up'
    await w.get('[data-device="dev-1"] [data-test="card-toggle"]').trigger('click')
    await flushPromises()
    expect([line(), [...c.running]]).toEqual(['none', ['dev-1']])
    w.unmount()
  })

  it('says that the window cannot keep its settings and projects in its data folder, until dismissed', async () => {
    localStorage.setItem('brask-one-locale', 'en')
    core(['dev-1'])
    const plain = await mountApp()
    expect(plain.find('[data-test="data-dir-banner"]').exists()).toBe(false)
    plain.unmount()
    // As the desktop window tells the page before it starts.
    window.__BRASK_DATA_DIR_PROBLEM__ = { path: '/home/u/.local/share/brask-one', cause: 'Permission denied' }
    try {
      const w = await mountApp()
      const line = w.get('[data-test="data-dir-banner"]')
      expect(line.element.parentElement).toBe(w.get('[data-test="banners"]').element)
      expect(line.text()).toContain('/home/u/.local/share/brask-one (Permission denied)')
      expect(line.text()).toContain('forgotten when it closes')
      const dismiss = w.get<HTMLButtonElement>('[data-test="data-dir-dismiss"]')
      dismiss.element.focus()
      await dismiss.trigger('click')
      await flushPromises()
      expect(w.find('[data-test="data-dir-banner"]').exists()).toBe(false)
      // The focus stays in the header rather than falling to the page's body.
      expect(document.activeElement).toBe(w.get('[data-test="start-stop-all"]').element)
      w.unmount()
    } finally {
      delete window.__BRASK_DATA_DIR_PROBLEM__
    }
  })

  it('subscribes each protocol\'s traffic store before its project store, protocol by protocol, diagnostics last', async () => {
    core(['dev-1'])
    const pinia = getActivePinia()!
    const started: string[] = []
    pinia.use(({ store }) => {
      store.$onAction(({ name }) => {
        if (/^init.*Listeners?$/.test(name)) started.push(`${store.$id}.${name}`)
      })
    })
    const w = mount(App, { attachTo: document.body, global: { plugins: [pinia] } })
    await flushPromises()
    expect(started).toEqual([
      'frames.initListeners', 'project.initStateListener', 'dltFrames.initListeners', 'dltProject.initRuntimeListeners',
      'opcuaFrames.initListeners', 'opcuaProject.initRuntimeListeners', 'iecFrames.initListeners', 'iecProject.initRuntimeListeners',
      'diag.initListeners',
    ])
    w.unmount()
  })

  it('keeps 0.1.0 when the version request fails, and disables start-all without devices', async () => {
    core([], { 'plugin:app|version': () => Promise.reject('Command plugin:app|version not allowed by ACL') })
    const w = await mountApp()
    await w.find('[data-test="info"]').trigger('click')
    expect(w.find('[data-test="version"]').text()).toBe('0.1.0')
    expect(w.find('[data-test="start-stop-all"]').attributes('disabled')).toBeDefined()
    expect(w.find('[data-test="device-list"]').text()).toContain('还没有设备')
    expect(useUiStore().activeDeviceId).toBeNull()
    w.unmount()
  })

  it('keeps the device chosen while the later protocols still load', async () => {
    let release = () => {}
    const held = new Promise<void>((resolve) => (release = resolve))
    core(['dev-1', 'dev-2'], {
      get_opcua_project: async () => {
        await held
        throw 'Command get_opcua_project not found'
      },
    })
    const w = await mountApp()
    expect(w.findAll('[data-device]')).toHaveLength(2)
    await w.find('[data-device="dev-2"]').trigger('click')
    expect(useUiStore().activeDeviceId).toBe('dev-2')
    release()
    await flushPromises()
    expect(useUiStore().activeDeviceId).toBe('dev-2')
    expect(w.find('[data-device="dev-2"]').attributes('aria-pressed')).toBe('true')
    w.unmount()
  })
})

describe('header and sidebar', () => {
  it('starts all, then stops all', async () => {
    const c = core(['dev-1', 'dev-2'])
    const w = await mountApp()
    const button = w.find('[data-test="start-stop-all"]')
    expect(button.text()).toBe('启动')
    await button.trigger('click')
    await flushPromises()
    expect([...c.running]).toEqual(['dev-1', 'dev-2'])
    expect(button.text()).toBe('停止')
    expect(button.classes()).toContain('btn-danger')
    await button.trigger('click')
    await flushPromises()
    expect(c.running.size).toBe(0)
    expect(button.text()).toBe('启动')
    w.unmount()
  })

  it('takes no second press while start-all still starts the later protocols', async () => {
    let release = () => {}
    const held = new Promise<void>((resolve) => (release = resolve))
    const meters = new Set<string>()
    const meter = { id: 'm-1', name: 'm-1', connection: { kind: 'tcp', port: 1600 }, version: '2007', address: { mode: 'any' }, password: '', items: [] }
    const c = core(['dev-1'], {
      get_dlt_project: () => JSON.stringify({ formatVersion: 1, name: 'p', tickIntervalMs: 100, devices: [meter] }),
      dlt_snapshot: () => ({ devices: [{ deviceId: 'm-1', running: meters.has('m-1') }] }),
      dlt_start: async () => {
        await held
        meters.add('m-1')
        return null
      },
      dlt_stop: () => (meters.clear(), null),
    })
    const w = await mountApp()
    const button = w.find('[data-test="start-stop-all"]')
    await button.trigger('click')
    await flushPromises()
    // The Modbus device runs, the meter is still starting.
    expect([...c.running]).toEqual(['dev-1'])
    expect(button.text()).toBe('停止')
    // Busy, not disabled: a disabled button drops the keyboard's focus to the page's body.
    expect([button.attributes('aria-disabled'), button.attributes('disabled')]).toEqual(['true', undefined])
    await button.trigger('click')
    release()
    await flushPromises()
    expect([[...c.running], [...meters]]).toEqual([['dev-1'], ['m-1']])
    expect(button.attributes('aria-disabled')).toBeUndefined()
    await button.trigger('click')
    await flushPromises()
    expect([[...c.running], [...meters]]).toEqual([[], []])
    expect(button.text()).toBe('启动')
    w.unmount()
  })

  it('takes no second press of a card\'s start or stop while the first waits, and shows it busy with the focus kept', async () => {
    let release = () => {}
    const c = core(['dev-1'], {
      start_device: async ({ deviceId }) => {
        await new Promise<void>((resolve) => (release = resolve))
        c.running.add(deviceId as string)
        return null
      },
    })
    const w = await mountApp()
    const toggle = () => w.get('[data-device="dev-1"] [data-test="card-toggle"]')
    ;(toggle().element as HTMLElement).focus()
    await toggle().trigger('click')
    await toggle().trigger('click')
    await flushPromises()
    expect(c.handle.calls.filter(([name]) => name === 'start_device')).toHaveLength(1)
    expect([toggle().attributes('aria-disabled'), toggle().attributes('disabled')]).toEqual(['true', undefined])
    expect(document.activeElement).toBe(toggle().element)
    release()
    await flushPromises()
    expect([...c.running]).toEqual(['dev-1'])
    expect(toggle().attributes('aria-disabled')).toBeUndefined()
    // Answered: the next press is the stop it now offers.
    await toggle().trigger('click')
    await flushPromises()
    expect(c.running.size).toBe(0)
    w.unmount()
  })

  it('starts one card, selecting it with its fixed unit; deleting leaves the selection but not its unit', async () => {
    const c = core(['dev-1', 'dev-2'])
    const w = await mountApp()
    await w.find('[data-device="dev-2"] [data-test="card-toggle"]').trigger('click')
    await flushPromises()
    const ui = useUiStore()
    expect([ui.activeDeviceId, ui.activeUnitId]).toEqual(['dev-2', 4])
    expect([...c.running]).toEqual(['dev-2'])
    expect(w.find('[data-test="status-bar"]').text()).toContain('#4')
    await w.find('[data-device="dev-2"] [data-test="card-delete"]').trigger('click')
    await flushPromises()
    expect(w.findAll('[data-device]').map((e) => e.attributes('data-device'))).toEqual(['dev-1'])
    expect(ui.activeDeviceId).toBe('dev-2')
    // The status bar no longer shows a unit of the deleted device; the health chip stays.
    expect(w.find('[data-test="bar-unit"]').exists()).toBe(false)
    w.unmount()
  })

  it('the unit shown for the selected device follows an edit of its unit mode', async () => {
    core(['dev-1', 'dev-2'])
    const w = await mountApp()
    const store = useModbusProjectStore()
    const unitShown = () => w.find('[data-test="bar-unit"]').text()
    expect(unitShown()).toBe('共享')
    const edits: [unknown, string][] = [[{ mode: 'fixed', unit_id: 3 }, '#3'], [{ mode: 'fixed', unit_id: 7 }, '#7'], [{ mode: 'any' }, '共享']]
    for (const [unit, shown] of edits) {
      await store.upsertDevice({ ...store.project!.devices[0], unit } as never)
      await flushPromises()
      expect(unitShown(), JSON.stringify(unit)).toBe(shown)
    }
    w.unmount()
  })

  it('a card deleted from the keyboard hands the focus to the card taking its place, else to what comes next', async () => {
    core(['dev-1', 'dev-2', 'dev-3', 'dev-4'])
    const w = await mountApp()
    const focused = () => {
      const el = document.activeElement as HTMLElement | null
      return el?.closest('[data-device]')?.getAttribute('data-device') ?? el?.getAttribute('data-test') ?? el?.getAttribute('data-resource-filter') ?? el?.tagName
    }
    // The filter leaves one card: once it is gone the focus waits in the filter, whose text hides the rest.
    const filterTo = (text: string) => w.find('[data-resource-filter]').setValue(text)
    const steps: [string, string, string | undefined][] = [
      ['', 'dev-2', 'dev-3'],
      ['', 'dev-3', 'dev-4'],
      ['dev-4', 'dev-4', ''],
      ['', 'dev-1', 'new-device'],
    ]
    for (const [filter, id, next] of steps) {
      await filterTo(filter)
      const button = w.find(`[data-device="${id}"] [data-test="card-delete"]`)
      ;(button.element as HTMLButtonElement).focus()
      await button.trigger('click')
      await flushPromises()
      expect(focused(), id).toBe(next)
    }
    w.unmount()
  })

  it('says after a delete that the protocol\'s other running devices restarted, and nothing when none ran', async () => {
    const c = core(['dev-1', 'dev-2', 'dev-3'])
    const w = await mountApp()
    // The fake core answers Modbus only: the other stores' errors may be shown meanwhile.
    const toast = () => (w.find('[data-test="toast"]').exists() ? w.find('[data-test="toast"]').text() : '')
    const cases: [string, string[], string | null][] = [
      ['dev-3', [], null],
      ['dev-2', ['dev-1', 'dev-2'], 'Deleted. The 1 other running device(s)'],
    ]
    useI18nStoreForTest().setLocale('en')
    for (const [id, running, said] of cases) {
      c.running.clear()
      for (const r of running) c.running.add(r)
      await useModbusProjectStore().refresh()
      await flushPromises()
      await w.find(`[data-device="${id}"] [data-test="card-delete"]`).trigger('click')
      await flushPromises()
      expect(w.find(`[data-device="${id}"]`).exists(), id).toBe(false)
      if (said === null) expect(toast(), id).not.toContain('restarted')
      else expect(toast(), id).toContain(said)
    }
    w.unmount()
  })

  it('filters cards and shows the no-match state', async () => {
    core(['dev-1', 'dev-2'])
    const w = await mountApp()
    await w.find('[data-resource-filter]').setValue('  DEV DEV-2 ')
    expect(w.findAll('[data-device]')).toHaveLength(1)
    await w.find('[data-resource-filter]').setValue(':1501')
    expect(w.findAll('[data-device]').map((e) => e.attributes('data-device'))).toEqual(['dev-2'])
    await w.find('[data-resource-filter]').setValue('nothing')
    expect(w.find('[data-test="device-list"]').text()).toContain('没有匹配的设备')
    w.unmount()
  })
})

describe('toasts', () => {
  it('a store error shows as an error toast unless a ui toast is shown', async () => {
    core(['dev-1'], { start: () => Promise.reject('Address already in use (os error 98)') })
    const w = await mountApp()
    const ui = useUiStore()
    ui.showToast('hello', 'ok')
    await w.find('[data-test="start-stop-all"]').trigger('click')
    await flushPromises()
    const toast = () => document.querySelector('[data-test="toast"]')
    // The region a screen reader reads it out from: polite for news, assertive for an error.
    const region = () => toast()?.closest('[aria-live]')?.getAttribute('role')
    expect(toast()?.textContent).toBe('hello')
    expect(region()).toBe('status')
    ui.toast = ''
    await flushPromises()
    expect(toast()?.textContent).toBe('启动失败: Address already in use (os error 98)')
    expect(region()).toBe('alert')
    w.unmount()
  })

  it('failed saves and opens use the error tone; a good save the ok tone', async () => {
    const files = new Map<string, string>()
    const picks: (string | null)[] = []
    const titles: unknown[] = []
    const pick = (args: Record<string, unknown>) => (titles.push((args.options as { title?: string }).title), picks.shift() ?? null)
    core(['dev-1'], {
      'plugin:dialog|save': pick,
      'plugin:dialog|open': pick,
      write_text_file: ({ path, content }) => {
        if (String(path).startsWith('/ro/')) return Promise.reject(`failed to write ${path}: Permission denied (os error 13)`)
        files.set(path as string, content as string)
        return null
      },
      read_text_file: ({ path }) => files.get(path as string) ?? Promise.reject(`failed to read ${path}: No such file or directory (os error 2)`),
    })
    const w = await mountApp()
    const ui = useUiStore()
    const store = useModbusProjectStore()
    const press = async (button: string, pick: string | null) => {
      picks.push(pick)
      await w.find(`[data-test="${button}"]`).trigger('click')
      await flushPromises()
    }

    await press('save-project', '/tmp/p.json')
    expect([ui.toast, ui.toastTone]).toEqual(['工程已保存 ✓', 'ok'])
    // The desktop's native dialogs are titled in the page's language.
    await press('open-project', null)
    expect(titles).toEqual(['保存工程', '打开工程'])
    expect(JSON.parse(files.get('/tmp/p.json')!).name).toBe('Demo')
    expect(files.get('/tmp/p.json')!.endsWith('}\n')).toBe(true)

    await press('save-project', '/ro/p.json')
    expect([ui.toast, ui.toastTone]).toEqual(['failed to write /ro/p.json: Permission denied (os error 13)', 'error'])

    await press('open-project', '/missing.json')
    expect([ui.toast, ui.toastTone]).toEqual(['工程文件无效: failed to read /missing.json: No such file or directory (os error 2)', 'error'])
    // The page's own checks of a damaged or older file are said in the page's language.
    files.set('/tmp/cut.json', '{"format_version": 2, "dev')
    await press('open-project', '/tmp/cut.json')
    expect(ui.toast).toMatch(/^工程文件无效: 不是 JSON 文本\(.+\)$/)
    files.set('/tmp/old.json', JSON.stringify({ format_version: 1, devices: [] }))
    await press('open-project', '/tmp/old.json')
    expect([ui.toast, ui.toastTone]).toEqual(['工程文件无效: modbus:format_version 不是 2(该文件可能来自其他版本的程序)', 'error'])

    ui.toast = ''
    await press('open-project', null)
    expect(ui.toast).toBe('')

    ui.setActiveSlave(null)
    await press('open-project', '/tmp/p.json')
    expect([ui.toast, ui.toastTone]).toEqual(['工程已加载 ✓', 'ok'])
    expect(ui.activeDeviceId).toBe('dev-1')
    expect(store.project?.name).toBe('Demo')
    w.unmount()
  })
})

describe('start-up without events', () => {
  // The stream refused, and the program asked why: it answers, refuses the page's token (an address
  // kept from an earlier run), or is not there.
  const refusal = translate('en', 'app.eventsRefused')
  it.each([
    ['answers', () => Promise.resolve('0.1.9'), refusal, 'none', 'OK'],
    ['refuses the token', () => Promise.reject(translate('en', 'app.unauthorized')), '', 'refused', 'Token refused'],
    ['is not there', () => Promise.reject(translate('en', 'app.unreachable')), translate('en', 'app.unreachable'), 'none', 'OK'],
  ])('stops after a failed subscription and says why, in its language, once: the program %s', async (_, version, toast, line, chip) => {
    localStorage.setItem('brask-one-locale', 'en')
    const calls: string[] = []
    setTransport({
      kind: 'test',
      invoke: async (command) => (calls.push(command), command === 'plugin:app|version' ? version() : null),
      connectEvents: async () => Promise.reject(refusal),
    })
    const w = await mountApp()
    await flushPromises()
    expect(calls.every((c) => c === 'plugin:app|version')).toBe(true)
    expect([useUiStore().toast, w.find('[data-test="refused-banner"]').exists() ? 'refused' : 'none', w.get('[data-test="health-chip"]').text()]).toEqual([toast, line, chip])
    w.unmount()
  })
})
