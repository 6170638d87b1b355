// What a fast simulation costs the page, per protocol, in Debian's Chromium against the program in
// browser mode: the main thread's working milliseconds per second ("busy", as Chromium counts them),
// its long tasks (count and longest) and the live value events per second that reach the page, over
// SECONDS with the device's data view in view ("shown") and with the frames view in its place
// ("hidden"). A page whose Vue counts its component updates in `window.__renders` (a measuring build)
// also reports those per second. Figures only, no thresholds.
//   node tests/e2e/live-values-bench.mjs <app> [<app> ...]   programs measured in turn, alternated
//   CASES=iec,modbus,modbus-few,dlt,dlt-few,opcua,opcua-few ROUNDS=2 SECONDS=10 PORT=17200 (the ports used count up from it)
//   IEC: 10,000 floats, every third a sine, ticking each 500 ms; Modbus: a window of 126 holding
//   registers under 63 float sines (modbus-few: 4), ticking each 100 ms; DL/T 645: 200 items and
//   OPC UA: 500 points, all under a sine (dlt-few, opcua-few: 4, the others fixed), ticking each 100 ms.
import { mkdtempSync, rmSync } from 'node:fs'
import { loadavg, tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { CHROMIUM, CHROMIUM_ARGS } from './browser.mjs'
import { call, startProgram } from './shell.mjs'

const TOKEN = 'bench-token-0123456789'
const CASES = (process.env.CASES ?? 'iec,modbus,modbus-few,dlt,opcua').split(',')
const ROUNDS = Number(process.env.ROUNDS ?? 2)
const SECONDS = Number(process.env.SECONDS ?? 10)
let nextPort = Number(process.env.PORT ?? 17200)
const port = () => nextPort++
const apps = process.argv.slice(2)
if (apps.length === 0) throw new Error('usage: live-values-bench.mjs <brask-one-app> [<brask-one-app> ...]')

async function modbusWith(env, simulated) {
  const project = JSON.parse(await call(env, 'get_project'))
  const sims = Array.from({ length: simulated }, (_, i) => ({ area: 'holding_registers', address: 2 * i, format: 'float', sim: { kind: 'sine', period_ms: 2000, amplitude: 10, offset: 25 + i } }))
  project.devices = [{ ...project.devices[0], id: 'bench', name: 'Bench', connection: { type: 'tcp', port: port() },
    windows: [{ id: 'win-bench', area: 'holding_registers', unit_id: null, address: 0, quantity: 126 }], simulations: sims }]
  project.tick_interval_ms = 100
  await call(env, 'set_project', { json: JSON.stringify(project) })
  await call(env, 'start_device', { deviceId: 'bench' })
  return 'brask:data'
}

// Each case stores one heavy device of its protocol, stops the demos of the others and starts it.
const SETUP = {
  async iec(env) {
    const project = JSON.parse(await call(env, 'get_iec_project'))
    const points = Array.from({ length: 10_000 }, (_, i) => ({
      ioa: i + 1, kind: 'float', value: i, writable: i % 2 === 0,
      ...(i % 3 === 1 ? { simulation: { kind: 'sine', periodMs: 4000, amplitude: 10, offset: i } } : {}),
    }))
    project.devices = [{ ...project.devices[0], id: 'bench', name: 'Bench', port: port(), points }]
    project.tickIntervalMs = 500
    await call(env, 'set_iec_project', { json: JSON.stringify(project) })
    await call(env, 'iec_start_device', { deviceId: 'bench' })
    return 'brask:iec:data'
  },
  modbus: (env) => modbusWith(env, 63),
  // The same window with four floats simulated: most cells keep their value from tick to tick.
  'modbus-few': (env) => modbusWith(env, 4),
  dlt: (env) => dltWith(env, 200),
  'dlt-few': (env) => dltWith(env, 4),
  opcua: (env) => opcuaWith(env, 500),
  'opcua-few': (env) => opcuaWith(env, 4),
}

// A meter of 200 items, the first `moving` of them under a sine and the others fixed.
async function dltWith(env, moving) {
  const project = JSON.parse(await call(env, 'get_dlt_project'))
  const meter = project.devices[0]
  const template = meter.items.find((it) => it.simulation?.kind === 'sine') ?? meter.items[0]
  const items = Array.from({ length: 200 }, (_, i) => ({
    ...template, di: (0x04a00000 + i).toString(16).padStart(8, '0'), value: 100 + i, writable: false,
    simulation: i < moving ? { kind: 'sine', period_ms: 4000, amplitude: 2.0, offset: 100 + i } : null,
  }))
  project.devices = [{ ...meter, id: 'bench', name: 'Bench', connection: { kind: 'tcp', port: port() }, items }]
  project.tickIntervalMs = 100
  await call(env, 'set_dlt_project', { json: JSON.stringify(project) })
  await call(env, 'dlt_start_device', { deviceId: 'bench' })
  return 'brask:dlt:data'
}

// A server of 500 points, the first `moving` of them under a sine and the others constant.
async function opcuaWith(env, moving) {
  const project = JSON.parse(await call(env, 'get_opcua_project'))
  const server = project.devices[0]
  const points = Array.from({ length: 500 }, (_, i) => ({
    name: `P${i}`, dataType: 'double', writable: false, historizing: false,
    simulation: i < moving ? { kind: 'sine', min: i, max: i + 10, periodS: 4 } : { kind: 'constant', value: i },
  }))
  project.devices = [{ ...server, id: 'bench', name: 'Bench', port: port(), points }]
  project.tickIntervalMs = 100
  await call(env, 'set_opcua_project', { json: JSON.stringify(project) })
  await call(env, 'opcua_start_device', { deviceId: 'bench' })
  return 'brask:opcua:data'
}
const STOPS = { iec: 'iec_stop', modbus: 'stop', 'modbus-few': 'stop', dlt: 'dlt_stop', 'dlt-few': 'dlt_stop', opcua: 'opcua_stop', 'opcua-few': 'opcua_stop' }

/** Counts, in the page, the events of each name in the batches the page's event worker hands over. */
function countEvents() {
  window.__events = {}
  const Worker = window.Worker
  window.Worker = class extends Worker {
    set onmessage(handler) {
      super.onmessage = (m) => {
        if (m.data?.type === 'events') for (const [, name] of m.data.text.matchAll(/\{"event":"([^"]+)"/g)) window.__events[name] = (window.__events[name] ?? 0) + 1
        handler(m)
      }
    }
    get onmessage() {
      return super.onmessage
    }
  }
  window.__longTasks = []
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__longTasks.push(e.duration)
  }).observe({ type: 'longtask', buffered: false })
}

