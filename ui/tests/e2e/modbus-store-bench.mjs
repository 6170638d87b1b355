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
import { basename } from 'node:path'
import { alternatedSaves, noteCommands, noteLongTasks, timeSave } from './browser.mjs'
import { call, freePort, startProgram } from './shell.mjs'

const TOKEN = 'bench-token-0123456789'
const SIMULATIONS = Number(process.env.SIMULATIONS ?? 1000)
const DEVICES = Number(process.env.DEVICES ?? 200)
const ROUNDS = Number(process.env.ROUNDS ?? 3)
const PROFILE = process.env.PROFILE ?? ''
const apps = process.argv.slice(2)
if (apps.length === 0) throw new Error('usage: modbus-store-bench.mjs <brask-one-app> [<brask-one-app> ...]')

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
    const figures = await timeSave(p, {
      click: '[data-test="sim-save"]', answered: 'start_device', gone: '[data-test="sim-dialog"]', read: 'get_project', store: 'set_project',
      profile: [PROFILE, `modbus-save-${round}-${basename(app)}.cpuprofile`],
    })
    return { ...figures, opened, bytes: json.length }
  } finally {
    await p.close()
    await stop()
  }
}

await alternatedSaves(apps, ROUNDS, `${DEVICES} devices × ${SIMULATIONS} simulations`, once)
