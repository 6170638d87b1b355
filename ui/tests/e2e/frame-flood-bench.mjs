// The page's main thread under a Modbus frame flood, the program in browser mode (events socket
// connected, as users run it): one TCP device, MASTERS masters reading one register at a set request
// rate (each request gives a received and a sent frame event), the frames view or the data view
// shown. "busy" is the main thread's working milliseconds per second as Chromium counts them, over
// WINDOW ms in the flood's middle; "longest" the longest task meanwhile. Figures only, no thresholds.
//   node tests/e2e/frame-flood-bench.mjs <app> [<app> ...]   programs measured in turn, alternated
//   RATES=2000,6000 VIEWS=frames,data ROUNDS=3
//   TRACE=1: the main thread's work in the window by kind (script, style, layout, paint, ...)
//   PROFILE=<file prefix>: also a CPU profile per build of each case, split by function (an
//   unminified page, `vite build --minify false` embedded, names them)
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { CHROMIUM, CHROMIUM_ARGS } from './browser.mjs'
import { call, freePort, startProgram } from './shell.mjs'
import { hammer } from './perf.mjs'

const TOKEN = 'bench-token-0123456789'
const RATES = (process.env.RATES ?? '2000,6000').split(',').map(Number)
const VIEWS = (process.env.VIEWS ?? 'frames,data').split(',')
const ROUNDS = Number(process.env.ROUNDS ?? 3)
const MASTERS = 4
const FLOOD_S = 7
const WINDOW = 4000
const PROFILE = process.env.PROFILE ?? ''
const TRACE = process.env.TRACE === '1'
const apps = process.argv.slice(2)
if (apps.length === 0) throw new Error('usage: frame-flood-bench.mjs <brask-one-app> [<brask-one-app> ...]')

/** The page's main thread in a trace: milliseconds per kind of work (nested kinds counted in each). */
function timeline(events) {
  const main = events.find((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain')
  const sums = {}
  for (const e of events) {
    if (!main || e.pid !== main.pid || e.tid !== main.tid || e.ph !== 'X' || !e.dur) continue
    sums[e.name] = (sums[e.name] ?? 0) + e.dur / 1000
  }
  return Object.entries(sums).sort((a, b) => b[1] - a[1]).slice(0, 16)
}

// Split of a CPU profile: self time by function, and the inclusive time of the page's own steps.
const STEPS = ['batchEvents', 'deliver', 'dispatch', 'admitTraffic', 'flush', 'apply', 'flushJobs', 'flushPreFlushCbs', 'patch', 'patchKeyedChildren', 'renderComponentRoot', 'parse', 'appendCapped', 'filterFrames', 'rowSummary']
function split(profile) {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]))
  const self = new Map()
  const dt = new Map()
  for (let i = 0; i < profile.samples.length; i++) dt.set(profile.samples[i], (dt.get(profile.samples[i]) ?? 0) + (profile.timeDeltas[i] ?? 0) / 1000)
  const total = new Map()
  const inclusive = new Map()
  const walk = (node, onStack) => {
    let t = dt.get(node.id) ?? 0
    const name = node.callFrame.functionName || '(anonymous ' + (node.callFrame.url.split('/').pop() || '') + ':' + node.callFrame.lineNumber + ')'
    self.set(name, (self.get(name) ?? 0) + t)
    for (const c of node.children ?? []) t += walk(byId.get(c), new Set([...onStack, name]))
    total.set(node.id, t)
    if (!onStack.has(name)) inclusive.set(name, (inclusive.get(name) ?? 0) + t)
    return t
  }
  walk(profile.nodes[0], new Set())
  const top = [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 25)
  return { top, steps: STEPS.map((s) => [s, inclusive.get(s) ?? 0]) }
}

