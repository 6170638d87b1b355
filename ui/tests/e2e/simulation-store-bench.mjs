// Times a simulation saved from the Modbus data view on a running device that holds many already,
// in Debian's Chromium against the program in browser mode (events socket connected, as users run
// it), beside the same save on a device holding none (the floor), measured in the same run:
// "sent", how long after the click the page sends the project; "store", the project command's
// round trip; "task", the page's longest task; "restarted", when the device has been started again;
// "closed", when the dialog is gone. Figures only, no thresholds.
//   node tests/e2e/simulation-store-bench.mjs <app> [<app> ...]   programs measured in turn, alternated
//   SIMULATIONS=1000 ROUNDS=3
import { alternated, noteCommands } from './browser.mjs'
import { call, freePort, startProgram } from './shell.mjs'

const TOKEN = 'bench-token-0123456789'
const SIMULATIONS = Number(process.env.SIMULATIONS ?? 1000)
const ROUNDS = Number(process.env.ROUNDS ?? 3)
const apps = process.argv.slice(2)
if (apps.length === 0) throw new Error('usage: simulation-store-bench.mjs <brask-one-app> [<brask-one-app> ...]')

const startApp = (app) => startProgram(app, TOKEN)

// Every register but the first has a sine; the dialog adds the first's.
const sines = (n) => Array.from({ length: n }, (_, i) => ({ area: 'holding_registers', address: i + 1, format: 'float', sim: { kind: 'sine', period_ms: 4000, amplitude: 10, offset: i } }))

/** One save from the dialog on a running device that holds `held` simulations. */
async function once(browser, app, held) {
  const { env, stop } = await startApp(app)
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } })
  try {
    const project = JSON.parse(await call(env, 'get_project'))
    project.devices = [{ ...project.devices[0], id: 'dev-1', connection: { type: 'tcp', port: await freePort() }, simulations: sines(held) }]
    await call(env, 'set_project', { json: JSON.stringify(project) })
    await call(env, 'start_device', { deviceId: 'dev-1' })
    const p = await context.newPage()
    // The page's commands, when each was sent and answered; the data view's own reads are not counted.
    await p.addInitScript(noteCommands, ['read_device'])
    await p.goto(`${env.base}/?token=${TOKEN}`)
    await p.locator('[data-device="dev-1"]').click()
    await p.click('[data-tab="data"]')
    await p.click('[data-test="add-window"]')
    await p.locator('[data-test="data-cell"]').first().click()
    await p.click('[data-test="sim-open"]')
    await p.selectOption('[data-test="sim-kind"]', 'sine')
    await p.waitForTimeout(500) // the dialog's opening and the first reads settle
    return await p.evaluate(async () => {
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()))
      let task = 0
      new PerformanceObserver((list) => { for (const e of list.getEntries()) task = Math.max(task, e.duration) }).observe({ type: 'longtask' })
      const start = performance.now()
      window.__calls = []
      document.querySelector('[data-test="sim-save"]').click()
      let closed = 0
      new MutationObserver((_, observer) => {
        if (document.querySelector('[data-test="sim-dialog"]')) return
        closed = performance.now() - start
        observer.disconnect()
      }).observe(document.body, { childList: true, subtree: true })
      const restart = () => window.__calls.find((c) => c.command === 'start_device' && c.answered !== null)
      while (!closed || !restart()) await frame()
      const store = window.__calls.find((c) => c.command === 'set_project')
      return { sent: store.sent - start, store: store.answered - store.sent, task, restarted: restart().answered - start, closed }
    })
  } finally {
    await context.close()
    await stop()
  }
}

const ms = (n) => `${n.toFixed(0)} ms`
await alternated(apps, ROUNDS, async (browser, app, round) => {
  const floor = await once(browser, app, 0)
  const many = await once(browser, app, SIMULATIONS - 1)
  console.log(`round ${round} ${app}: ${SIMULATIONS} simulations: sent ${ms(many.sent)}, store ${ms(many.store)}, task ${ms(many.task)}, restarted ${ms(many.restarted)}, closed ${ms(many.closed)}` +
    ` | floor: sent ${ms(floor.sent)}, store ${ms(floor.store)}, task ${ms(floor.task)}, restarted ${ms(floor.restarted)}, closed ${ms(floor.closed)}` +
    ` | restarted ÷ floor ${(many.restarted / floor.restarted).toFixed(2)}`)
})
