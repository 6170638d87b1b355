// Times a large Modbus project edited and stored from the page in Debian's Chromium against the
// program in browser mode (events socket connected, as users run it): DEVICES devices, each holding
// SIMULATIONS register simulations (a sine on every holding register from 1 up, at most 9999, the
// area's limit), the first ("dev-1") running. From the data view a simulation is added to register 0 and saved:
// "saved", from the click on Save until the device has been started again; "sent", from the click
// until the page sends the project (the read before it included); "read" and "store", the round
// trips of the project's read and store up to their answers' headers; "after", from the store's
// answer's headers until the device runs again; "longest", the page's longest task meanwhile;
// "opened", from the page's load to the device's register cells drawn. Figures only, no thresholds.
//   node tests/e2e/modbus-store-bench.mjs <app> [<app> ...]   programs measured in turn, alternated
//   SIMULATIONS=1000 DEVICES=200 (about 22 MiB) ROUNDS=3
//   PROFILE=<dir>: the page's CPU profile of each save, written there (for DevTools or a script)
import { mkdirSync, writeFileSync } from 'node:fs'
import { basename, join } from 'node:path'
import { alternated, noteCommands } from './browser.mjs'
import { call, freePort, startProgram } from './shell.mjs'

const TOKEN = 'bench-token-0123456789'
const SIMULATIONS = Number(process.env.SIMULATIONS ?? 1000)
const DEVICES = Number(process.env.DEVICES ?? 200)
const ROUNDS = Number(process.env.ROUNDS ?? 3)
const PROFILE = process.env.PROFILE ?? ''
const apps = process.argv.slice(2)
if (apps.length === 0) throw new Error('usage: modbus-store-bench.mjs <brask-one-app> [<brask-one-app> ...]')

// Runs in the page before its scripts: every task of 50 ms or more, with when it began.
function noteLongTasks() {
  window.__long = []
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__long.push([e.startTime, e.duration])
  }).observe({ type: 'longtask', buffered: true })
}

const sines = (n) => Array.from({ length: n }, (_, i) => ({
  area: 'holding_registers', address: i + 1, format: 'unsigned', sim: { kind: 'sine', period_ms: 4000, amplitude: 10, offset: i % 1000 },
}))

async function benchProject(env) {
  const project = JSON.parse(await call(env, 'get_project'))
  const first = project.devices[0]
  // Only the first runs: the others take distinct ports from a range it is not in.
  let port = await freePort()
  while (port > 20000 && port <= 20000 + DEVICES) port = await freePort()
  const devices = []
  for (let i = 1; i <= DEVICES; i++) {
    devices.push({ ...first, id: `dev-${i}`, name: `Device ${i}`, connection: { type: 'tcp', port: i === 1 ? port : 20000 + i },
      windows: [], simulations: sines(SIMULATIONS) })
  }
  project.devices = devices
  return JSON.stringify(project)
}

async function once(browser, app, round) {
  const { env, stop } = await startProgram(app, TOKEN)
  const p = await browser.newPage({ viewport: { width: 1440, height: 900 } })
  try {
    const json = await benchProject(env)
    await call(env, 'set_project', { json })
    await call(env, 'start_device', { deviceId: 'dev-1' })
    await p.addInitScript(() => localStorage.setItem('brask-one-locale', 'en'))
    await p.addInitScript(noteCommands, ['read_device'])
    await p.addInitScript(noteLongTasks)
    const loading = Date.now()
    await p.goto(`${env.base}/?token=${TOKEN}`)
    await p.locator('[data-device="dev-1"]').click({ timeout: 300_000 })
    await p.click('[data-tab="data"]')
    await p.click('[data-test="add-window"]', { timeout: 300_000 })
    await p.locator('[data-test="data-cell"]').first().waitFor({ timeout: 300_000 })
    const opened = Date.now() - loading
    await p.locator('[data-test="data-cell"]').first().click({ timeout: 300_000 })
    await p.click('[data-test="sim-open"]')
    await p.selectOption('[data-test="sim-kind"]', 'sine')
    let cdp = null
    if (PROFILE) {
      cdp = await p.context().newCDPSession(p)
      await cdp.send('Profiler.enable')
      await cdp.send('Profiler.setSamplingInterval', { interval: 500 })
      await cdp.send('Profiler.start')
    }
    const figures = await p.evaluate(async () => {
      window.__calls = []
      const start = performance.now()
      document.querySelector('[data-test="sim-save"]').click()
      const call = (command) => window.__calls.find((x) => x.command === command && x.answered !== null)
      for (;;) {
        if (call('start_device') && !document.querySelector('[data-test="sim-dialog"]')) break
        if (performance.now() - start > 600_000) throw new Error('not stored within 10 min')
        await new Promise((r) => setTimeout(r, 5))
      }
      const saved = performance.now() - start
      const span = (command) => {
        const c = call(command)
        return c ? c.answered - c.sent : 0
      }
      const sent = call('set_project').sent - start
      const after = call('start_device').answered - call('set_project').answered
      const longest = Math.max(0, ...window.__long.filter(([at]) => at >= start).map(([, d]) => d))
      return { saved, sent, read: span('get_project'), store: span('set_project'), after, longest }
    })
    if (cdp) {
      const { profile } = await cdp.send('Profiler.stop')
      mkdirSync(PROFILE, { recursive: true })
      writeFileSync(join(PROFILE, `modbus-save-${round}-${basename(app)}.cpuprofile`), JSON.stringify(profile))
    }
    return { ...figures, opened, bytes: json.length }
  } finally {
    await p.close()
    await stop()
  }
}

const ms = (n) => `${n.toFixed(0)} ms`
await alternated(apps, ROUNDS, async (browser, app, round) => {
  const f = await once(browser, app, round)
  console.log(`round ${round} ${app}: ${DEVICES} devices × ${SIMULATIONS} simulations (${(f.bytes / 1048576).toFixed(1)} MiB): opened ${ms(f.opened)}; ` +
    `saved ${ms(f.saved)}: sent ${ms(f.sent)}, read ${ms(f.read)}, store ${ms(f.store)}, after ${ms(f.after)}; longest task ${ms(f.longest)}`)
})
