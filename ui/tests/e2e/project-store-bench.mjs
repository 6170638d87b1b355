// Times the saving of an IEC 104 station's point table from its data view in Debian's Chromium
// against the program in browser mode (events socket connected, as users run it), one page on the
// program: from the click on Save to the "Points saved" message ("saved"); "sent", from the click
// until the page sends the project (the read before it included, in a page that reads first);
// "read" and "store", the round trips of the project's read and store up to their answers' headers
// (their bodies are read after); "after", from the store's answer's headers to the message (the
// answer's body, the page's work on it, the restart and the point table read anew); "longest", the
// page's longest task meanwhile; "opened", from the page's load to the station's rows drawn.
// Figures only, no thresholds.
//   node tests/e2e/project-store-bench.mjs <app> [<app> ...]   programs measured in turn, alternated
//   POINTS=10000 ROUNDS=3 SIM=0 (SIM=1: each point has a sine; 300000 such points make about 37 MiB)
//   PROFILE=<dir>: the page's CPU profile of each save, written there (for DevTools or a script)
import { mkdirSync, writeFileSync } from 'node:fs'
import { basename, join } from 'node:path'
import { alternated, noteCommands } from './browser.mjs'
import { benchStation, call, startProgram } from './shell.mjs'

const TOKEN = 'bench-token-0123456789'
const POINTS = Number(process.env.POINTS ?? 10000)
const ROUNDS = Number(process.env.ROUNDS ?? 3)
const SIM = process.env.SIM === '1'
const PROFILE = process.env.PROFILE ?? ''
const apps = process.argv.slice(2)
if (apps.length === 0) throw new Error('usage: project-store-bench.mjs <brask-one-app> [<brask-one-app> ...]')

// Runs in the page before its scripts: every task of 50 ms or more, with when it began.
function noteLongTasks() {
  window.__long = []
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__long.push([e.startTime, e.duration])
  }).observe({ type: 'longtask', buffered: true })
}

async function once(browser, app, round) {
  const { env, stop } = await startProgram(app, TOKEN)
  const p = await browser.newPage({ viewport: { width: 1440, height: 900 } })
  try {
    const project = JSON.parse(await call(env, 'get_iec_project'))
    const station = await benchStation(project, POINTS, SIM)
    project.devices = [station]
    const json = JSON.stringify(project)
    await call(env, 'set_iec_project', { json })
    await p.addInitScript(() => localStorage.setItem('brask-one-locale', 'en'))
    await p.addInitScript(noteCommands)
    await p.addInitScript(noteLongTasks)
    const loading = Date.now()
    await p.goto(`${env.base}/?token=${TOKEN}`)
    await p.locator('[data-device="iec-bench"]').click({ timeout: 300_000 })
    await p.click('[data-tab="data"]')
    const view = p.locator('[data-view="iec-data"]')
    await view.locator('tbody tr').first().waitFor({ timeout: 300_000 })
    const opened = Date.now() - loading
    await view.locator('[data-test="iec-add-toggle"]').click()
    await view.locator('[data-test="iec-add-ioa"]').fill(String(POINTS + 1))
    await view.locator('[data-test="iec-add"]').click()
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
      document.querySelector('[data-test="iec-save"]').click()
      for (;;) {
        const toast = document.querySelector('[data-test="toast"]')?.textContent ?? ''
        if (toast.includes('Points saved')) break
        if (performance.now() - start > 600_000) throw new Error('not saved within 10 min')
        await new Promise((r) => setTimeout(r, 5))
      }
      const saved = performance.now() - start
      const call = (command) => window.__calls.find((x) => x.command === command && x.answered !== null)
      const span = (command) => {
        const c = call(command)
        return c ? c.answered - c.sent : 0
      }
      const sent = call('set_iec_project').sent - start
      const after = performance.now() - call('set_iec_project').answered
      const longest = Math.max(0, ...window.__long.filter(([at]) => at >= start).map(([, d]) => d))
      return { saved, sent, read: span('get_iec_project'), store: span('set_iec_project'), after, longest }
    })
    if (cdp) {
      const { profile } = await cdp.send('Profiler.stop')
      mkdirSync(PROFILE, { recursive: true })
      writeFileSync(join(PROFILE, `save-${round}-${basename(app)}.cpuprofile`), JSON.stringify(profile))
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
  console.log(`round ${round} ${app}: ${POINTS} points (${(f.bytes / 1048576).toFixed(1)} MiB): opened ${ms(f.opened)}; saved ${ms(f.saved)}: sent ${ms(f.sent)}, read ${ms(f.read)}, store ${ms(f.store)}, after ${ms(f.after)}; longest task ${ms(f.longest)}`)
})
