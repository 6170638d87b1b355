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
import { basename } from 'node:path'
import { alternatedSaves, noteCommands, noteLongTasks, timeSave } from './browser.mjs'
import { startProgram, storeBenchProject } from './shell.mjs'

const TOKEN = 'bench-token-0123456789'
const POINTS = Number(process.env.POINTS ?? 10000)
const ROUNDS = Number(process.env.ROUNDS ?? 3)
const SIM = process.env.SIM === '1'
const PROFILE = process.env.PROFILE ?? ''
const apps = process.argv.slice(2)
if (apps.length === 0) throw new Error('usage: project-store-bench.mjs <brask-one-app> [<brask-one-app> ...]')

async function once(browser, app, round) {
  const { env, stop } = await startProgram(app, TOKEN)
  const p = await browser.newPage({ viewport: { width: 1440, height: 900 } })
  try {
    const json = await storeBenchProject(env, POINTS, SIM)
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
    const figures = await timeSave(p, {
      click: '[data-test="iec-save"]', toast: 'Points saved', read: 'get_iec_project', store: 'set_iec_project',
      profile: [PROFILE, `save-${round}-${basename(app)}.cpuprofile`],
    })
    return { ...figures, opened, bytes: json.length }
  } finally {
    await p.close()
    await stop()
  }
}

await alternatedSaves(apps, ROUNDS, `${POINTS} points`, once)
