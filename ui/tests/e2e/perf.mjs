import assert from 'node:assert/strict'
import { createConnection, createServer } from 'node:net'
import { join } from 'node:path'
import { call, page } from './shell.mjs'

const RATE = Number(process.env.BRASK_UI_PERF_RATE ?? 5000) // frame events per second: each request gives a received and a sent frame
const SECONDS = 10
// The target is no task over 200 ms. On a shared machine the renderer can lose the CPU for
// longer than that, so a plain run reports the figure and fails only on a hang;
// BRASK_UI_PERF_STRICT=1 holds the page to the target.
const LONG_TASK_TARGET_MS = 200
const HANG_MS = 1000
export const STRICT = process.env.BRASK_UI_PERF_STRICT === '1'
const MASTERS = 4
const HEAP_GROWTH_LIMIT = 40 * 1024 * 1024

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer()
    probe.once('error', reject)
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address()
      probe.close(() => resolve(port))
    })
  })
}

/** A Modbus TCP master that reads one holding register at a fixed request rate, bounded in time. */
export function hammer(port, requestsPerSecond, seconds) {
  return new Promise((resolve, reject) => {
    const socket = createConnection({ host: '127.0.0.1', port })
    let tid = 0
    let sent = 0
    let answered = 0
    const perTick = Math.round(requestsPerSecond / 100)
    let ticks = seconds * 100
    let timer = null
    socket.on('data', (chunk) => (answered += chunk.length))
    socket.once('error', reject)
    socket.once('connect', () => {
      timer = setInterval(() => {
        const burst = Buffer.alloc(perTick * 12)
        for (let i = 0; i < perTick; i++) {
          tid = (tid + 1) & 0xffff
          burst.set([tid >> 8, tid & 0xff, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1], i * 12)
        }
        socket.write(burst)
        sent += perTick
        if (--ticks <= 0) {
          clearInterval(timer)
          setTimeout(() => {
            socket.destroy()
            resolve({ sent, answeredBytes: answered })
          }, 500)
        }
      }, 10)
    })
  })
}

export const perfTests = [
  {
    name: `${RATE} frame events/s for ${SECONDS} s keep the page responsive and memory flat`,
    async run(env) {
      const p = await page(env)
      const port = await freePort()
      if (!env.mock) {
        const project = JSON.parse(await call(env, 'get_project'))
        project.devices = [{ ...project.devices[0], id: 'dev-1', connection: { type: 'tcp', port }, simulations: [] }]
        await call(env, 'set_project', { json: JSON.stringify(project) })
        // Only this device may work during the measurement: the earlier tests' stations and meters
        // are stopped, and their cached projects (which the page puts back into the core at
        // start-up) are dropped.
        await call(env, 'iec_stop', {}).catch(() => {})
        await call(env, 'dlt_stop', {}).catch(() => {})
        await p.evaluate(() => {
          for (const key of Object.keys(localStorage)) if (key.startsWith('brask-one-') && key.endsWith('-cache')) localStorage.removeItem(key)
        })
      }
      await p.reload()
      await p.locator('[data-device="dev-1"]').waitFor()
      await p.click('[data-tab="frames"]')
      await p.waitForTimeout(500) // let the reload's own work finish before measuring
      await p.evaluate(() => {
        window.__longest = 0
        window.__tasks = []
        new PerformanceObserver((list) => {
          for (const e of list.getEntries()) {
            window.__longest = Math.max(window.__longest, e.duration)
            window.__tasks.push(Math.round(e.startTime) + ':' + Math.round(e.duration))
          }
        }).observe({ type: 'longtask', buffered: false })
        window.__t0 = performance.now()
      })
      const heapBefore = await p.evaluate(() => performance.memory?.usedJSHeapSize ?? 0)
      if (env.mock) {
        await call(env, 'mock_flood', { rate: RATE, seconds: SECONDS })
        await new Promise((r) => setTimeout(r, SECONDS * 1000 + 500))
      } else {
        await call(env, 'start_device', { deviceId: 'dev-1' })
        // Several masters, so a core that serves connections in parallel can keep up.
        await Promise.all(Array.from({ length: MASTERS }, () => hammer(port, RATE / 2 / MASTERS, SECONDS)))
      }
      // Responsive: a click is answered at once while the list is full.
      const started = Date.now()
      await p.click('[data-tab="data"]')
      const clickMs = Date.now() - started
      await p.click('[data-tab="frames"]')
      await p.screenshot({ path: join(env.artifacts, 'frames-under-load.png') })
      const longest = await p.evaluate(() => window.__longest)
      if (process.env.BRASK_UI_PERF_TRACE) console.log(await p.evaluate(() => [Math.round(window.__t0), ...window.__tasks].join(' ')))
      const heapAfter = await p.evaluate(async () => {
        await new Promise((r) => setTimeout(r, 500))
        return performance.memory?.usedJSHeapSize ?? 0
      })
      const count = await p.locator('[data-test="frame-count"]').innerText()
      const received = await p.locator('[data-test="status-bar"]').innerText()
      if (!env.mock) await call(env, 'stop', {})
      const events = Number(await p.locator('[data-test="bar-rx"]').getAttribute('data-pkts')) * 2
      console.log(`       ${longest <= LONG_TASK_TARGET_MS ? 'target met' : 'TARGET MISSED'}: ~${Math.round(events / SECONDS)} frame events/s; longest task ${longest.toFixed(0)} ms, click ${clickMs} ms, heap ${(heapBefore / 1e6).toFixed(1)} → ${(heapAfter / 1e6).toFixed(1)} MB, list ${count}, ${received.replace(/\s+/g, ' ').match(/RX .*?pkts.*?TX .*?pkts/)?.[0]}`)
      assert.ok(longest <= (STRICT ? LONG_TASK_TARGET_MS : HANG_MS), `a task ran ${longest} ms`)
      assert.ok(clickMs <= (STRICT ? LONG_TASK_TARGET_MS : HANG_MS), `a click took ${clickMs} ms`)
      assert.ok(heapAfter - heapBefore < HEAP_GROWTH_LIMIT, `heap grew ${heapAfter - heapBefore} bytes`)
      // The count is of the frames passing the filters (all 1000 kept); the list draws the newest 800.
      assert.match(count, /^1000 \/ 1000$/)
      assert.deepEqual(p.errors, [])
    },
  },
]
