// Times the IEC 104 point table of a large station in Debian's Chromium against the program in
// browser mode (events socket connected, as users run it): showing the station, selecting a row,
// closing the edit bar, beside the floor of any change (an empty action and two frames) measured in
// the same run; with a running station also "busy", the milliseconds per second the page's main
// thread works while the live values arrive (the table in view, no edit bar), and "events", how many
// live values per second reach the page meanwhile (a page that keeps up takes more of them).
// With FILTER=1 also the point filter, from the keystroke to the painted table: "key" types "8" (a
// third of the points match), "find" types "8123" (one matches), "clear" is Escape in the field.
// Figures only, no thresholds.
//   node tests/e2e/point-table-bench.mjs <app> [<app> ...]   programs measured in turn, alternated
//   POINTS=2000 ROUNDS=3 REPEAT=5 RUNNING=1 (a started station whose points follow a sine)
//   TICK=100 (the station's tick in ms while running: every point changes at each)
//   FILTER=1 (times the point filter too; the program's page must have it)
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { CHROMIUM, CHROMIUM_ARGS } from './browser.mjs'
import { benchStation, call, freePort, startProgram } from './shell.mjs'

const TOKEN = 'bench-token-0123456789'
const POINTS = Number(process.env.POINTS ?? 2000)
const ROUNDS = Number(process.env.ROUNDS ?? 3)
const REPEAT = Number(process.env.REPEAT ?? 5)
const RUNNING = process.env.RUNNING === '1'
const TICK = Number(process.env.TICK ?? 1000)
const FILTER = process.env.FILTER === '1'
const apps = process.argv.slice(2)
if (apps.length === 0) throw new Error('usage: point-table-bench.mjs <brask-one-app> [<brask-one-app> ...]')

const startApp = (app) => startProgram(app, TOKEN)

/** In the page: runs `act`, then waits for `done` and two frames (the change painted); the milliseconds taken. */
function timed(p, act, done) {
  return p.evaluate(async ([actText, doneText]) => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()))
    const start = performance.now()
    new Function(actText)()
    while (!new Function(`return ${doneText}`)()) await frame()
    await frame()
    await frame()
    return performance.now() - start
  }, [act, done])
}

const KINDS = ['floor', 'show', 'select', 'close', ...(FILTER ? ['key', 'find', 'clear'] : []), ...(RUNNING ? ['busy', 'events'] : [])]
/**
 * Over two seconds: the main thread's working milliseconds per second of the page, as Chromium
 * counts them, and the live values per second that reached it (counted by `countLiveValues`).
 */
async function busyPerSecond(p) {
  const cdp = await p.context().newCDPSession(p)
  await cdp.send('Performance.enable')
  const taskSeconds = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value
  const values = () => p.evaluate(() => window.__liveValues)
  const [t0, v0] = [await taskSeconds(), await values()]
  const w0 = performance.now()
  await p.waitForTimeout(2000)
  const busy = ((await taskSeconds()) - t0) * 1000
  const events = (await values()) - v0
  const wall = (performance.now() - w0) / 1000
  await cdp.detach()
  return { busy: busy / wall, events: events / wall }
}

/** Counts the live values in the batches the page's event worker hands over. */
function countLiveValues() {
  window.__liveValues = 0
  const Worker = window.Worker
  window.Worker = class extends Worker {
    set onmessage(handler) {
      super.onmessage = (m) => {
        if (m.data?.type === 'events') window.__liveValues += m.data.text.split('"brask:iec:data"').length - 1
        handler(m)
      }
    }
    get onmessage() {
      return super.onmessage
    }
  }
}

const UNITS = { floor: 'ms', show: 'ms', select: 'ms', close: 'ms', key: 'ms', find: 'ms', clear: 'ms', busy: 'ms/s', events: '/s' }
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

