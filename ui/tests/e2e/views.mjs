// The interface as a user meets it, against the real core: a sidebar of eighty devices that
// scrolls, counts that are right when a view opens while peers are already connected, the
// exception a Modbus device answers to an unknown function, the OPC UA Publish calls, deleting
// the last OPC UA server, and a page that falls behind the traffic saying so instead of
// replaying it late.
import assert from 'node:assert/strict'
import { connect } from 'node:net'
import { createRequire } from 'node:module'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { hammer, STRICT } from './perf.mjs'
import { freePort } from './net.mjs'
import { call, handled, until } from './shell.mjs'

// As the page's own rule: a traffic record later than this is not listed.
const STALE_MS = 3000
// What a busy machine may add to how late a row is drawn.
const LOADED_MS = 5000

const PEERS = resolve(dirname(fileURLToPath(import.meta.url)), '../../../protocols/opcua-v2/peers')

/**
 * A page in English and the dark theme that loads the core's projects as they stand: the cached
 * projects of earlier pages are dropped first (the page would hand them to the core, which stops
 * the servers of that protocol). They go before the page's first script runs, once per page: a
 * page opened first and cleaned after may already have read them (its start-up reads them as soon
 * as its event stream is open) and handed the core a project of an earlier test.
 */
export async function freshPage(env, viewport = { width: 1440, height: 900 }) {
  const p = await env.context.newPage()
  await p.setViewportSize(viewport)
  p.errors = []
  p.on('pageerror', (e) => p.errors.push(String(e)))
  await p.addInitScript(`if (!sessionStorage.getItem('e2e-fresh')) { sessionStorage.setItem('e2e-fresh', '1'); (${forgetCaches})() }`)
  await p.goto(env.url)
  await p.locator('[data-device]').first().waitFor({ timeout: 15_000 })
  return p
}

/** Runs in the page: the cached projects go, and the page is to show English in the dark theme. */
function forgetCaches() {
  for (const key of Object.keys(localStorage)) if (key.startsWith('brask-one-') && key.endsWith('-cache')) localStorage.removeItem(key)
  localStorage.setItem('brask-one-locale', 'en')
  localStorage.setItem('brask-one-theme', 'dark')
  localStorage.setItem('brask-one-frame-display', 'hex')
}

export async function dropCaches(p) {
  await p.evaluate(forgetCaches)
}

const shoot = (p, env, name) => p.screenshot({ path: join(env.artifacts, `views-${name}.png`) })

/** An IEC 104 master that starts data transfer (and with `interrogate` asks common address 1 for everything) and acknowledges what it gets. */
export function iecMaster(port, { interrogate = false } = {}) {
  return new Promise((resolveMaster, reject) => {
    const socket = connect(port, '127.0.0.1')
    socket.on('error', reject)
    let buf = Buffer.alloc(0)
    socket.on('data', (d) => {
      buf = Buffer.concat([buf, d])
      while (buf.length >= 2 && buf.length >= 2 + buf[1]) {
        const apdu = buf.subarray(0, 2 + buf[1])
        buf = buf.subarray(2 + buf[1])
        if ((apdu[2] & 1) === 0) {
          const nr = (((apdu[3] << 7) | (apdu[2] >> 1)) + 1) & 0x7fff
          socket.write(Buffer.from([0x68, 4, 1, 0, (nr << 1) & 0xff, nr >> 7]))
        }
      }
    })
    socket.on('connect', () => {
      socket.write(Buffer.from([0x68, 4, 0x07, 0, 0, 0]))
      if (interrogate) socket.write(Buffer.from([0x68, 14, 0, 0, 0, 0, 100, 1, 6, 0, 1, 0, 0, 0, 0, 20]))
      resolveMaster({ close: () => socket.destroy() })
    })
  })
}

