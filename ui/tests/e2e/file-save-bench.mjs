// Times saving the combined project file from the sidebar in Debian's Chromium against the program
// in browser mode, the project holding one large IEC 104 station: from Enter in the path prompt to
// the file written and the prompt gone ("saved"); "read", the round trip of the project read before
// writing; "write", the round trip of the write; "longest" and "blocked", the page's longest task and
// the sum of its tasks of 50 ms or more meanwhile. Prints the written file's SHA-256, which is to be
// the same for every program given. Figures only, no thresholds.
//   node tests/e2e/file-save-bench.mjs <app> [<app> ...]   programs measured in turn, alternated
//   POINTS=96000 ROUNDS=3 SIM=1 (each point a sine: 96000 make a file of about 28 MiB)
//   PROFILE=<dir>: the page's CPU profile of each save, written there (for DevTools or a script)
//   TRACE=1: each long task's start and length and each command's span, in ms from Enter
import { createHash } from 'node:crypto'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { basename, join } from 'node:path'
import { alternated, noteCommands, noteLongTasks, profiling } from './browser.mjs'
import { startProgram, storeBenchProject } from './shell.mjs'

const TOKEN = 'bench-token-0123456789'
const POINTS = Number(process.env.POINTS ?? 96000)
const ROUNDS = Number(process.env.ROUNDS ?? 3)
const SIM = (process.env.SIM ?? '1') === '1'
const PROFILE = process.env.PROFILE ?? ''
const apps = process.argv.slice(2)
if (apps.length === 0) throw new Error('usage: file-save-bench.mjs <brask-one-app> [<brask-one-app> ...]')

// Ports of our own range, the same in every run, so that every program writes the same file.
let nextPort = 27400
const port = async () => nextPort++

async function once(browser, app, round) {
  nextPort = 27400
  const { env, stop } = await startProgram(app, TOKEN, port)
  const p = await browser.newPage({ viewport: { width: 1440, height: 900 } })
  const dir = mkdtempSync(join(tmpdir(), 'brask-file-save-'))
  try {
    const json = await storeBenchProject(env, POINTS, SIM, await port())
    await p.addInitScript(() => localStorage.setItem('brask-one-locale', 'en'))
    await p.addInitScript(noteCommands)
    await p.addInitScript(noteLongTasks)
    await p.goto(`${env.base}/?token=${TOKEN}`)
    await p.locator('[data-device="iec-bench"]').waitFor({ timeout: 300_000 })
    await p.click('[data-test="save-project"]')
    const prompt = p.locator('[data-test="path-prompt"]')
    const file = join(dir, 'bench.json')
    await prompt.fill(file)
    const profiled = await profiling(p, PROFILE)
    const start = await p.evaluate(() => ((window.__calls = []), performance.now()))
    await prompt.press('Enter')
    const f = await p.evaluate(async ({ start, traced }) => {
      const call = (command) => window.__calls.find((x) => x.command === command && x.answered !== null)
      while (!(call('write_text_file') && !document.querySelector('[data-test="path-prompt"]'))) {
        if (performance.now() - start > 600_000) throw new Error('not saved within 10 min')
        await new Promise((r) => setTimeout(r, 5))
      }
      const end = performance.now()
      const span = (command) => (call(command) ? call(command).answered - call(command).sent : 0)
      const tasks = window.__long.filter(([at]) => at >= start).map(([, d]) => d)
      const at = (t) => Math.round(t - start)
      const trace = traced ? ` tasks ${window.__long.filter(([t]) => t >= start).map(([t, d]) => `${at(t)}+${Math.round(d)}`).join(' ')}; calls ${window.__calls.map((c) => `${c.command} ${at(c.sent)}-${at(c.answered)}`).join(', ')}` : ''
      return { saved: end - start, read: span('get_iec_project'), write: span('write_text_file'), longest: Math.max(0, ...tasks), blocked: tasks.reduce((a, b) => a + b, 0), tasks: tasks.length, trace }
    }, { start, traced: process.env.TRACE === '1' })
    await profiled(`file-save-${round}-${basename(app)}.cpuprofile`)
    const written = readFileSync(file)
    const ms = (n) => `${n.toFixed(0)} ms`
    console.log(`round ${round} ${app}: ${POINTS} points (${(json.length / 1048576).toFixed(1)} MiB stored, file ${(written.length / 1048576).toFixed(1)} MiB): ` +
      `saved ${ms(f.saved)}: read ${ms(f.read)}, write ${ms(f.write)}; longest task ${ms(f.longest)}, ${f.tasks} long tasks ${ms(f.blocked)}; ` +
      `sha256 ${createHash('sha256').update(written).digest('hex').slice(0, 16)}${f.trace}`)
  } finally {
    await p.close()
    await stop()
    rmSync(dir, { recursive: true, force: true })
  }
}

await alternated(apps, ROUNDS, once)
