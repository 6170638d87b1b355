import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer()
    probe.once('error', reject)
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address()
      probe.close(() => resolve(port))
    })
  })
}

// Polls `check` until it returns something truthy, failing after `ms`.
export async function until(what, check, ms = 10_000) {
  const end = Date.now() + ms
  for (;;) {
    const got = await check()
    if (got) return got
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 50))
  }
}

/**
 * `work`, marked as handled: a test that fails before it awaits a master or a sampler it started
 * leaves that promise behind, and its later rejection, with nobody awaiting it, would end the whole
 * run. Awaited, it still rejects, and the test fails.
 */
export function handled(work) {
  work.catch(() => {})
  return work
}

export async function call(env, command, args = {}) {
  const r = await fetch(`${env.base}/ipc/${encodeURIComponent(command)}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${env.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  })
  const body = await r.json()
  if (!r.ok) throw new Error(`${command}: ${body.error}`)
  return body
}

/**
 * The benchmarks' IEC 104 station "iec-bench" on a free port, cut from the program's first station:
 * `points` floats at IOA 1.., every other one writable, each with a sine when `simulated`.
 */
/** Stores in the program an IEC 104 project of one bench station (`benchStation`); answers the project's text. */
export async function storeBenchProject(env, points, simulated, port = undefined) {
  const project = JSON.parse(await call(env, 'get_iec_project'))
  const station = await benchStation(project, points, simulated)
  if (port !== undefined) station.port = port
  project.devices = [station]
  const json = JSON.stringify(project)
  await call(env, 'set_iec_project', { json })
  return json
}

export async function benchStation(project, points, simulated) {
  const station = { ...project.devices[0], id: 'iec-bench', name: 'Bench', port: await freePort() }
  station.points = Array.from({ length: points }, (_, i) => ({
    ioa: i + 1, kind: 'float', value: i, writable: i % 2 === 0,
    ...(simulated ? { simulation: { kind: 'sine', periodMs: 4000, amplitude: 10, offset: i } } : {}),
  }))
  return station
}

/**
 * The program in browser mode for a benchmark, with a data directory of its own and the demo meter
 * and server off their usual ports (each taken from `nextPort`); answers its address and how to stop
 * it (the directory goes too).
 */
export async function startProgram(app, token, nextPort = freePort) {
  const port = await nextPort()
  const dataDir = mkdtempSync(join(tmpdir(), 'brask-bench-'))
  const child = spawn(app, ['--serve', `127.0.0.1:${port}`], {
    env: { ...process.env, BRASK_TOKEN: token, BRASK_DLT_DEMO_PORT: String(await nextPort()), BRASK_OPCUA_DEMO_PORT: String(await nextPort()),
      XDG_DATA_HOME: dataDir, XDG_STATE_HOME: dataDir, XDG_CACHE_HOME: dataDir, DISPLAY: undefined, WAYLAND_DISPLAY: undefined },
    stdio: 'ignore',
  })
  const exited = new Promise((r) => child.once('exit', r))
  const env = { base: `http://127.0.0.1:${port}`, token }
  await until('the program', () => call(env, 'get_project').then(() => true, () => false), 30_000)
  return { env, stop: async () => { child.kill('SIGTERM'); await exited; rmSync(dataDir, { recursive: true, force: true }) } }
}

/** One page for the whole run, so later tests see what earlier ones stored. */
let shared = null
export async function page(env) {
  if (!shared) {
    shared = await env.context.newPage()
    shared.errors = []
    shared.on('pageerror', (e) => shared.errors.push(String(e)))
    await shared.goto(env.url)
  }
  return shared
}

const storage = (p, key) => p.evaluate((k) => localStorage.getItem(k), key)
const root = (p) => p.evaluate(() => ({ lang: document.documentElement.lang, cls: document.documentElement.className }))

export const shellTests = [
  {
    name: 'first start with empty storage: Chinese, dark, data tab, demo device selected',
    async run(env) {
      const p = await page(env)
      const card = p.locator('[data-device="dev-1"][data-kind="modbus"]')
      await card.waitFor({ timeout: 15_000 })
      const r = await root(p)
      assert.equal(r.lang, 'zh-CN')
      assert.ok(r.cls.split(' ').includes('dark'), r.cls)
      assert.equal(await storage(p, 'brask-one-locale'), 'zh')
      assert.equal(await p.locator('[data-tab="data"]').getAttribute('aria-selected'), 'true')
      await p.waitForFunction(() => document.querySelector('[data-device="dev-1"]')?.getAttribute('aria-pressed') === 'true')
      assert.match(await card.innerText(), /Modbus 网关/)
      assert.match(await p.locator('[data-test="status-bar"]').innerText(), /BraskOne Demo/)
      assert.match(await p.locator('[data-test="start-stop-all"]').innerText(), /启动/)
      await p.screenshot({ path: join(env.artifacts, 'shell-first-start.png') })
      assert.deepEqual(p.errors, [])
    },
  },
  {
    name: 'Chinese labels are drawn with a CJK font, not empty boxes',
    async run(env) {
      const p = await page(env)
      const card = p.locator('[data-device="dev-1"][data-kind="modbus"]')
      await card.waitFor({ timeout: 15_000 })
      const m = await card.evaluate((el) => {
        const text = '网关'
        const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT)
        let node = walker.nextNode()
        while (node && !node.data.includes(text)) node = walker.nextNode()
        if (!node) return null
        const range = document.createRange()
        const at = node.data.indexOf(text)
        range.setStart(node, at)
        range.setEnd(node, at + text.length)
        const style = getComputedStyle(node.parentElement)
        // A character that no font draws gives the empty box in the same font and size.
        const ctx = document.createElement('canvas').getContext('2d')
        ctx.font = `${style.fontSize} ${style.fontFamily}`
        return { width: range.getBoundingClientRect().width, size: parseFloat(style.fontSize), box: ctx.measureText('\u{10FFFD}\u{10FFFD}').width }
      })
      assert.ok(m, 'the demo device card shows no "网关"')
      // CJK glyphs are full-width: two of them take about two ems; empty boxes are narrower.
      assert.ok(m.width >= 1.8 * m.size, `"网关" is ${m.width}px wide at ${m.size}px: no CJK font (install fonts-noto-cjk)`)
      assert.notEqual(Math.round(m.width), Math.round(m.box), `"网关" is as wide as two empty boxes (${m.box}px)`)
    },
  },
  {
    name: 'switching to English stores "en", sets lang "en" and survives a reload',
    async run(env) {
      const p = await page(env)
      await p.click('[data-test="locale"]')
      assert.equal(await storage(p, 'brask-one-locale'), 'en')
      assert.equal((await root(p)).lang, 'en')
      assert.match(await p.locator('[data-test="start-stop-all"]').innerText(), /Start/)
      await p.reload()
      await p.locator('[data-device="dev-1"]').waitFor()
      assert.equal((await root(p)).lang, 'en')
      assert.match(await p.locator('[data-tab="frames"]').innerText(), /Frames/)
    },
  },
  {
    name: 'theme toggle stores "light" and swaps the root class',
    async run(env) {
      const p = await page(env)
      await p.click('[data-test="theme"]')
      assert.equal(await storage(p, 'brask-one-theme'), 'light')
      const cls = (await root(p)).cls.split(' ')
      assert.ok(cls.includes('light') && !cls.includes('dark'), cls.join(' '))
    },
  },
  {
    name: 'new device: the protocol catalog hands over and back with Change',
    async run(env) {
      const p = await page(env)
      await p.click('[data-test="new-device"]')
      await p.fill('[data-test="catalog-search"]', 'rtu')
      assert.deepEqual(await p.locator('[data-protocol]').evaluateAll((els) => els.map((e) => e.dataset.protocol)), ['modbus'])
      await p.fill('[data-test="catalog-search"]', '')
      await p.screenshot({ path: join(env.artifacts, 'catalog.png') })
      await p.click('[data-protocol="mqtt"]', { force: true })
      assert.equal(await p.locator('[data-test="catalog-search"]').count(), 1)
      await p.click('[data-protocol="opcua"]')
      await p.locator('[data-test="change-protocol"]').waitFor()
      assert.match(await p.locator('[role="dialog"]').innerText(), /New UA Server/)
      await p.click('[data-test="change-protocol"]')
      await p.locator('[data-test="catalog-search"]').waitFor()
      assert.equal(await p.locator('[role="dialog"]').count(), 1)
      await p.click('[aria-label="Close dialog"]')
      await p.locator('[role="dialog"]').waitFor({ state: 'detached' })
    },
  },
  {
    name: 'start all and stop all drive the core',
    async run(env) {
      // The demo device listens on 502, which may be taken on a shared machine: move it to a free port.
      const project = JSON.parse(await call(env, 'get_project'))
      project.devices[0].connection = { type: 'tcp', port: await freePort() }
      await call(env, 'set_project', { json: JSON.stringify(project) })
      const p = await page(env)
      await p.reload()
      const button = p.locator('[data-test="start-stop-all"]')
      await p.locator('[data-device="dev-1"]').waitFor()
      await p.waitForFunction(() => document.querySelector('[data-test="start-stop-all"]')?.textContent?.includes('Start'))
      await button.click()
      await p.waitForFunction(() => document.querySelector('[data-test="start-stop-all"]')?.textContent?.includes('Stop'))
      assert.equal((await call(env, 'snapshot')).active_devices, 1)
      assert.match(await p.locator('[data-device="dev-1"]').innerText(), /Running/)
      assert.match(await p.locator('[data-test="status-bar"]').innerText(), /Running/)
      await p.screenshot({ path: join(env.artifacts, 'shell-running.png') })
      await button.click()
      await p.waitForFunction(() => document.querySelector('[data-test="start-stop-all"]')?.textContent?.includes('Start'))
      assert.equal((await call(env, 'snapshot')).active_devices, 0)
      assert.deepEqual(p.errors, [])
    },
  },
  {
    name: 'a failed start shows the core error as an error toast',
    async run(env) {
      // A port held by someone else: the device cannot bind it.
      const holder = createServer()
      await new Promise((resolve) => holder.listen(0, '0.0.0.0', resolve))
      let locale = null
      try {
        const project = JSON.parse(await call(env, 'get_project'))
        project.devices = [{ ...project.devices[0], id: 'dev-1', connection: { type: 'tcp', port: holder.address().port } }]
        await call(env, 'set_project', { json: JSON.stringify(project) })
        const p = await page(env)
        locale = await p.evaluate(() => localStorage.getItem('brask-one-locale'))
        await p.evaluate(() => localStorage.setItem('brask-one-locale', 'en'))
        await p.reload()
        await p.locator('[data-device="dev-1"]').waitFor()
        await p.click('[data-test="start-stop-all"]')
        const toast = p.locator('[data-test="toast"]')
        await toast.waitFor()
        assert.equal(await toast.evaluate((t) => t.closest('[aria-live]').getAttribute('role')), 'alert')
        // The core's words, then on a line of its own what to change.
        const [failed, hint] = (await toast.innerText()).split('\n')
        assert.match(failed, /^Start failed: .+/)
        assert.equal(hint, `Port ${holder.address().port} is already taken by another program or another device of this project: stop that one first, or give this device another port in its settings.`)
        assert.equal((await call(env, 'snapshot')).active_devices, 0)
        await p.waitForTimeout(300)
        await p.screenshot({ path: join(env.artifacts, 'shell-start-failed.png') })
      } finally {
        holder.close()
        // The page's language as the tests after this one found it.
        if (locale !== 'en') await (await page(env)).evaluate((l) => (l ? localStorage.setItem('brask-one-locale', l) : localStorage.removeItem('brask-one-locale')), locale)
      }
    },
  },
]