async function measure(env, browser, rate, view, profileTo) {
  const p = await browser.newPage()
  await p.setViewportSize({ width: 1440, height: 900 })
  await p.addInitScript(() => localStorage.setItem('brask-one-locale', 'en'))
  await p.goto(`${env.base}/?token=${TOKEN}`)
  await p.locator('[data-device="dev-1"]').click({ timeout: 15_000 })
  await p.click(`[data-tab="${view}"]`)
  await p.waitForTimeout(500)
  await p.evaluate(() => {
    window.__longest = 0
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longest = Math.max(window.__longest, e.duration)
    }).observe({ type: 'longtask', buffered: false })
  })
  const cdp = await p.context().newCDPSession(p)
  await cdp.send('Performance.enable')
  const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]))
  const port = env.port
  const flood = Promise.all(Array.from({ length: MASTERS }, () => hammer(port, rate / 2 / MASTERS, FLOOD_S)))
  await p.waitForTimeout(1500)
  if (profileTo) {
    await cdp.send('Profiler.enable')
    await cdp.send('Profiler.setSamplingInterval', { interval: 200 })
    await cdp.send('Profiler.start')
  }
  const events = []
  if (TRACE) {
    cdp.on('Tracing.dataCollected', (d) => events.push(...d.value))
    await cdp.send('Tracing.start', { categories: 'devtools.timeline,disabled-by-default-devtools.timeline', transferMode: 'ReportEvents' })
  }
  const m0 = await metrics()
  const w0 = performance.now()
  await p.waitForTimeout(WINDOW)
  const m1 = await metrics()
  const wall = (performance.now() - w0) / 1000
  let trace = null
  if (TRACE) {
    const done = new Promise((r) => cdp.once('Tracing.tracingComplete', r))
    await cdp.send('Tracing.end')
    await done
    trace = timeline(events)
  }
  let profile = null
  if (profileTo) {
    ;({ profile } = await cdp.send('Profiler.stop'))
    writeFileSync(profileTo, JSON.stringify(profile))
  }
  await flood
  const longest = await p.evaluate(() => window.__longest)
  const perS = (k) => ((m1[k] - m0[k]) * 1000) / wall
  const shown = await p.locator('[data-test="frame-count"]').innerText().catch(() => '')
  await cdp.detach()
  await p.close()
  return { trace, busy: perS('TaskDuration'), script: perS('ScriptDuration'), layout: perS('LayoutDuration') + perS('RecalcStyleDuration'), longest, shown, profile }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ')[0]

/** One program: its device flooded at every rate with every view shown, in turn. */
async function measureProgram(app, browser, round, i, all) {
  const { env, stop } = await startProgram(app, TOKEN)
  try {
    env.port = await freePort()
    const project = JSON.parse(await call(env, 'get_project'))
    project.devices = [{ ...project.devices[0], id: 'dev-1', connection: { type: 'tcp', port: env.port }, simulations: [] }]
    await call(env, 'set_project', { json: JSON.stringify(project) })
    await call(env, 'start_device', { deviceId: 'dev-1' })
    for (const rate of RATES) {
      for (const view of VIEWS) {
        const key = `${rate}/s ${view} ${app}`
        const to = PROFILE && round === 0 ? `${PROFILE}-${rate}-${view}-${i}.cpuprofile` : null
        const r = await measure(env, browser, rate, view, to)
        ;(all[key] ??= []).push({ ...r, load: load() })
        console.log(`round ${round + 1} ${key}: busy ${r.busy.toFixed(0)} ms/s (script ${r.script.toFixed(0)}, style+layout ${r.layout.toFixed(0)}), longest ${r.longest.toFixed(0)} ms, list ${r.shown}, load ${load()}`)
        if (r.trace) console.log('   trace ms: ' + r.trace.map(([n, t]) => `${n} ${t.toFixed(0)}`).join(', '))
        if (r.profile) {
          const { top, steps } = split(r.profile)
          console.log('   self ms: ' + top.map(([n, t]) => `${n} ${t.toFixed(0)}`).join(', '))
          console.log('   inclusive ms: ' + steps.map(([n, t]) => `${n} ${t.toFixed(0)}`).join(', '))
        }
      }
    }
  } finally {
    await call(env, 'stop', {}).catch(() => {})
    await stop()
  }
}

const browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS })
try {
  const all = {}
  for (let round = 0; round < ROUNDS; round++) {
    const order = [...apps.entries()]
    for (const [i, app] of round % 2 ? order.reverse() : order) await measureProgram(app, browser, round, i, all)
  }
  for (const [key, rs] of Object.entries(all)) {
    const f = (k) => `${median(rs.map((r) => r[k])).toFixed(0)} (${Math.min(...rs.map((r) => r[k])).toFixed(0)}–${Math.max(...rs.map((r) => r[k])).toFixed(0)})`
    console.log(`${key}: busy ${f('busy')} ms/s, longest ${f('longest')} ms, load ${rs.map((r) => r.load).join('/')}`)
  }
} finally {
  await browser.close()
}