/** node-opcua's client with one data subscription (so Publish requests flow). */
async function uaClient(port, pki) {
  const require = createRequire(join(PEERS, 'package.json'))
  let ua, clientOptions
  try {
    ua = require('node-opcua-client')
    ;({ clientOptions } = require('./client_options.js'))
  } catch (e) {
    throw new Error(`node-opcua is not installed in ${PEERS}: run scripts/bootstrap (${e.message})`)
  }
  const client = ua.OPCUAClient.create(await clientOptions({ policy: 'None', mode: 'None', pki }, { applicationName: 'BraskViews', requestedSessionTimeout: 60_000 }))
  await client.connect(`opc.tcp://127.0.0.1:${port}`)
  const session = await client.createSession({ type: ua.UserTokenType.Anonymous })
  const sub = ua.ClientSubscription.create(session, {
    requestedPublishingInterval: 100, requestedLifetimeCount: 600, requestedMaxKeepAliveCount: 10,
    maxNotificationsPerPublish: 100, publishingEnabled: true, priority: 1,
  })
  ua.ClientMonitoredItem.create(sub, { nodeId: 'ns=1;i=2001', attributeId: ua.AttributeIds.Value },
    { samplingInterval: 100, queueSize: 10, discardOldest: true }, ua.TimestampsToReturn.Both)
  return {
    close: async () => {
      await sub.terminate().catch(() => {})
      await session.close().catch(() => {})
      await client.disconnect()
    },
  }
}

/** One Modbus TCP request on a fresh connection; answers the whole reply. */
export function modbusOnce(port, bytes) {
  return new Promise((resolveReply, reject) => {
    const socket = connect(port, '127.0.0.1')
    const timer = setTimeout(() => {
      socket.destroy()
      reject(new Error('no answer within 5 s'))
    }, 5000)
    let got = Buffer.alloc(0)
    socket.on('error', reject)
    socket.on('connect', () => socket.write(Buffer.from(bytes)))
    socket.on('data', (d) => {
      got = Buffer.concat([got, d])
      if (got.length >= 6 && got.length >= 6 + got.readUInt16BE(4)) {
        clearTimeout(timer)
        socket.end()
        resolveReply([...got])
      }
    })
  })
}

// The exact count: the bar shows it short from 10,000 on.
const barNumber = async (p, test) => Number(await p.locator(`[data-test="${test}"]`).getAttribute('data-pkts'))