async function window10s(p, event) {
  const cdp = await p.context().newCDPSession(p)
  await cdp.send('Performance.enable')
  // Seconds of work so far: all of it, then scripts, style and layout apart (the rest is mostly painting).
  const NAMES = ['TaskDuration', 'ScriptDuration', 'RecalcStyleDuration', 'LayoutDuration']
  const taskSeconds = async () => {
    const metrics = (await cdp.send('Performance.getMetrics')).metrics
    return NAMES.map((n) => metrics.find((m) => m.name === n).value)
  }
  const state = () => p.evaluate((name) => ({ events: window.__events[name] ?? 0, tasks: window.__longTasks.length, renders: window.__renders ? { ...window.__renders } : null }), event)
  const s0 = await state()
  const t0 = await taskSeconds()
  const w0 = performance.now()
  await p.waitForTimeout(SECONDS * 1000)
  const busy = (await taskSeconds()).map((t, i) => ((t - t0[i]) * 1000) / ((performance.now() - w0) / 1000))
  const s1 = await state()
  const wall = (performance.now() - w0) / 1000
  const tasks = await p.evaluate((from) => window.__longTasks.slice(from), s0.tasks)
  await cdp.detach()
  let renders = null
  if (s1.renders) {
    renders = {}
    for (const [k, v] of Object.entries(s1.renders)) {
      const d = (v - (s0.renders[k] ?? 0)) / wall
      if (d >= 0.5) renders[k] = Math.round(d)
    }
  }
  return { busy: busy[0], script: busy[1], style: busy[2], layout: busy[3], events: (s1.events - s0.events) / wall, long: tasks.length, longest: tasks.length ? Math.max(...tasks) : 0, renders }
}

async function measure(app, kind) {
  const { env, stop } = await startProgram(app, TOKEN, async () => port())
  const profile = mkdtempSync(join(tmpdir(), 'brask-live-bench-chromium-'))
  const context = await chromium.launchPersistentContext(profile, { executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS, viewport: { width: 1440, height: 900 } })
  try {
    for (const [k, command] of Object.entries(STOPS)) if (command !== STOPS[kind]) await call(env, command, {}).catch(() => {})
    const event = await SETUP[kind](env)
    const p = await context.newPage()
    await p.addInitScript(() => localStorage.setItem('brask-one-locale', 'en'))
    await p.addInitScript(countEvents)
    await p.goto(`${env.base}/?token=${TOKEN}`)
    await p.locator('[data-device="bench"]').waitFor({ timeout: 15_000 })
    await p.locator('[data-device="bench"]').click()
    await p.click('[data-tab="data"]')
    await p.waitForTimeout(1500)
    const shown = await window10s(p, event)
    await p.click('[data-tab="frames"]')
    await p.waitForTimeout(1500)
    const hidden = await window10s(p, event)
    return { shown, hidden }
  } finally {
    await call(env, STOPS[kind], {}).catch(() => {})
    await context.close()
    rmSync(profile, { recursive: true, force: true })
    await stop()
  }
}

const text = (r) => `busy ${r.busy.toFixed(0)} ms/s (script ${r.script.toFixed(0)}, style ${r.style.toFixed(0)}, layout ${r.layout.toFixed(0)}), events ${r.events.toFixed(0)}/s, long tasks ${r.long} (longest ${r.longest.toFixed(0)} ms)` +
  (r.renders ? `, updates/s ${JSON.stringify(r.renders)}` : '')
for (let round = 0; round < ROUNDS; round++) {
  for (const kind of CASES) {
    for (const app of apps) {
      const r = await measure(app, kind)
      const load = loadavg().map((x) => x.toFixed(1)).join(' ')
      console.log(`round ${round + 1} ${kind} ${app} (load ${load})\n  shown:  ${text(r.shown)}\n  hidden: ${text(r.hidden)}`)
    }
  }
}