async function measure(app, browser) {
  const { env, stop } = await startApp(app)
  try {
    const project = JSON.parse(await call(env, 'get_iec_project'))
    const station = await benchStation(project, POINTS, RUNNING)
    // The view stays mounted across stations: showing the large one after a small one rebuilds its table.
    const small = { ...station, id: 'iec-small', name: 'Small', port: await freePort(), points: [{ ioa: 900000, kind: 'single', value: 0, writable: false }] }
    project.devices = [station, small]
    if (RUNNING) project.tickIntervalMs = TICK
    await call(env, 'set_iec_project', { json: JSON.stringify(project) })
    if (RUNNING) await call(env, 'iec_start_device', { deviceId: station.id })
    const p = await browser.newPage()
    await p.setViewportSize({ width: 1440, height: 900 })
    await p.addInitScript(() => localStorage.setItem('brask-one-locale', 'en'))
    if (RUNNING) await p.addInitScript(countLiveValues)
    await p.goto(`${env.base}/?token=${TOKEN}`)
    await p.locator('[data-device="iec-bench"]').waitFor({ timeout: 15_000 })
    await p.locator('[data-device="iec-small"]').click()
    await p.click('[data-tab="data"]')
    const table = '[data-view="iec-data"] [data-test="iec-points"]'
    const figures = Object.fromEntries(KINDS.map((k) => [k, []]))
    for (let n = 0; n < REPEAT; n++) {
      await p.locator('[data-device="iec-small"]').click()
      await p.locator(`${table} tbody tr td:nth-child(2)`, { hasText: '900000' }).waitFor()
      const firstIoa = `document.querySelector('${table} tbody tr[aria-selected] td:nth-child(2)')?.textContent === '1'`
      figures.show.push(await timed(p, `document.querySelector('[data-device="iec-bench"]').click()`, firstIoa))
      const row = `document.querySelectorAll('${table} tbody tr[aria-selected]')[${3 + n}]`
      figures.select.push(await timed(p, `${row}.querySelector('td').click()`, `document.querySelector('[data-test="iec-editor"]')`))
      figures.close.push(await timed(p, `document.querySelector('[data-test="iec-edit-close"]').click()`, `!document.querySelector('[data-test="iec-editor"]')`))
      figures.floor.push(await timed(p, '', 'true'))
      if (FILTER) {
        const field = `document.querySelector('[data-view="iec-data"] [data-test="iec-filter"] input')`
        const type = (text) => `const f = ${field}; f.value = '${text}'; f.dispatchEvent(new Event('input'))`
        const count = `document.querySelector('[data-view="iec-data"] [data-test="list-filter-count"]')?.textContent`
        const withEight = Array.from({ length: POINTS }, (_, i) => String(i + 1)).filter((t) => t.includes('8')).length
        figures.key.push(await timed(p, type('8'), `${count} === '${withEight} / ${POINTS}'`))
        figures.find.push(await timed(p, type('8123'), `${count} === '${POINTS >= 8123 ? 1 : 0} / ${POINTS}'`))
        const escape = `const f = ${field}; f.focus(); f.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))`
        figures.clear.push(await timed(p, escape, `!${count} && ${firstIoa}`))
      }
      if (RUNNING) {
        const { busy, events } = await busyPerSecond(p)
        figures.busy.push(busy)
        figures.events.push(events)
      }
    }
    const rows = await p.locator(`${table} tbody tr[aria-selected]`).count()
    await p.close()
    return { rows, ...figures }
  } finally {
    if (RUNNING) await call(env, 'iec_stop', {}).catch(() => {})
    await stop()
  }
}

const profile = mkdtempSync(join(tmpdir(), 'brask-table-bench-chromium-'))
const browser = await chromium.launchPersistentContext(profile, { executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS })
try {
  const all = apps.map(() => Object.fromEntries(KINDS.map((k) => [k, []])))
  for (let round = 0; round < ROUNDS; round++) {
    for (const [i, app] of apps.entries()) {
      const r = await measure(app, browser)
      for (const k of KINDS) all[i][k].push(...r[k])
      const line = KINDS.map((k) => `${k} ${median(r[k]).toFixed(0)} ${UNITS[k]}`).join(', ')
      console.log(`round ${round + 1} ${app}: ${POINTS} points${RUNNING ? ` running, tick ${TICK} ms` : ''}, ${r.rows} rows in the page; medians ${line}`)
    }
  }
  for (const [i, app] of apps.entries()) {
    const line = KINDS.map((k) => `${k} ${median(all[i][k]).toFixed(0)} ${UNITS[k]} (${Math.min(...all[i][k]).toFixed(0)}–${Math.max(...all[i][k]).toFixed(0)})`).join(', ')
    console.log(`${app}: ${line}`)
  }
} finally {
  await browser.close()
  rmSync(profile, { recursive: true, force: true })
}