export const viewsTests = [
  {
    name: 'views: at 1024x768 in Chinese the OPC UA points keep each curve name and each column title on one line beside a long point name, the titles down to 800 px',
    async run(env) {
      const before = await call(env, 'get_opcua_project')
      const project = JSON.parse(before)
      const server = project.devices[0]
      server.points.push({ name: 'A very long point name that goes on and on for the table column width', dataType: 'double', writable: false, historizing: false, simulation: { kind: 'gradient', min: 0, max: 100, ratePerS: 2 } })
      await call(env, 'set_opcua_project', { json: JSON.stringify(project) })
      const p = await freshPage(env, { width: 1024, height: 768 })
      try {
        await p.click('[data-test="locale"]')
        await p.locator(`[data-device="${server.id}"]`).click()
        await p.click('[data-tab="data"]')
        const rows = p.locator('[data-view="opcua-data"] [data-test="ua-row"]')
        await rows.nth(server.points.length - 1).waitFor()
        // Each curve name's text lies on one line (a Chinese one used to break after each character).
        const lines = await rows.evaluateAll((trs) => trs.map((tr) => {
          const range = document.createRange()
          range.selectNodeContents(tr.children[4])
          return `${tr.children[4].textContent.trim()} ${range.getClientRects().length}`
        }))
        assert.ok(lines.every((l) => /^[\u4e00-\u9fff]+ 1$/.test(l)), lines.join(', '))
        const wrap = await p.locator('[data-view="opcua-data"] .table-wrap').evaluate((el) => el.scrollWidth - el.clientWidth)
        assert.equal(wrap, 0, 'the table fits the pane')
        // So does each column's title, down to 800 px ("可写" broke into two lines of one character).
        for (const width of [1024, 800]) {
          await p.setViewportSize({ width, height: 600 })
          const titles = await p.locator('[data-view="opcua-data"] thead th').evaluateAll((ths) => ths.filter((th) => th.textContent.trim()).map((th) => {
            const range = document.createRange()
            range.selectNodeContents(th)
            return `${th.textContent.trim()} ${new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size}`
          }))
          assert.ok(titles.every((t) => t.endsWith(' 1')), `${width} px: ${titles.join(', ')}`)
        }
      } finally {
        await p.close()
        await call(env, 'set_opcua_project', { json: before })
      }
    },
  },
  {
    name: 'views: eighty devices scroll in the sidebar at 1366x768, every card keeps its size; the search placeholder fits; a meter shows its address in the status bar',
    async run(env) {
      const before = await call(env, 'get_project')
      const project = JSON.parse(before)
      const base = await freePort()
      project.devices = Array.from({ length: 80 }, (_, i) => ({ ...project.devices[0], id: `many-${i + 1}`, name: `Device ${i + 1}`, connection: { type: 'tcp', port: base + i }, simulations: [] }))
      await call(env, 'set_project', { json: JSON.stringify(project) })
      const p = await freshPage(env, { width: 1366, height: 768 })
      try {
        await p.locator('[data-device="many-80"]').waitFor({ state: 'attached' })
        const list = await p.locator('[data-test="device-list"]').evaluate((el) => {
          const cards = [...el.querySelectorAll('[data-kind="modbus"]')]
          return { scroll: el.scrollHeight, client: el.clientHeight, heights: [...new Set(cards.map((c) => Math.round(c.getBoundingClientRect().height)))], count: cards.length }
        })
        assert.equal(list.count, 80)
        assert.equal(list.heights.length, 1, `card heights ${list.heights}`)
        assert.ok(list.heights[0] >= 60, `a card is ${list.heights[0]} px high`)
        assert.ok(list.scroll > list.client * 5, `the list does not scroll: ${list.scroll} / ${list.client}`)
        await shoot(p, env, 'sidebar-80-top')
        await p.locator('[data-device="many-80"]').scrollIntoViewIfNeeded()
        await p.locator('[data-device="many-80"]').click()
        await shoot(p, env, 'sidebar-80-bottom')

        // The whole English placeholder is drawn inside its box.
        const fit = await p.locator('.sidebar-col input[data-resource-filter]').evaluate((input) => {
          const cs = getComputedStyle(input)
          const ctx = document.createElement('canvas').getContext('2d')
          ctx.font = `${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`
          const room = input.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight)
          return { text: input.placeholder, width: ctx.measureText(input.placeholder).width, room }
        })
        assert.equal(fit.text, 'Search device / address / unit / meter')
        assert.ok(fit.width <= fit.room, `placeholder ${fit.width.toFixed(1)} px in ${fit.room} px`)

        // Meters count in the status bar, and a selected meter shows its address or "Any meter".
        const meters = JSON.parse(await call(env, 'get_dlt_project')).devices
        assert.ok(meters.length > 0)
        assert.match(await p.locator('[data-test="bar-devices"]').innerText(), new RegExp(`^${80 + meters.length} `))
        const m = meters[0]
        await p.locator(`[data-kind="dlt"][data-device="${m.id}"]`).scrollIntoViewIfNeeded()
        await p.locator(`[data-kind="dlt"][data-device="${m.id}"]`).click()
        await p.locator('[data-test="bar-unit"]', { hasText: m.address.mode === 'fixed' ? m.address.meter : 'Any meter' }).waitFor()
        await shoot(p, env, 'status-bar-meter')
        assert.deepEqual(p.errors, [])
      } finally {
        await p.close()
        await call(env, 'set_project', { json: before })
      }
    },
  },
  {
    name: 'views: opened while peers are connected, OPC UA shows 1 session and IEC 104 1 master; the Calls tab lists Publish; the last OPC UA server can be deleted',
    async run(env) {
      const uaBefore = await call(env, 'get_opcua_project')
      const iecBefore = await call(env, 'get_iec_project')
      const ua = JSON.parse(uaBefore)
      const iec = JSON.parse(iecBefore)
      ua.devices = [{ ...ua.devices[0], bind: '127.0.0.1', port: await freePort() }]
      iec.devices = [{ ...iec.devices[0], port: await freePort() }]
      await call(env, 'set_opcua_project', { json: JSON.stringify(ua) })
      await call(env, 'set_iec_project', { json: JSON.stringify(iec) })
      const [server, station] = [ua.devices[0], iec.devices[0]]
      await call(env, 'opcua_start_device', { deviceId: server.id })
      await call(env, 'iec_start_device', { deviceId: station.id })
      const pki = mkdtempSync(join(tmpdir(), 'brask-views-ua-'))
      let client = null
      let master = null
      let p = null
      try {
        client = await uaClient(server.port, pki)
        master = await iecMaster(station.port)
        await until('the core counting both peers', async () =>
          (await call(env, 'opcua_snapshot')).devices.some((d) => d.deviceId === server.id && d.clients === 1) &&
          (await call(env, 'iec_snapshot')).devices.some((d) => d.deviceId === station.id && d.clients === 1))
        // Only now the page: no clients event will come to tell it.
        p = await freshPage(env)
        await p.click('[data-tab="data"]')
        await p.locator(`[data-kind="opcua"][data-device="${server.id}"]`).click()
        await p.locator('[data-view="opcua-data"] [data-test="ua-sessions"]', { hasText: /\b1 session$/ }).waitFor()
        await shoot(p, env, 'opcua-sessions-on-open')
        await p.locator(`[data-kind="iec"][data-device="${station.id}"]`).click()
        await p.locator('[data-view="iec-data"] [data-test="iec-head"]', { hasText: '1 master' }).waitFor()
        assert.match(await p.locator('[data-view="iec-data"] [data-test="iec-head"]').innerText(), /\b1 master$/)
        await shoot(p, env, 'iec-masters-on-open')

        // The subscription's Publish calls are listed with the other calls.
        await p.locator(`[data-kind="opcua"][data-device="${server.id}"]`).click()
        await p.click('[data-tab="frames"]')
        const frames = p.locator('[data-view="opcua-frames"]')
        await frames.locator('[data-test="ua-tab-calls"]').click()
        await frames.locator('.search input').fill('publish')
        await frames.locator('[data-test="ua-call-row"]', { hasText: 'Publish' }).first().waitFor()
        await shoot(p, env, 'opcua-calls-publish')
        await frames.locator('.search input').fill('')
        await client.close()
        client = null

        // Deleting every OPC UA server, the last one included.
        await p.click('[data-tab="data"]')
        const cards = p.locator('[data-kind="opcua"]')
        for (let n = await cards.count(); n > 0; n--) {
          await cards.first().hover()
          await cards.first().locator('[data-test="card-delete"]').click()
          await p.waitForFunction((k) => document.querySelectorAll('[data-kind="opcua"]').length < k, n)
        }
        await until('the core holding no OPC UA server', async () => JSON.parse(await call(env, 'get_opcua_project')).devices.length === 0)
        await new Promise((r) => setTimeout(r, 500))
        assert.equal(await cards.count(), 0)
        const toast = p.locator('[data-test="toast"]')
        if (await toast.count()) assert.doesNotMatch(await toast.innerText(), /invalid project/)
        await shoot(p, env, 'opcua-last-deleted')
        // It stays deleted across a reload (the page hands its cached, empty project to the core).
        await p.reload()
        await p.locator('[data-device]').first().waitFor()
        assert.equal(await cards.count(), 0)
        assert.equal(JSON.parse(await call(env, 'get_opcua_project')).devices.length, 0)
        assert.deepEqual(p.errors, [])
      } finally {
        await client?.close().catch(() => {})
        master?.close()
        if (p) {
          await dropCaches(p)
          await p.close()
        }
        rmSync(pki, { recursive: true, force: true })
        await call(env, 'set_opcua_project', { json: uaBefore })
        await call(env, 'set_iec_project', { json: iecBefore })
      }
    },
  },
  {
    name: 'views: the exception a Modbus device answers to function 0x41 is listed and counted as sent',
    async run(env) {
      const before = await call(env, 'get_project')
      const project = JSON.parse(before)
      const port = await freePort()
      project.devices = [{ ...project.devices[0], id: 'exc-1', name: 'Exceptions', connection: { type: 'tcp', port }, unit: { mode: 'any' }, simulations: [] }]
      await call(env, 'set_project', { json: JSON.stringify(project) })
      const p = await freshPage(env)
      try {
        await call(env, 'start_device', { deviceId: 'exc-1' })
        await p.click('[data-tab="frames"]')
        const tx = await barNumber(p, 'bar-tx')
        const reply = await modbusOnce(port, [0, 9, 0, 0, 0, 2, 1, 0x41])
        assert.deepEqual(reply, [0, 9, 0, 0, 0, 3, 1, 0xc1, 1])
        const row = p.locator('[data-view="modbus-frames"] [data-test="frame-row"]', { hasText: '00 09 00 00 00 03 01 C1 01' })
        await row.waitFor()
        assert.match(await row.innerText(), /EXC/)
        await until('the reply counted in TX', async () => (await barNumber(p, 'bar-tx')) === tx + 1)
        await row.click()
        await shoot(p, env, 'modbus-exception-reply')
        assert.deepEqual(p.errors, [])
      } finally {
        await call(env, 'stop', {}).catch(() => {})
        await p.close()
        await call(env, 'set_project', { json: before })
      }
    },
  },
  {
    name: 'views: a page that falls behind a flood shows what it did not list, warns in the health chip, and shows no old rows',
    async run(env) {
      const before = await call(env, 'get_project')
      const project = JSON.parse(before)
      const port = await freePort()
      project.devices = [{ ...project.devices[0], id: 'flood-1', name: 'Flood', connection: { type: 'tcp', port }, simulations: [] }]
      await call(env, 'set_project', { json: JSON.stringify(project) })
      const p = await freshPage(env)
      try {
        await call(env, 'start_device', { deviceId: 'flood-1' })
        await p.click('[data-tab="frames"]')
        // What the page shows, sampled from its own thread: the time, the newest row's time, RX.
        const samples = []
        let sampleUntil = Infinity
        const sampler = handled((async () => {
          while (Date.now() < sampleUntil) {
            const got = await p.evaluate(() => {
              const rows = [...document.querySelectorAll('[data-view="modbus-frames"] [data-test="frame-row"]')]
              const t = rows.at(-1)?.textContent?.match(/(\d\d):(\d\d):(\d\d)\.(\d\d\d)/)
              const row = t ? new Date().setHours(Number(t[1]), Number(t[2]), Number(t[3]), Number(t[4])) : null
              return { now: Date.now(), row, rx: document.querySelector('[data-test="bar-rx"]')?.textContent ?? '' }
            })
            samples.push(got)
            await new Promise((r) => setTimeout(r, 300))
          }
        })())
        const flood = handled(Promise.all(Array.from({ length: 4 }, () => hammer(port, 2500, 6))))
        // The page's own thread stalls for 2.5 s in the middle of the flood, as a busy page does.
        await new Promise((r) => setTimeout(r, 1500))
        await p.evaluate(() => {
          const end = Date.now() + 2500
          while (Date.now() < end) { /* busy */ }
        })
        await flood
        sampleUntil = Date.now() + STALE_MS + 3000
        await sampler

        const view = p.locator('[data-view="modbus-frames"]')
        await view.locator('[data-test="frames-lost"]').waitFor()
        assert.ok(Number((await view.locator('[data-test="frames-lost"]').innerText()).match(/\d+/)[0]) > 0)
        await p.locator('[data-test="status-bar"] [data-test="frames-lost"]').waitFor()
        // The health chip is not "OK" (the core may add findings of its own under the flood), and the
        // diagnostics list the page's finding.
        assert.notEqual((await p.locator('[data-test="health-chip"]').innerText()).trim(), 'OK')
        await shoot(p, env, 'stream-behind')
        await p.locator('[data-test="health-chip"]').click()
        await p.locator('[data-test="diag-dialog"]', { hasText: 'The page is behind the traffic' }).waitFor()
        await shoot(p, env, 'stream-behind-diagnostics')
        await p.locator('[role="dialog"] button[aria-label="Close dialog"]').click()

        // Whenever new rows came, the newest was recent: a backlog is dropped, not replayed late.
        const moved = samples.filter((x, i) => i > 0 && x.rx !== samples[i - 1].rx && x.row !== null)
        assert.ok(moved.length > 0, 'no rows arrived')
        // On a shared machine the renderer can lose the CPU for seconds, so a plain run reports the
        // figure and fails only on a replay of seconds more; BRASK_UI_PERF_STRICT=1 holds the bound.
        const late = Math.max(...moved.map((x) => x.now - x.row))
        console.log(`       rows shown up to ${late} ms late`)
        assert.ok(late <= STALE_MS + 2500 + (STRICT ? 0 : LOADED_MS), `rows shown up to ${late} ms late`)
        // And a few seconds after the masters stopped, the list stands still.
        const rx = () => p.locator('[data-test="bar-rx"]').innerText()
        const still = await rx()
        await new Promise((r) => setTimeout(r, 1500))
        assert.equal(await rx(), still)
        assert.deepEqual(p.errors, [])
      } finally {
        await call(env, 'stop', {}).catch(() => {})
        await p.close()
        await call(env, 'set_project', { json: before })
      }
    },
  },
  {
    name: 'views: a station of 2000 points draws only the rows in view; a selection changes two rows; keys, scrolling, live values and a smaller station reach every row',
    async run(env) {
      const iecBefore = await call(env, 'get_iec_project')
      const iec = JSON.parse(iecBefore)
      const station = { ...iec.devices[0], id: 'iec-large', name: 'Large', port: await freePort() }
      station.points = Array.from({ length: 2000 }, (_, i) => ({ ioa: i + 1, kind: 'float', value: i, writable: false }))
      const small = { ...station, id: 'iec-small', name: 'Small', port: await freePort(), points: [7, 8, 9].map((ioa) => ({ ioa, kind: 'single', value: 0, writable: false })) }
      iec.devices = [station, small]
      await call(env, 'set_iec_project', { json: JSON.stringify(iec) })
      const p = await freshPage(env)
      try {
        await p.locator('[data-device="iec-large"]').click()
        await p.click('[data-tab="data"]')
        const table = p.locator('[data-view="iec-data"] [data-test="iec-points"]')
        const rows = table.locator('tbody tr[aria-selected]')
        await rows.first().waitFor()
        assert.ok((await rows.count()) < 100, `${await rows.count()} rows in the page`)
        assert.equal(await table.locator('table').getAttribute('aria-rowcount'), '2001')
        // The table places its rows at 22 pixels each: a taller cell (the remove button) would put them off.
        // (The first has half the header's border besides.)
        const heights = await rows.evaluateAll((trs) => trs.map((tr) => tr.getBoundingClientRect().height))
        assert.ok(heights.every((h) => h < 23), `rows of ${[...new Set(heights)].join(', ')} pixels`)

        // The point rows whose text, tint or selection the page changes on a selection and on closing the edit bar.
        const touched = (act) => p.evaluate(async (actText) => {
          const body = document.querySelector('[data-view="iec-data"] [data-test="iec-points"] tbody')
          const seen = new Set()
          const watcher = new MutationObserver((records) => {
            for (const r of records) {
              const row = (r.target.nodeType === 1 ? r.target : r.target.parentElement)?.closest('tr[aria-selected]')
              if (row && row.parentElement === body) seen.add(row)
            }
          })
          watcher.observe(body, { subtree: true, childList: true, characterData: true, attributeFilter: ['class', 'style', 'aria-selected'] })
          new Function(actText)()
          await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))
          watcher.disconnect()
          return seen.size
        }, act)
        const row = (n) => `document.querySelectorAll('[data-view="iec-data"] [data-test="iec-points"] tbody tr[aria-selected]')[${n}].children[1].click()`
        assert.equal(await touched(row(2)), 1)
        assert.equal(await touched(row(5)), 2)
        assert.equal(await touched(`document.querySelector('[data-test="iec-edit-close"]').click()`), 1)

        // A row's place: the last point ends the table, flush with the bottom of the pane.
        const pane = table // the scrolling pane is the table's root
        await pane.evaluate((el) => (el.scrollTop = el.scrollHeight))
        await rows.last().locator('td').nth(1).filter({ hasText: /^2000$/ }).waitFor()
        const [paneBox, lastBox] = [await pane.boundingBox(), await rows.last().boundingBox()]
        assert.ok(Math.abs(paneBox.y + paneBox.height - (lastBox.y + lastBox.height)) <= 1, `last row ends at ${lastBox.y + lastBox.height}, the pane at ${paneBox.y + paneBox.height}`)

        // The keys walk past the rows first drawn, and Ctrl+Home and Ctrl+End reach the ends of the table.
        await rows.last().locator('td').nth(1).focus()
        await p.keyboard.press('Control+Home')
        await p.waitForFunction(() => document.activeElement?.closest('tr')?.children[1].textContent === '1')
        await pane.evaluate((el) => el.scrollTop === 0 || Promise.reject(new Error('not at the top')))
        for (let n = 0; n < 60; n++) await p.keyboard.press('ArrowDown')
        assert.equal(await p.evaluate(() => document.activeElement?.closest('tr')?.children[1].textContent), '61')
        const focusedBox = await p.evaluate(() => {
          const r = document.activeElement.getBoundingClientRect()
          return { top: r.top, bottom: r.bottom }
        })
        const header = await table.locator('thead th').first().boundingBox()
        const after = await pane.boundingBox()
        assert.ok(focusedBox.top >= header.y + header.height - 1 && focusedBox.bottom <= after.y + after.height + 1, 'the focused row is in view')
        assert.ok(Math.abs(header.y - after.y) <= 1, 'the header stays at the top of the scrolled table')
        // Page Down and Page Up move a screenful (less a row or two), past the rows drawn, in the same column.
        const screen = (await pane.evaluate((el) => el.clientHeight)) / 22
        const focusedIoa = () => p.evaluate(() => {
          const cell = document.activeElement?.closest('td')
          return cell && cell === cell.parentElement.children[1] ? Number(cell.textContent) : null
        })
        const pressed = async (key, from) => {
          await p.keyboard.press(key)
          await until(`${key} from ${from}`, async () => ![from, null].includes(await focusedIoa()))
          const box = await p.evaluate(() => document.activeElement.getBoundingClientRect().toJSON())
          assert.ok(box.top >= header.y + header.height - 1 && box.bottom <= after.y + after.height + 1, `${key} from ${from}: the row in view`)
          return focusedIoa()
        }
        const down = await pressed('PageDown', 61)
        const page = down - 61
        assert.ok(page >= screen - 3 && page < screen, `a page of ${page} rows in a view of ${screen}`)
        assert.equal(await pressed('PageDown', down), down + page)
        assert.equal(await pressed('PageUp', down + page), down)
        assert.equal(await pressed('PageUp', down), 61)
        let ioa = 61
        while (ioa > 1) ioa = await pressed('PageUp', ioa)
        await p.keyboard.press('Control+End')
        await p.waitForFunction(() => document.activeElement?.closest('tr')?.children[1].textContent === '2000')
        assert.equal(await p.evaluate(() => document.activeElement?.tagName), 'BUTTON')
        await p.keyboard.press('Control+Home')
        await p.waitForFunction(() => document.activeElement?.closest('tr')?.children[1].textContent === '1')
        // Scrolled away from the focused row, the view stays where the user took it.
        await pane.evaluate((el) => (el.scrollTop = 20000))
        await rows.first().locator('td').nth(1).filter({ hasNotText: /^1$/ }).waitFor()
        await p.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
        assert.equal(await pane.evaluate((el) => el.scrollTop), 20000)

        // A running station's values show in the rows drawn after a scroll.
        await call(env, 'iec_start_device', { deviceId: station.id })
        await p.locator('[data-view="iec-data"] [data-test="iec-run"].btn-danger').waitFor()
        await call(env, 'iec_set_value', { deviceId: station.id, ioa: 1990, value: 42.5 })
        await pane.evaluate((el) => (el.scrollTop = el.scrollHeight))
        const live = table.locator('tbody tr[aria-selected]', { has: p.locator('td:nth-child(2)', { hasText: /^1990$/ }) })
        await live.locator('td:nth-child(5)', { hasText: /^42\.5$/ }).waitFor()
        // A small station, shown in the place of the list scrolled to its end, shows its points.
        await p.locator('[data-device="iec-small"]').click()
        await until('three rows', async () => (await rows.count()) === 3)
        assert.equal(await rows.first().locator('td').nth(1).innerText(), '7')
        assert.deepEqual(p.errors, [])
      } finally {
        await call(env, 'iec_stop', {}).catch(() => {})
        await dropCaches(p)
        await p.close()
        await call(env, 'set_iec_project', { json: iecBefore })
      }
    },
  },
]
