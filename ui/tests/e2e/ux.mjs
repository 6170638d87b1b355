// The interface as a new user meets it, against the real core with real masters: a page slowed down
// under a flood ends on the newest traffic, lists keep their end in every display mode, devices
// started and stopped by a script show so, card actions, labels, texts as written, the one protocol
// heading, a stopped meter's octets, in-range IOA proposals, English names, and dialogs that keep the
// keyboard. Screenshots go to test-results/ux-*.png.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { existsSync, mkdtempSync, rmSync } from 'node:fs'
import { connect, createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { CHROMIUM, CHROMIUM_ARGS } from './browser.mjs'
import { freePort } from './net.mjs'
import { STRICT } from './perf.mjs'
import { call, handled, until } from './shell.mjs'
import { dropCaches, freshPage, iecMaster, modbusOnce } from './views.mjs'

const CATCH_UP_TARGET_MS = 2000
const CATCH_UP_HANG_MS = 10_000
/**
 * Rows a page behind a flood lists once the flood is over: the batch it is drawing and the one
 * gathered meanwhile, each of at most 2000 traffic rows (the event stream drops the older rest).
 * A page replaying a backlog draws batch after batch: how many depends on how long the backlog is,
 * not on how busy the machine is.
 */
const IN_FLIGHT_ROWS = 2 * 2000

/** A screenshot once the dialogs' fade-in is over. */
async function shoot(p, env, name) {
  await p.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'), null, { timeout: 2000 }).catch(() => {})
  await p.screenshot({ path: join(env.artifacts, `ux-${name}.png`) })
}

/** The lines the text of `locator` takes; a flex item is one box however many lines its text wraps onto. */
const textLines = (locator) =>
  locator.evaluate((el) => {
    const range = document.createRange()
    range.selectNodeContents(el)
    return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size
  })

/** Every visible field of `scope` without an accessible name: neither a label, nor aria-label, nor a title. */
const unlabelled = (p, scope) =>
  p.locator(scope).evaluateAll((roots) =>
    roots.flatMap((root) =>
      [...root.querySelectorAll('input:not([type="hidden"]), select, textarea')]
        .filter((el) => el.getClientRects().length > 0)
        .filter((el) => !(el.labels?.length || el.getAttribute('aria-label') || el.getAttribute('aria-labelledby') || el.getAttribute('title')))
        .map((el) => el.outerHTML.slice(0, 120)),
    ),
  )

/** The four projects with one device each on a free port; answers what was stored before, to put back. */
async function oneDeviceEach(env) {
  const before = {}
  const projects = { modbus: ['get_project', 'set_project'], dlt: ['get_dlt_project', 'set_dlt_project'], iec: ['get_iec_project', 'set_iec_project'], opcua: ['get_opcua_project', 'set_opcua_project'] }
  const ids = {}
  for (const [kind, [get, set]] of Object.entries(projects)) {
    before[set] = await call(env, get)
    const project = JSON.parse(before[set])
    const d = project.devices[0]
    const port = await freePort()
    if (kind === 'modbus') d.connection = { type: 'tcp', port }
    else if (kind === 'dlt') d.connection = { kind: 'tcp', port }
    else d.port = port
    if (kind === 'opcua') d.bind = '127.0.0.1'
    project.devices = [d]
    await call(env, set, { json: JSON.stringify(project) })
    ids[kind] = { id: d.id, port, device: d }
  }
  return { ids, restore: async () => { for (const [set, json] of Object.entries(before)) await call(env, set, { json }) } }
}

/**
 * Runs `body(p, ids)` on a fresh page of `viewport` over one device of each protocol (`oneDeviceEach`);
 * the page must end without errors; the Modbus device is stopped and the projects put back after.
 */
async function onOneDeviceEach(env, viewport, body) {
  const { ids, restore } = await oneDeviceEach(env)
  const p = await freshPage(env, viewport)
  try {
    await body(p, ids)
    assert.deepEqual(p.errors, [])
  } finally {
    await dropCaches(p)
    await p.close()
    await call(env, 'stop_device', { deviceId: ids.modbus.id }).catch(() => {})
    await restore()
  }
}

/**
 * A Modbus TCP master reading one register at a fixed rate for `seconds`, then waiting (at most 20 s)
 * for every answer before it closes: the core has then recorded exactly two frames per request, the
 * last of them about when the last answer arrived (`last`; a busy core answers late).
 */
function master(port, perSecond, seconds) {
  return handled(new Promise((resolveMaster, reject) => {
    const socket = connect(port, '127.0.0.1')
    let timer = null
    const fail = (error) => {
      clearInterval(timer)
      socket.destroy()
      reject(error)
    }
    let sent = 0
    let answered = 0
    let ticks = seconds * 100
    let done = null
    socket.on('data', (d) => {
      answered += d.length
      if (done && answered === sent * 11) done()
    })
    socket.once('error', fail)
    socket.once('connect', () => {
      timer = setInterval(() => {
        const n = Math.round(perSecond / 100)
        const burst = Buffer.alloc(n * 12)
        for (let i = 0; i < n; i++) burst.set([(sent + i) >> 8 & 0xff, (sent + i) & 0xff, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1], i * 12)
        socket.write(burst)
        sent += n
        if (--ticks > 0) return
        clearInterval(timer)
        const finish = () => {
          clearTimeout(limit)
          socket.destroy()
          resolveMaster({ sent, answered: answered / 11, last: Date.now() })
        }
        const limit = setTimeout(() => fail(new Error(`${sent * 11 - answered} bytes of answers missing after 20 s`)), 20_000)
        done = finish
        if (answered === sent * 11) finish()
      }, 10)
    })
  }))
}

/** The local time text of a row (09:05:03.042) as epoch milliseconds of today. */
const ROW_TIME = (text) => {
  const t = text?.match(/(\d\d):(\d\d):(\d\d)\.(\d\d\d)/)
  return t ? new Date().setHours(Number(t[1]), Number(t[2]), Number(t[3]), Number(t[4])) : null
}

export const uxTests = [
  {
    name: 'ux: a page slowed down under a Modbus flood lists the newest frames within 2 s of its end and says it is behind until then; counts are whole; the search box keeps its placeholder at 1366 px; Hex -> Mixed keeps the end in view',
    async run(env) {
      const before = await call(env, 'get_project')
      const project = JSON.parse(before)
      const port = await freePort()
      project.devices = [{ ...project.devices[0], id: 'flood-ux', name: 'Flood', connection: { type: 'tcp', port }, simulations: [] }]
      await call(env, 'set_project', { json: JSON.stringify(project) })
      // Only this device works meanwhile: what earlier tests left running is stopped.
      for (const prefix of ['dlt_', 'iec_', 'opcua_']) await call(env, `${prefix}stop`, {}).catch(() => {})
      // A browser of its own: the pages of earlier tests, each with its event stream, would share
      // this page's renderer and its slowdown.
      const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS })
      const p = await freshPage({ ...env, context: await browser.newContext() }, { width: 1366, height: 768 })
      if (process.env.BRASK_UX_TRACE) {
        await p.addInitScript(() => {
          const W = window.Worker
          window.__batches = []
          window.Worker = function (url) {
            const w = new W(url)
            w.addEventListener('message', (m) => {
              if (m.data.type !== 'events') return
              const items = JSON.parse(m.data.text)
              const last = items.at(-1)?.payload
              window.__batches.push(`${Date.now() % 100000}:${items.length}:${last?.ts_ms ? Date.now() - last.ts_ms : '-'}`)
            })
            return w
          }
        })
        await p.reload()
        await p.locator('[data-device]').first().waitFor()
      }
      const cdp = await p.context().newCDPSession(p)
      try {
        await call(env, 'start_device', { deviceId: 'flood-ux' })
        await p.click('[data-tab="frames"]')
        // The page records, from its own thread, what it shows: the newest row's time and the health chip.
        await p.evaluate((rowTime) => {
          const toTime = new Function(`return ${rowTime}`)()
          window.__shown = []
          window.__sampler = setInterval(() => {
            const rows = document.querySelectorAll('[data-view="modbus-frames"] [data-test="frame-row"]')
            const pkts = (test) => Number(document.querySelector(`[data-test="${test}"]`)?.getAttribute('data-pkts') ?? 0)
            window.__shown.push({ now: Date.now(), newest: toTime(rows[rows.length - 1]?.textContent), chip: document.querySelector('[data-test="health-chip"]')?.textContent?.trim(), listed: pkts('bar-rx') + pkts('bar-tx') })
          }, 100)
        }, ROW_TIME.toString())
        // Twenty times slower: so slow that a page listing only what reaches it in time would stay on
        // the flood's first moments (BRASK_UX_THROTTLE sets another rate).
        await cdp.send('Emulation.setCPUThrottlingRate', { rate: Number(process.env.BRASK_UX_THROTTLE ?? 20) })
        if (process.env.BRASK_UX_PROFILE) {
          await cdp.send('Profiler.enable')
          await cdp.send('Profiler.setSamplingInterval', { interval: 1000 })
          await cdp.send('Profiler.start')
        }
        const masters = await Promise.all(Array.from({ length: 4 }, () => master(port, 4000, 8)))
        if (process.env.BRASK_UX_PROFILE) {
          await new Promise((r) => setTimeout(r, 4000))
          const { profile } = await cdp.send('Profiler.stop')
          const self = new Map()
          const byId = new Map(profile.nodes.map((n) => [n.id, n]))
          const dt = profile.timeDeltas
          profile.samples.forEach((id, i) => {
            const n = byId.get(id)
            const key = `${n.callFrame.functionName || '(anon)'} ${n.callFrame.url.split('/').pop()}:${n.callFrame.lineNumber}`
            self.set(key, (self.get(key) ?? 0) + (dt[i] ?? 0))
          })
          console.log([...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 40).map(([k, v]) => `${(v / 1000).toFixed(0)}ms ${k}`).join('\n'))
        }
        const floodEnd = Math.max(...masters.map((m) => m.last))
        const caughtUp = await until('the newest frames listed', () =>
          p.evaluate((end) => window.__shown.find((s) => s.now >= end && s.newest !== null && s.newest >= end - 400) ?? null, floodEnd), CATCH_UP_HANG_MS + 5000)
        await cdp.send('Emulation.setCPUThrottlingRate', { rate: 1 })
        const shown = await p.evaluate(() => {
          clearInterval(window.__sampler)
          return window.__shown
        })
        if (process.env.BRASK_UX_TRACE) console.log(floodEnd % 100000, (await p.evaluate(() => window.__batches)).join(' '))
        if (process.env.BRASK_UX_TRACE) console.log(shown.filter((x) => x.now >= floodEnd - 3000).map((x) => `${x.now - floodEnd}:${x.newest === null ? '-' : x.newest - floodEnd}:${x.chip}`).join(' '))
        // The target is 2 s. On a shared machine the renderer can lose the CPU for longer, so a plain
        // run excuses a miss when the page listed no more than what was in flight as the flood ended:
        // it then skipped the backlog, and only the machine made it late. A page replaying a backlog
        // lists far more, and one that never gets there fails on the hang limit.
        // BRASK_UI_PERF_STRICT=1 holds the page to the target.
        const took = caughtUp.now - floodEnd
        const atFloodEnd = shown.findLast((s) => s.now <= floodEnd) ?? shown[0]
        const listedAfter = caughtUp.listed - atFloodEnd.listed
        console.log(`       ${took <= CATCH_UP_TARGET_MS ? 'target met' : 'TARGET MISSED'}: the newest frames listed ${took} ms after the flood, ${listedAfter} rows listed meanwhile`)
        assert.ok(took <= CATCH_UP_TARGET_MS || (!STRICT && took <= CATCH_UP_HANG_MS && listedAfter <= IN_FLIGHT_ROWS),
          `the newest frames were listed ${took} ms after the flood, after ${listedAfter} rows of backlog`)
        // Until then the chip did not say OK.
        const waiting = shown.filter((s) => s.now >= floodEnd && s.now < caughtUp.now)
        assert.deepEqual(waiting.filter((s) => s.chip === 'OK'), [], 'the health chip said OK while the page was behind')
        await shoot(p, env, 'flood-caught-up')

        // Listed and not shown add up to the burst: every request and every answer.
        const sent = masters.reduce((n, m) => n + m.sent, 0)
        const answered = masters.reduce((n, m) => n + m.answered, 0)
        const counts = async () => {
          const bar = (await p.locator('[data-test="status-bar"]').innerText()).replace(/\s+/g, ' ')
          const pkts = await Promise.all(['bar-rx', 'bar-tx'].map(async (t) => Number(await p.locator(`[data-test="${t}"]`).getAttribute('data-pkts'))))
          const lost = Number(bar.match(/(\d+) not shown/)?.[1] ?? 0)
          return { listed: pkts[0] + pkts[1], lost }
        }
        let last = null
        const total = await until('every frame counted', async () => {
          const c = (last = await counts())
          return c.listed + c.lost === sent + answered ? c : null
        }).catch((e) => {
          throw new Error(`${e.message}: listed ${last?.listed} + not shown ${last?.lost} for ${sent} requests and ${answered} answers`)
        })
        assert.ok(total.lost > 0, 'the flood was not large enough to leave the page behind')
        const view = p.locator('[data-view="modbus-frames"]')
        assert.match(await view.locator('[data-test="frames-lost"]').innerText(), /^\d+ not shown$/)

        // The count takes no width from the search box: its English placeholder is drawn whole.
        const fit = await view.locator('input[data-resource-filter]').evaluate((input) => {
          const cs = getComputedStyle(input)
          const ctx = document.createElement('canvas').getContext('2d')
          ctx.font = `${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`
          return { text: input.placeholder, width: ctx.measureText(input.placeholder).width, room: input.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight) }
        })
        assert.equal(fit.text, 'Search hex, unit, function…')
        assert.ok(fit.width <= fit.room, `placeholder ${fit.width.toFixed(1)} px in ${fit.room} px`)
        await shoot(p, env, 'flood-toolbar-1366')

        // With no new frames, switching the display mode keeps the newest row in view.
        await call(env, 'stop', {})
        const atEnd = () => view.locator('.vlist').evaluate((el) => ({ top: el.scrollTop, bottom: el.scrollHeight - el.clientHeight }))
        await p.waitForFunction(() => {
          const el = document.querySelector('[data-view="modbus-frames"] .vlist')
          return el && el.scrollHeight - el.clientHeight - el.scrollTop <= 1
        })
        await view.locator('.seg button', { hasText: 'Mixed' }).click()
        await p.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
        const mixed = await atEnd()
        assert.ok(mixed.bottom - mixed.top <= 1, `Mixed leaves the list at ${mixed.top} of ${mixed.bottom}`)
        await shoot(p, env, 'mixed-at-end')
        await view.locator('.seg button', { hasText: 'Hex' }).click()
        await p.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
        const hex = await atEnd()
        assert.ok(hex.bottom - hex.top <= 1, `Hex leaves the list at ${hex.top} of ${hex.bottom}`)
        assert.deepEqual(p.errors, [])
      } finally {
        await call(env, 'stop', {}).catch(() => {})
        await browser.close()
        await call(env, 'set_project', { json: before })
      }
    },
  },
  {
    name: 'ux: the Modbus traffic toolbar is one line at 1280 px in English, with room for a full list\'s count; at 1024 px its controls move to the second line together',
    async run(env) {
      const p = await freshPage(env, { width: 1280, height: 800 })
      try {
        await p.locator('[data-kind="modbus"]').first().click()
        await p.click('[data-tab="frames"]')
        const bar = p.locator('[data-view="modbus-frames"] .toolbar')
        // The vertical centre of every control, the direction buttons first and the clear button last.
        const lines = () =>
          bar.evaluate((el) =>
            [...el.querySelectorAll('.choices .btn, input, .seg, .btn.compact')].map((c) => {
              const r = c.getBoundingClientRect()
              return Math.round(r.top + r.height / 2)
            }),
          )
        const wide = await lines()
        assert.equal(new Set(wide).size, 1, `controls on the lines ${[...new Set(wide)]}`)
        // The list holds at most 1000 frames: its widest count still leaves the controls on this line.
        const room = await bar.evaluate((el) => {
          const count = el.querySelector('[data-test="frame-count"]')
          const ctx = document.createElement('canvas').getContext('2d')
          ctx.font = getComputedStyle(count).font
          // The free width, and what the search box has grown by past its basis.
          const search = el.querySelector('.search')
          const spare = el.querySelector('.controls').getBoundingClientRect().left - count.getBoundingClientRect().right - parseFloat(getComputedStyle(el).columnGap) +
            search.getBoundingClientRect().width - parseFloat(getComputedStyle(search).flexBasis)
          return { spare, needed: ctx.measureText('1000 / 1000').width - count.getBoundingClientRect().width }
        })
        assert.ok(room.needed <= room.spare, `a full count needs ${room.needed.toFixed(1)} px more, ${room.spare.toFixed(1)} px are free`)
        await p.setViewportSize({ width: 1024, height: 768 })
        const narrow = await lines()
        // Direction buttons and search on the first line; the display switch and the four buttons on the second.
        const [first, second] = [narrow.slice(0, 4), narrow.slice(4)]
        assert.equal(second.length, 5)
        assert.equal(new Set(first).size, 1, `first line ${first}`)
        assert.equal(new Set(second).size, 1, `second line ${second}`)
        assert.ok(second[0] > first[0], 'the controls stay on the first line')
        // A count of several figures beside the wider Chinese controls: two lines at most, not a figure a line.
        await p.evaluate(() => localStorage.setItem('brask-one-locale', 'zh'))
        await p.reload()
        await p.locator('[data-kind="iec"]').first().click()
        await p.click('[data-tab="frames"]')
        const count = await p.locator('[data-test="iec-frame-count"]').evaluate((el) => ({ height: el.getBoundingClientRect().height, line: parseFloat(getComputedStyle(el).lineHeight) }))
        assert.ok(count.height <= 2 * count.line, `the count is ${count.height / count.line} lines high`)
        assert.deepEqual(p.errors, [])
      } finally {
        await p.close()
      }
    },
  },
  {
    name: 'ux: the DL/T 645 and IEC 104 traffic toolbars are one line at 1280 px in English and Chinese with their widest counts, drawn whole; at 1024 px their controls move to the second line together',
    async run(env) {
      const p = await freshPage(env, { width: 1280, height: 800 })
      const views = [
        { kind: 'dlt', view: 'dlt-frames', held: '1000' },
        { kind: 'iec', view: 'iec-frames', held: '1500' },
      ]
      try {
        for (const locale of ['en', 'zh']) {
          if (locale === 'zh') await p.click('[data-test="locale"]')
          for (const { kind, view, held } of views) {
            await p.setViewportSize({ width: 1280, height: 800 })
            await p.locator(`[data-kind="${kind}"]`).first().click()
            await p.click('[data-tab="frames"]')
            const bar = p.locator(`[data-view="${view}"] .toolbar`)
            await bar.waitFor()
            // The widest count: a full list (800 rows shown of the store's cap) and a million frames each
            // way, put into the figures the page drew.
            await bar.evaluate((el, full) => {
              const walker = document.createTreeWalker(el.querySelector('.count'), NodeFilter.SHOW_TEXT)
              let n = 0
              for (let t = walker.nextNode(); t; t = walker.nextNode()) t.nodeValue = t.nodeValue.replace(/\d+/g, () => ['800', full][n++] ?? '999999')
            }, held)
            // The vertical centre of every control, and whether the count is drawn whole within the line.
            const layout = () =>
              bar.evaluate((el) => {
                const centre = (c) => {
                  const r = c.getBoundingClientRect()
                  return Math.round(r.top + r.height / 2)
                }
                const count = el.querySelector('.count')
                const button = el.querySelector('.choices .btn').getBoundingClientRect()
                return {
                  lines: [...el.querySelectorAll('.choices .btn, input, .seg, .btn.compact')].map(centre),
                  count: { text: count.textContent, whole: count.scrollWidth <= count.clientWidth && count.getBoundingClientRect().height <= button.height },
                }
              })
            const wide = await layout()
            const where = `${kind} ${locale} "${wide.count.text}"`
            assert.match(wide.count.text, /^800 \/ 1[05]00 · .*999999.*999999.*999999$/, where)
            assert.equal(new Set(wide.lines).size, 1, `${where}: controls on the lines ${[...new Set(wide.lines)]}`)
            assert.ok(wide.count.whole, `${where}: the count is cut`)
            await shoot(p, env, `toolbar-${kind}-${locale}-1280`)
            await p.setViewportSize({ width: 1024, height: 768 })
            const narrow = await layout()
            // Direction buttons and search on the first line; the display switch and the three buttons on the second.
            const [first, second] = [narrow.lines.slice(0, 4), narrow.lines.slice(4)]
            assert.equal(second.length, 4, where)
            assert.equal(new Set(first).size, 1, `${where}: first line ${first}`)
            assert.equal(new Set(second).size, 1, `${where}: second line ${second}`)
            assert.ok(second[0] > first[0], `${where}: the controls stay on the first line`)
            assert.ok(narrow.count.whole, `${where}: the count is cut at 1024 px`)
          }
        }
        assert.deepEqual(p.errors, [])
      } finally {
        await dropCaches(p)
        await p.close()
      }
    },
  },
  {
    name: 'ux: an error toast over the meter item editor lets a click through to the field below it',
    async run(env) {
      const p = await freshPage(env, { width: 1280, height: 800 })
      try {
        await p.locator('[data-kind="dlt"]').first().click()
        await p.locator('[data-view="dlt-data"] [data-test="dlt-item-row"]').first().click()
        await p.locator('[data-test="dlt-editor-di"]').fill('0201ZZ00')
        await p.click('[data-test="dlt-editor-save"]')
        const toast = p.locator('[data-test="toast"]')
        await toast.waitFor()
        // The toast stays for seconds: every point of it reaches what lies below.
        const caught = await toast.evaluate((el) => {
          const r = el.getBoundingClientRect()
          const points = [[0.5, 0.5], [0.1, 0.2], [0.9, 0.2], [0.1, 0.8], [0.9, 0.8]].map(([x, y]) => [r.left + x * r.width, r.top + y * r.height])
          return points.filter(([x, y]) => el.contains(document.elementFromPoint(x, y))).length
        })
        assert.equal(caught, 0, `the toast takes ${caught} of 5 clicks`)
        // The meter's editor keeps its refused text for the user to mend.
        assert.equal(await p.locator('[data-test="dlt-editor-di"]').inputValue(), '0201ZZ00')
        assert.deepEqual(p.errors, [])
      } finally {
        await p.close()
      }
    },
  },
  {
    name: 'ux: devices started and stopped by a script show so on every protocol, and a page opened later reads who runs; card actions leave the card readable',
    async run(env) {
      const { ids, restore } = await oneDeviceEach(env)
      const p = await freshPage(env)
      const commands = { modbus: '', dlt: 'dlt_', iec: 'iec_', opcua: 'opcua_' }
      const pill = (kind) => p.locator(`[data-kind="${kind}"][data-device="${ids[kind].id}"] .pill`)
      try {
        for (const [kind, prefix] of Object.entries(commands)) {
          assert.equal((await pill(kind).innerText()).trim(), 'Stopped', kind)
          // As a script does in browser mode: the command over HTTP, the page not involved.
          await call(env, `${prefix}start_device`, { deviceId: ids[kind].id })
          await pill(kind).filter({ hasText: 'Running' }).waitFor({ timeout: 3000 })
        }
        await shoot(p, env, 'started-by-script')
        // A page opened now takes the state from the snapshots.
        const later = await freshPage(env)
        for (const kind of Object.keys(commands)) {
          await later.locator(`[data-kind="${kind}"][data-device="${ids[kind].id}"] .pill`, { hasText: 'Running' }).waitFor({ timeout: 3000 })
        }
        await later.close()
        for (const [kind, prefix] of Object.entries(commands)) {
          await call(env, `${prefix}stop_device`, { deviceId: ids[kind].id })
          await pill(kind).filter({ hasText: 'Stopped' }).waitFor({ timeout: 3000 })
        }

        // The actions of a hovered card sit in its heading: the name and the whole summary stay readable.
        const card = p.locator(`[data-kind="dlt"][data-device="${ids.dlt.id}"]`)
        await card.hover()
        await card.locator('[data-test="card-delete"]').waitFor()
        const layout = await card.evaluate((el) => {
          const box = (s) => el.querySelector(s).getBoundingClientRect()
          const acts = box('.acts')
          const overlaps = (b) => !(acts.right <= b.left || acts.left >= b.right || acts.bottom <= b.top || acts.top >= b.bottom)
          const summary = el.querySelector('.summary')
          return { name: overlaps(box('.name')), summary: overlaps(box('.summary')), label: overlaps(box('.label')), pill: overlaps(box('.pill')), clipped: summary.scrollWidth > summary.clientWidth, text: summary.textContent }
        })
        assert.deepEqual(layout, { name: false, summary: false, label: false, pill: false, clipped: false, text: layout.text })
        assert.match(layout.text, /· \d+ items?$/)
        await shoot(p, env, 'card-hover')
        assert.deepEqual(p.errors, [])
      } finally {
        for (const prefix of Object.values(commands)) await call(env, `${prefix}stop`, {}).catch(() => {})
        await dropCaches(p)
        await p.close()
        await restore()
      }
    },
  },
  {
    name: 'ux: texts are shown as written, counts agree with their number, fields are labelled, the path prompt proposes an absolute path, dialogs keep the keyboard',
    async run(env) {
      const p = await freshPage(env)
      try {
        // No style turns a text into capitals anywhere on the page.
        const transformed = await p.evaluate(() =>
          [...document.querySelectorAll('body *')].filter((el) => getComputedStyle(el).textTransform !== 'none').map((el) => el.className))
        assert.deepEqual(transformed, [])
        assert.equal(await p.locator('.sidebar-col').getByText('Devices', { exact: true }).innerText(), 'Devices')

        // The new-device dialog: Tab stays inside, Escape closes it and the focus goes back to "New".
        const newButton = p.locator('[data-test="new-device"]')
        await newButton.focus()
        await newButton.press('Enter')
        const dialog = p.locator('[role="dialog"]')
        await dialog.waitFor()
        for (let i = 0; i < 40; i++) {
          await p.keyboard.press(i % 3 === 2 ? 'Shift+Tab' : 'Tab')
          assert.ok(await p.evaluate(() => !!document.activeElement?.closest('[role="dialog"]')), `Tab ${i + 1} left the dialog`)
        }
        await p.keyboard.press('Escape')
        await dialog.waitFor({ state: 'detached' })
        assert.equal(await p.evaluate(() => document.activeElement?.dataset.test), 'new-device')

        // A card's edit dialog: its opener shows only while the card is hovered or focused, so once
        // the dialog is gone the focus is on the card, whose buttons Tab reaches again.
        const card = p.locator('[data-device]').first()
        await card.hover()
        await card.locator('[data-test="card-edit"]').click()
        await dialog.waitFor()
        await p.keyboard.press('Escape')
        await dialog.waitFor({ state: 'detached' })
        assert.equal(await p.evaluate(() => document.activeElement?.closest('[data-device]')?.dataset.device ?? document.activeElement?.tagName), await card.getAttribute('data-device'))

        // The DL/T 645 meter dialog: its password placeholder as written, the Change button as the OPC UA dialog's.
        await newButton.click()
        await p.click('[data-protocol="dlt645"]')
        await p.locator('[role="dialog"] [role="tab"]').nth(1).click()
        const password = p.locator('[data-test="dlt-password"]')
        await password.waitFor()
        assert.equal(await password.evaluate((el) => getComputedStyle(el, '::placeholder').textTransform), 'none')
        assert.equal(await password.getAttribute('placeholder'), '8 hex digits, empty = no check')
        const changeStyle = () => p.locator('[data-test="change-protocol"]').evaluate((el) => {
          const cs = getComputedStyle(el)
          return { tag: el.tagName, border: cs.borderTopWidth + ' ' + cs.borderTopStyle, background: cs.backgroundColor, height: cs.height, color: cs.color, text: el.textContent.trim() }
        })
        const meterChange = await changeStyle()
        await shoot(p, env, 'meter-dialog')
        await p.click('[data-test="change-protocol"]')
        await p.click('[data-protocol="opcua"]')
        await p.locator('[data-test="ua-name"]').waitFor()
        assert.deepEqual(await changeStyle(), meterChange)
        await shoot(p, env, 'opcua-dialog')
        await p.keyboard.press('Escape')
        await dialog.waitFor({ state: 'detached' })

        // The path prompt: labelled, proposing the name in the home directory (no folder was chosen
        // in a prompt before), Escape closes it.
        await p.evaluate(() => localStorage.removeItem('brask-one-last-dir'))
        const save = p.locator('[data-test="save-project"]')
        await save.click()
        const prompt = p.locator('[data-test="path-prompt"]')
        await prompt.waitFor()
        assert.deepEqual(await unlabelled(p, '[role="dialog"]'), [])
        assert.equal(await prompt.evaluate((el) => el.labels[0].textContent.trim()), 'File path')
        const proposed = await prompt.inputValue()
        assert.match(proposed, /^\/.+\/[^/]+\.json$/, proposed)
        assert.equal(proposed, `${process.env.HOME}/${proposed.split('/').pop()}`)
        await shoot(p, env, 'path-prompt')
        await p.keyboard.press('Escape')
        await prompt.waitFor({ state: 'detached' })
        assert.equal(await p.evaluate(() => document.activeElement?.dataset.test), 'save-project')
        assert.deepEqual(p.errors, [])
      } finally {
        await p.close()
      }
    },
  },
  {
    name: 'ux: a device of every protocol is made from the keyboard alone: the chosen protocol\'s dialog begins at its name, Enter in a field creates the device, the focus goes back to "New"',
    async run(env) {
      const projects = ['', 'dlt_', 'opcua_', 'iec_'].map((prefix) => [`get_${prefix}project`, `set_${prefix}project`])
      const before = await Promise.all(projects.map(([get]) => call(env, get)))
      const p = await freshPage(env, { width: 1280, height: 800 })
      const focused = () => p.evaluate(() => document.activeElement?.dataset.test ?? document.activeElement?.tagName)
      try {
        for (const [protocol, field] of [['modbus', 'dev-name'], ['dlt645', 'dlt-name'], ['opcua', 'ua-name'], ['iec104', 'iec-name']]) {
          await p.locator('[data-test="new-device"]').focus()
          await p.keyboard.press('Enter')
          await p.locator('[data-test="catalog-search"]').waitFor()
          assert.equal(await focused(), 'catalog-search', protocol)
          await p.locator(`[data-protocol="${protocol}"]`).focus()
          await p.keyboard.press('Enter')
          await p.locator(`[data-test="${field}"]`).waitFor()
          await until(`the ${protocol} dialog's focus`, async () => (await focused()) === field).catch(async (e) => {
            throw new Error(`${e.message}: ${await focused()}`)
          })
          const name = `Keyboard ${protocol}`
          await p.keyboard.type(name)
          await p.keyboard.press('Enter')
          await p.locator('[role="dialog"]').waitFor({ state: 'detached' })
          await p.locator('[data-device] .name', { hasText: name }).waitFor()
          assert.equal(await focused(), 'new-device', protocol)
        }
        assert.deepEqual(p.errors, [])
      } finally {
        await dropCaches(p)
        await p.close()
        for (const [i, [, set]] of projects.entries()) await call(env, set, { json: before[i] })
      }
    },
  },
  {
    name: 'ux: the write dialog begins with the register\'s value selected, so a typed value replaces it; Enter in the catalog search opens the one protocol it leaves; at 800 px in Chinese the meter items keep their title on one line and a running meter\'s hint whole, and in either language the item and point editors keep theirs',
    run: (env) =>
      onOneDeviceEach(env, { width: 1280, height: 800 }, async (p, ids) => {
        const read = async () => (await call(env, 'read_device', { command: { deviceId: ids.modbus.id, unitId: 1, area: 'holding_registers', address: 1, quantity: 1 } })).values[0]
        await call(env, 'start_device', { deviceId: ids.modbus.id })
        await call(env, 'write_device', { command: { deviceId: ids.modbus.id, unitId: 1, area: 'holding_registers', address: 1, values: [1234] } })
        await p.locator(`[data-device="${ids.modbus.id}"]`).click()
        await until('the running register', async () => (await p.locator('[data-test="data-cell"][data-address="1"]').innerText()).includes('1234'))
        await p.locator('[data-test="data-cell"][data-address="1"]').dblclick()
        await p.locator('[data-test="write-value"]').waitFor()
        // Appended to the shown value, the 5 wrote 12345.
        await p.keyboard.type('5')
        await p.keyboard.press('Enter')
        await p.locator('[data-test="write-value"]').waitFor({ state: 'detached' })
        assert.equal(await read(), 5)

        await p.locator('[data-test="new-device"]').click()
        await p.locator('[data-test="catalog-search"]').waitFor()
        await p.keyboard.type('645')
        await p.keyboard.press('Enter')
        await p.locator('[data-test="dlt-name"]').waitFor()
        await p.keyboard.press('Escape')
        await p.locator('[role="dialog"]').waitFor({ state: 'detached' })

        await p.setViewportSize({ width: 800, height: 600 })
        await p.locator('[data-test="locale"]').click()
        // Running, the meter's hint is its longest: what saving does to the readings.
        await call(env, 'dlt_start_device', { deviceId: ids.dlt.id })
        await p.locator(`[data-device="${ids.dlt.id}"]`).click()
        await p.locator('[data-test="dlt-items-hint"]', { hasText: '读数回到初值' }).waitFor()
        const title = p.locator('[data-test="dlt-items-head"] > b')
        await title.waitFor()
        assert.equal(await title.innerText(), '数据项')
        assert.equal(await textLines(title), 1, 'the title on one line')
        const hint = p.locator('[data-test="dlt-items-hint"]')
        assert.equal(await hint.getAttribute('title'), await hint.evaluate((el) => el.textContent))
        // The hint is read whole, not cut short: it says what saving does to a running meter.
        assert.ok(await hint.evaluate((el) => el.scrollWidth <= el.clientWidth), 'the items hint shown whole at 800 px')
        await shoot(p, env, 'dlt-items-800-zh')
        // The item and point editors' titles stay on one line too, in either language; their hints wrap.
        for (const locale of ['zh', 'en']) {
          if (locale === 'en') await p.locator('[data-test="locale"]').click()
          for (const [kind, row, editorTitle] of [['dlt', '[data-test="dlt-item-row"] td', '[data-test="dlt-item-editor"] header > b'], ['opcua', '[data-test="ua-row"] td', '[data-test="ua-editor"] .editor-head > b']]) {
            await p.locator(`[data-device="${ids[kind].id}"]`).click()
            const editorHead = p.locator(editorTitle)
            if (!(await editorHead.count())) await p.locator(row).first().click()
            await editorHead.waitFor()
            assert.equal(await textLines(editorHead), 1, `${kind} ${locale}: "${await editorHead.innerText()}" on one line`)
          }
        }
        await call(env, 'dlt_stop_device', { deviceId: ids.dlt.id })
      }),
  },
  {
    name: 'ux: at 800 px every protocol\'s traffic view keeps its controls inside the view in English and Chinese, and a frame\'s detail goes under the list, which keeps the whole width for its octets',
    run: (env) =>
      onOneDeviceEach(env, { width: 800, height: 600 }, async (p, ids) => {
        await call(env, 'start_device', { deviceId: ids.modbus.id })
        await modbusOnce(ids.modbus.port, [0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 2])
        for (const locale of ['en', 'zh']) {
          if (locale === 'zh') await p.click('[data-test="locale"]')
          for (const kind of ['modbus', 'dlt', 'opcua', 'iec']) {
            await p.locator(`[data-device="${ids[kind].id}"]`).click()
            await p.click('[data-tab="frames"]')
            const view = p.locator(`[data-view="${kind}-frames"]`)
            await view.locator('.toolbar').waitFor()
            if (kind === 'modbus') {
              const row = view.locator('[data-test="frame-row"]').first()
              await row.waitFor()
              if (!(await row.evaluate((el) => el.matches('.selected, [aria-selected="true"]')))) await row.click()
            }
            const layout = await view.evaluate((el) => {
              const right = el.getBoundingClientRect().right
              const box = (q) => el.querySelector(q)?.getBoundingClientRect() ?? null
              const list = box('.list')
              const detail = box('.detail')
              return {
                outside: [...el.querySelectorAll('.toolbar button, .toolbar input, .tabs button')].filter((c) => c.getBoundingClientRect().right > right + 0.5).map((c) => c.textContent || c.title),
                listShare: list.width / el.getBoundingClientRect().width,
                detailUnder: detail === null || detail.top >= list.bottom - 0.5,
              }
            })
            const where = `${kind} ${locale}`
            assert.deepEqual(layout.outside, [], `${where}: controls past the view's edge`)
            assert.ok(layout.listShare > 0.9, `${where}: the list takes ${(layout.listShare * 100).toFixed(0)} % of the view`)
            assert.ok(layout.detailUnder, `${where}: the detail is beside the list`)
            if (kind === 'modbus') {
              // The selected request's octets are drawn, not cut off after its time.
              const hex = await view.locator('[data-test="frame-row"]').first().evaluate((el) => {
                const r = el.getBoundingClientRect()
                return [...el.querySelectorAll('*')].filter((c) => c.children.length === 0 && /^00 01 00 00/.test(c.textContent ?? '')).map((c) => c.getBoundingClientRect()).some((b) => b.width > 100 && b.right <= r.right + 0.5)
              })
              assert.ok(hex, `${where}: the request's octets are not in view`)
              await shoot(p, env, `frames-800-${locale}`)
            }
          }
        }
      }),
  },
  {
    name: 'ux: a Modbus traffic list with auto-scroll off keeps the rows in view where they are while a master polls on and the oldest frames drop at the cap',
    run: (env) =>
      onOneDeviceEach(env, { width: 1280, height: 800 }, async (p, ids) => {
        await call(env, 'start_device', { deviceId: ids.modbus.id })
        await p.locator(`[data-device="${ids.modbus.id}"]`).click()
        await p.click('[data-tab="frames"]')
        const view = p.locator('[data-view="modbus-frames"]')
        const polled = master(ids.modbus.port, 300, 5)
        // The frames listed so far (the status bar's received and sent packets), the first row in view with its
        // place in the list and its offset from the list's top, all read at one moment.
        const look = () => view.locator('.rows').evaluate((el) => {
          const pkts = (test) => Number(document.querySelector(`[data-test="${test}"]`)?.getAttribute('data-pkts') ?? 0)
          const top = el.getBoundingClientRect().top
          const rows = [...el.querySelectorAll('[data-test="frame-row"]')]
          const row = rows.find((r) => r.getBoundingClientRect().top >= top - 0.5)
          const offset = row ? Math.round(row.getBoundingClientRect().top - top) : null
          return { listed: pkts('bar-rx') + pkts('bar-tx'), text: row?.textContent ?? null, offset, height: row?.offsetHeight ?? 0, index: row ? Math.round((el.scrollTop + offset) / row.offsetHeight) : null, rows: rows.map((r) => r.textContent) }
        })
        // The store at its cap of 1000 frames, dropping its oldest as frames come.
        await until('the list at its cap', async () => (await look()).listed >= 1100)
        await view.getByRole('button', { name: 'Auto-scroll' }).click()
        // Some rows up from the end, as a user who paused to read one does.
        await view.locator('.rows').evaluate((el) => (el.scrollTop = el.scrollHeight - el.clientHeight - 220))
        // Until the list has drawn the rows at its new place: between the scroll and its event the rows
        // drawn are still those near the end, and the first of them sits lower than the view's first row.
        const before = await until('the scroll taken', async () => {
          const l = await look()
          return l.text !== null && l.index < 790 && l.offset < l.height ? l : null
        })
        // Two hundred frames more: as many of the oldest drop, the row still among the 800 drawn at most.
        const after = await until('more frames', async () => {
          const l = await look()
          return l.listed >= before.listed + 200 ? l : null
        })
        // A page that fell behind on a busy machine may list a late batch at once, past that row: it is then gone.
        if (before.index - (after.listed - before.listed) >= 0) {
          assert.equal(after.text, before.text, 'the rows in view moved while the list was paused')
          assert.equal(after.offset, before.offset, 'the rows in view moved while the list was paused')
        } else assert.ok(!after.rows.includes(before.text))
        await polled
      }),
  },
  {
    name: 'ux: a device made in the new-device dialog at the end of a long list has its card scrolled into view',
    async run(env) {
      const before = await call(env, 'get_project')
      const project = JSON.parse(before)
      const base = await freePort()
      project.devices = Array.from({ length: 40 }, (_, i) => ({ ...project.devices[0], id: `long-${i}`, name: `Long ${i}`, connection: { type: 'tcp', port: base + i } }))
      await call(env, 'set_project', { json: JSON.stringify(project) })
      const p = await freshPage(env, { width: 1280, height: 800 })
      try {
        await p.locator('[data-test="new-device"]').click()
        await p.locator('[data-protocol="modbus"]').click()
        await p.locator('[data-test="dev-name"]').fill('Made last')
        await p.keyboard.press('Enter')
        await p.locator('[role="dialog"]').waitFor({ state: 'detached' })
        const card = p.locator('[data-device] .name', { hasText: 'Made last' })
        await card.waitFor()
        const inView = () => card.evaluate((el) => {
          const list = el.closest('[data-test="device-list"]').getBoundingClientRect()
          const box = el.closest('[data-device]').getBoundingClientRect()
          return box.top >= list.top && box.bottom <= list.bottom
        })
        await until('the new card in view', inView, 3000)
        assert.deepEqual(p.errors, [])
      } finally {
        await dropCaches(p)
        await p.close()
        await call(env, 'set_project', { json: before })
      }
    },
  },
  {
    name: 'ux: a card deleted from the keyboard hands the focus to the card in its place, or to the one before it at the end of the list, for every protocol',
    async run(env) {
      const { ids, restore } = await oneDeviceEach(env)
      const p = await freshPage(env, { width: 1280, height: 800 })
      const focusedCard = () => p.evaluate(() => document.activeElement?.closest('[data-device]')?.dataset.kind ?? document.activeElement?.tagName)
      try {
        // Cards in protocol order; each deleted from its own delete button, reached with Tab from the card.
        for (const [kind, next] of [['modbus', 'dlt'], ['opcua', 'iec'], ['iec', 'dlt']]) {
          const card = p.locator(`[data-kind="${kind}"][data-device="${ids[kind].id}"]`)
          await card.focus()
          await card.locator('[data-test="card-delete"]').focus()
          await p.keyboard.press('Enter')
          await card.waitFor({ state: 'detached' })
          await until(`the focus after deleting the ${kind} card`, async () => (await focusedCard()) === next).catch(async (e) => {
            throw new Error(`${e.message}: ${await focusedCard()}`)
          })
        }
        assert.deepEqual(p.errors, [])
      } finally {
        await dropCaches(p)
        await p.close()
        await restore()
      }
    },
  },
  {
    name: 'ux: the device list is one Tab stop: Tab goes from the chosen card through its actions on to the project buttons; arrows, Page Down, Home and End go from card to card',
    async run(env) {
      const { ids, restore } = await oneDeviceEach(env)
      const project = JSON.parse(await call(env, 'get_project'))
      const base = await freePort()
      project.devices = Array.from({ length: 30 }, (_, i) => ({ ...project.devices[0], id: `kb-${i}`, name: `Keyboard ${i}`, connection: { type: 'tcp', port: base + i } }))
      await call(env, 'set_project', { json: JSON.stringify(project) })
      const p = await freshPage(env, { width: 1280, height: 800 })
      const focused = () => p.evaluate(() => {
        const el = document.activeElement
        const card = el?.closest('[data-device]')
        return card ? `${card.dataset.device}${el === card ? '' : ' ' + el.dataset.test}` : el?.dataset.test ?? el?.tagName
      })
      const tabs = async (keys) => {
        const seen = []
        for (const key of keys) {
          await p.keyboard.press(key)
          seen.push(await focused())
        }
        return seen
      }
      try {
        await p.locator('[data-device="kb-29"]').waitFor({ state: 'attached' })
        await p.locator('.sidebar-col input[data-resource-filter]').focus()
        // The first card is the chosen one at start-up.
        assert.deepEqual(await tabs(['Tab', 'Tab', 'Tab', 'Tab', 'Tab']), ['kb-0', 'kb-0 card-toggle', 'kb-0 card-edit', 'kb-0 card-delete', 'open-project'])
        // Back from the project buttons: the card, its actions shown again only while it holds the focus.
        await p.keyboard.press('Shift+Tab')
        assert.equal(await focused(), 'kb-0')
        await p.locator('[data-device="kb-0"]').focus()
        assert.deepEqual(await tabs(['ArrowDown', 'ArrowDown', 'ArrowUp']), ['kb-1', 'kb-2', 'kb-1'])
        await p.keyboard.press('PageDown')
        const paged = await focused()
        assert.match(paged, /^kb-\d+$/)
        assert.ok(Number(paged.slice(3)) > 3, `Page Down went to ${paged}`)
        // End goes to the last card of all, out of view until then; the list keeps it in view.
        await p.keyboard.press('End')
        assert.equal(await focused(), ids.iec.id)
        const inView = await p.locator('[data-test="device-list"]').evaluate((list) => {
          const card = document.activeElement.getBoundingClientRect()
          const box = list.getBoundingClientRect()
          return card.top >= box.top - 1 && card.bottom <= box.bottom + 1
        })
        assert.ok(inView, 'the card End went to is out of view')
        // The card last reached keeps the Tab stop; Enter chooses it.
        assert.deepEqual(await tabs(['Tab', 'Tab', 'Tab', 'Tab']), [`${ids.iec.id} card-toggle`, `${ids.iec.id} card-edit`, `${ids.iec.id} card-delete`, 'open-project'])
        assert.deepEqual(await tabs(['Shift+Tab', 'Shift+Tab']), [ids.iec.id, 'INPUT'])
        await p.keyboard.press('Tab')
        await p.keyboard.press('Enter')
        await p.locator(`[data-device="${ids.iec.id}"][aria-pressed="true"]`).waitFor()
        assert.deepEqual(await tabs(['Home', 'ArrowUp']), ['kb-0', 'kb-0'])
        // A filter that leaves out the card holding the stop, and the chosen one, hands it to the first card shown.
        await p.locator('.sidebar-col input[data-resource-filter]').fill('Keyboard 2')
        await p.locator('.sidebar-col input[data-resource-filter]').focus()
        // (past the filter's clear button)
        assert.deepEqual(await tabs(['Tab', 'Tab', 'Tab']), ['BUTTON', 'kb-2', 'kb-2 card-toggle'])
        await shoot(p, env, 'device-list-keys')
        assert.deepEqual(p.errors, [])
      } finally {
        await dropCaches(p)
        await p.close()
        await restore()
      }
    },
  },
  {
    name: 'ux: an item or point editor opened from its button begins at its first field, Escape closes it, Enter in a field saves it; in the IEC 104 edit bar Enter applies the point or sets the live value, in its add form adds the point',
    async run(env) {
      const { ids, restore } = await oneDeviceEach(env)
      const p = await freshPage(env)
      const focused = () => p.evaluate(() => document.activeElement?.dataset.test ?? document.activeElement?.tagName)
      const pressOn = async (locator, key) => {
        await locator.focus()
        await p.keyboard.press(key)
      }
      try {
        await p.click('[data-tab="data"]')
        for (const { kind, add, editor, first, row } of [
          { kind: 'dlt', add: 'dlt-add-item', editor: 'dlt-item-editor', first: 'dlt-editor-di', row: 'dlt-item-row' },
          { kind: 'opcua', add: 'ua-add', editor: 'ua-editor', first: 'ua-point-name', row: 'ua-row' },
        ]) {
          await p.locator(`[data-kind="${kind}"][data-device="${ids[kind].id}"]`).click()
          const view = p.locator(`[data-view="${kind}-data"]`)
          const rows = await view.locator(`[data-test="${row}"]`).count()
          await pressOn(view.locator(`[data-test="${add}"]`), 'Enter')
          await view.locator(`[data-test="${editor}"]`).waitFor()
          await until(`${kind}: the editor's first field focused`, async () => (await focused()) === first).catch(async (e) => {
            throw new Error(`${e.message}: ${await focused()}`)
          })
          await p.keyboard.press('Escape')
          await view.locator(`[data-test="${editor}"]`).waitFor({ state: 'detached' })
          assert.equal(await focused(), add, kind)
          // Again, and Enter in the first field (the proposed address, or a typed name) saves.
          await p.keyboard.press('Enter')
          await view.locator(`[data-test="${editor}"]`).waitFor()
          if (kind === 'opcua') await p.keyboard.type('Typed point')
          await until(`${kind}: the first field focused`, async () => (await focused()) === first)
          await p.keyboard.press('Enter')
          await view.locator(`[data-test="${editor}"]`).waitFor({ state: 'detached' })
          await until(`${kind}: the saved row`, async () => (await view.locator(`[data-test="${row}"]`).count()) === rows + 1)
        }
        const stored = JSON.parse(await call(env, 'get_opcua_project')).devices.find((d) => d.id === ids.opcua.id)
        assert.ok(stored.points.some((pt) => pt.name === 'Typed point'), `the OPC UA point is stored: ${stored.points.map((pt) => pt.name)}`)

        const station = ids.iec.device
        const writable = station.points.find((pt) => pt.writable && !pt.simulation)
        assert.ok(writable, 'the demo station has a writable point without a curve')
        await call(env, 'iec_start_device', { deviceId: station.id })
        await p.locator(`[data-kind="iec"][data-device="${station.id}"]`).click()
        const data = p.locator('[data-view="iec-data"]')
        await data.locator('[data-test="iec-run"]', { hasText: 'Stop' }).waitFor()
        await data.locator('tbody tr').filter({ has: p.locator('td:nth-child(2)', { hasText: new RegExp(`^${writable.ioa}$`) }) }).click()
        await data.locator('[data-test="iec-editor"]').waitFor()
        const live = writable.kind === 'double' ? (writable.value === 1 ? 2 : 1) : writable.value === 0 ? 1 : 0
        await data.locator('[data-test="iec-live-value"]').fill(String(live))
        await p.keyboard.press('Enter')
        await until('the live value set by Enter', async () =>
          (await call(env, 'iec_points', { deviceId: station.id })).find((r) => r.ioa === writable.ioa)?.value === live)
        assert.equal(await data.locator('[data-test="iec-unsaved"]').count(), 0, 'setting a live value changes no point')
        await data.locator('[data-test="iec-edit-value"]').fill(String(live))
        await p.keyboard.press('Enter')
        await data.locator('[data-test="iec-unsaved"]').waitFor()
        // The add form the same way: it begins at the address, Enter adds, Escape closes it.
        await pressOn(data.locator('[data-test="iec-add-toggle"]'), 'Enter')
        await until('the add form\'s address focused', async () => (await focused()) === 'iec-add-ioa')
        await p.keyboard.type('4242')
        await p.keyboard.press('Enter')
        await data.locator('tbody tr').filter({ has: p.locator('td:nth-child(2)', { hasText: /^4242$/ }) }).waitFor()
        await p.keyboard.press('Escape')
        await data.locator('[data-test="iec-add-form"]').waitFor({ state: 'detached' })
        assert.equal(await focused(), 'iec-add-toggle')
        assert.deepEqual(p.errors, [])
      } finally {
        await call(env, 'iec_stop', {}).catch(() => {})
        await dropCaches(p)
        await p.close()
        await restore()
      }
    },
  },
  {
    name: 'ux: at 1024 px the OPC UA point table of a running server fits its pane, the remove button of a point written by the user in view',
    async run(env) {
      const { ids, restore } = await oneDeviceEach(env)
      const server = ids.opcua
      const p = await freshPage(env, { width: 1024, height: 768 })
      try {
        await call(env, 'opcua_start_device', { deviceId: server.id })
        const writable = server.device.points.find((pt) => pt.writable)
        await call(env, 'opcua_write_point', { deviceId: server.id, point: writable.name, value: 1 })
        await p.locator(`[data-kind="opcua"][data-device="${server.id}"]`).click()
        const row = p.locator('[data-view="opcua-data"] [data-test="ua-row"]', { hasText: writable.name })
        await row.locator('[data-test="ua-resume"]').waitFor()
        const fit = await p.locator('[data-view="opcua-data"] .table-wrap').evaluate((pane, name) => {
          const tr = [...pane.querySelectorAll('[data-test="ua-row"]')].find((r) => r.textContent.includes(name))
          const remove = tr.querySelector('[data-test="ua-remove"]').getBoundingClientRect()
          return { overflow: pane.scrollWidth - pane.clientWidth, removeInView: remove.right <= pane.getBoundingClientRect().right }
        }, writable.name)
        assert.deepEqual(fit, { overflow: 0, removeInView: true })
        await shoot(p, env, 'opcua-points-1024')
        assert.deepEqual(p.errors, [])
      } finally {
        await call(env, 'opcua_stop', {}).catch(() => {})
        await dropCaches(p)
        await p.close()
        await restore()
      }
    },
  },
  {
    name: 'ux: IEC 104 in English: labelled edit bar, an address past the range stored as the last one and a proposal in range, English type and cause names',
    async run(env) {
      const iecBefore = await call(env, 'get_iec_project')
      const iec = JSON.parse(iecBefore)
      const port = await freePort()
      iec.devices = [{ ...iec.devices[0], port }]
      await call(env, 'set_iec_project', { json: JSON.stringify(iec) })
      const station = iec.devices[0]
      const p = await freshPage(env)
      let master = null
      try {
        await p.click('[data-tab="data"]')
        await p.locator(`[data-kind="iec"][data-device="${station.id}"]`).click()
        const data = p.locator('[data-view="iec-data"]')
        await data.locator('[data-test="iec-add-toggle"]').click()
        await data.locator('[data-test="iec-add-ioa"]').fill('20000000')
        await data.locator('[data-test="iec-add"]').click()
        await data.locator('tbody tr', { hasText: '16777215' }).first().waitFor()
        const proposal = Number(await data.locator('[data-test="iec-add-ioa"]').inputValue())
        assert.ok(proposal >= 1 && proposal <= 16777215, `proposes ${proposal}`)
        await data.locator('tbody tr').first().click()
        await data.locator('[data-test="iec-editor"]').waitFor()
        assert.deepEqual(await unlabelled(p, '[data-view="iec-data"] .bar'), [])
        // The label's own words, without the options of the select inside it.
        const labelOf = (test) => data.locator(`[data-test="${test}"]`).evaluate((el) => [...el.labels[0].childNodes].find((n) => n.nodeType === 3 && n.textContent.trim())?.textContent.trim())
        assert.equal(await labelOf('iec-edit-kind'), 'Kind')
        assert.equal(await labelOf('iec-edit-sim'), 'Sim')
        await shoot(p, env, 'iec-edit-bar')
        // The edit bar closes without removing its point: Escape hands the focus back to the row's
        // cell, from which the arrows and Enter open the next row.
        const rowCount = await data.locator('tbody tr').count()
        await data.locator('[data-test="iec-edit-kind"]').focus()
        await p.keyboard.press('Escape')
        await data.locator('[data-test="iec-editor"]').waitFor({ state: 'detached' })
        assert.equal(await data.locator('tbody tr').count(), rowCount)
        assert.equal(await p.evaluate(() => document.activeElement?.closest('tr')?.rowIndex), 1)
        await p.keyboard.press('ArrowDown')
        await p.keyboard.press('Enter')
        const secondIoa = await data.locator('tbody tr').nth(1).locator('td').nth(1).innerText()
        assert.equal(await data.locator('[data-test="iec-editor"] b').innerText(), `IOA ${secondIoa}`)
        await data.locator('[data-test="iec-edit-close"]').click()
        await data.locator('[data-test="iec-editor"]').waitFor({ state: 'detached' })

        await call(env, 'iec_start_device', { deviceId: station.id })
        master = await iecMaster(port, { interrogate: true })
        await p.click('[data-tab="frames"]')
        const frames = p.locator('[data-view="iec-frames"]')
        // The English name finds the interrogation's answers, which the summaries then show.
        await frames.locator('.seg button', { hasText: 'Summary' }).click()
        await frames.locator('input[data-resource-filter]').fill('single point')
        const row = frames.locator('[data-test="iec-frame-row"]', { hasText: 'M_SP_NA_1' }).first()
        await row.waitFor().catch(async (e) => {
          await shoot(p, env, 'iec-frames-english-missing')
          throw e
        })
        assert.doesNotMatch(await frames.innerText(), /[\u4e00-\u9fff]/, 'Chinese in the English frame list')
        await row.click()
        const detail = p.locator('[data-test="iec-frame-detail"]')
        await detail.locator('[title="M_SP_NA_1 single point"]').waitFor()
        await detail.locator('[title="interrogated by station"]').waitFor()
        await shoot(p, env, 'iec-frames-english')
        assert.deepEqual(p.errors, [])
      } finally {
        master?.close()
        await call(env, 'iec_stop', {}).catch(() => {})
        await dropCaches(p)
        await p.close()
        await call(env, 'set_iec_project', { json: iecBefore })
      }
    },
  },
  {
    name: 'ux: the IEC 104 point filter finds IOA 8123 among 10000 points; Enter opens it, an applied change reaches the whole list, Escape shows every point',
    async run(env) {
      const iecBefore = await call(env, 'get_iec_project')
      const iec = JSON.parse(iecBefore)
      const points = Array.from({ length: 10000 }, (_, i) => ({ ioa: i + 1, kind: 'float', value: i, writable: false }))
      const station = { ...iec.devices[0], port: await freePort(), points }
      iec.devices = [station]
      await call(env, 'set_iec_project', { json: JSON.stringify(iec) })
      const p = await freshPage(env)
      try {
        await p.click('[data-tab="data"]')
        await p.locator(`[data-kind="iec"][data-device="${station.id}"]`).click()
        const data = p.locator('[data-view="iec-data"]')
        const ioas = () => data.locator('tbody tr[aria-selected] td:nth-child(2)').allInnerTexts()
        await data.locator('tbody tr[aria-selected]').first().waitFor()
        // Deep in the list first: the matches are shown from the top, not below that scroll.
        await data.locator('[data-test="iec-points"]').evaluate((pane) => (pane.scrollTop = pane.scrollHeight))
        const field = data.locator('[data-test="iec-filter"] input')
        await field.click()
        await p.keyboard.type('8123')
        await until('one row for 8123', async () => (await ioas()).join() === '8123')
        assert.equal(await data.locator('[data-test="list-filter-count"]').innerText(), '1 / 10000')
        await p.keyboard.press('Enter')
        assert.equal(await data.locator('[data-test="iec-editor"] b').innerText(), 'IOA 8123')
        await data.locator('[data-test="iec-edit-value"]').fill('42')
        await data.locator('[data-test="iec-apply"]').click()
        await field.focus()
        await p.keyboard.press('Escape')
        await until('every point again', async () => (await data.locator('[data-test="list-filter-count"]').count()) === 0 && (await ioas())[0] === '1')
        assert.equal(await field.inputValue(), '')
        // A kind matches too, in any case; nothing matching says so.
        await field.fill('FLOAT')
        await until('every float', async () => (await data.locator('[data-test="list-filter-count"]').innerText()) === '10000 / 10000')
        await field.fill('20000')
        await data.getByText('Nothing matches the filter').waitFor()
        await field.fill('')
        await data.locator('[data-test="iec-save"]').click()
        await until('the list saved whole', async () => {
          const saved = JSON.parse(await call(env, 'get_iec_project')).devices[0].points
          return saved.length === 10000 && saved[8122].value === 42 && saved[8121].value === 8121
        })
        assert.deepEqual(p.errors, [])
      } finally {
        await dropCaches(p)
        await p.close()
        await call(env, 'set_iec_project', { json: iecBefore })
      }
    },
  },
  {
    name: 'ux: an OPC UA server of 10000 points draws a screenful of rows; the keyboard reaches its last and first points, and the filter any, with the values of a running server whose every point moves',
    async run(env) {
      const before = await call(env, 'get_opcua_project')
      const ua = JSON.parse(before)
      // Every point but one moves on each tick: the running server sends the page a value per point.
      const points = Array.from({ length: 10000 }, (_, i) => ({
        name: `Tag${String(i).padStart(5, '0')}`, dataType: 'int32', initial: i, writable: false, historizing: false,
        simulation: i === 8123 ? { kind: 'constant', value: i } : { kind: 'sine', min: 0, max: 1000, periodS: 2 },
      }))
      const server = { ...ua.devices[0], id: 'ua-many', name: 'Many', bind: '127.0.0.1', port: await freePort(), points }
      ua.devices = [server]
      await call(env, 'set_opcua_project', { json: JSON.stringify(ua) })
      const p = await freshPage(env)
      try {
        await p.click('[data-tab="data"]')
        await p.locator(`[data-kind="opcua"][data-device="${server.id}"]`).click()
        const data = p.locator('[data-test="opcua-data"]')
        const rows = data.locator('[data-test="ua-row"]')
        await rows.first().waitFor()
        assert.ok((await rows.count()) < 100, `${await rows.count()} rows drawn`)
        const focusedName = () => p.evaluate(() => document.activeElement?.closest('tr')?.children[0].textContent)
        await rows.first().locator('td').first().focus()
        await p.keyboard.press('Control+End')
        await until('the last point', async () => (await focusedName()) === 'Tag09999')
        assert.equal(await p.evaluate(() => document.activeElement?.getAttribute('data-test')), 'ua-remove')
        await p.keyboard.press('Control+Home')
        await until('the first point', async () => (await focusedName()) === 'Tag00000')
        await p.keyboard.press('PageDown')
        await until('a page down', async () => (await focusedName()) > 'Tag00005')

        await call(env, 'opcua_start_device', { deviceId: server.id })
        const field = data.locator('[data-test="ua-filter"] input')
        await field.fill('Tag08123')
        await until('the running value of Tag08123', async () => (await rows.count()) === 1 && (await rows.first().locator('[data-test="ua-value"]').innerText()) === '8123')
        assert.deepEqual(p.errors, [])
      } finally {
        await call(env, 'opcua_stop_device', { deviceId: server.id }).catch(() => {})
        await dropCaches(p)
        await p.close()
        await call(env, 'set_opcua_project', { json: before })
      }
    },
  },
  {
    name: 'ux: a stopped meter shows its octets on every visit; the updater names its failures in English',
    async run(env) {
      const { ids, restore } = await oneDeviceEach(env)
      const p = await freshPage(env)
      try {
        const meter = p.locator(`[data-kind="dlt"][data-device="${ids.dlt.id}"]`)
        await p.click('[data-tab="data"]')
        await meter.click()
        const raw = () => p.locator('[data-view="dlt-data"] [data-test="dlt-item-raw"]').allInnerTexts()
        await p.locator('[data-view="dlt-data"] [data-test="dlt-item-raw"]').first().waitFor()
        const first = await raw()
        assert.ok(first.length > 0 && first.every((t) => /^[0-9A-F]{2}( [0-9A-F]{2})*$/.test(t)), first.join(' | '))
        // Run it and stop it, then store it unchanged through its dialog (a stored project drops the
        // meters' readings): the same octets each time.
        await meter.hover()
        await meter.locator('[data-test="card-toggle"]').click()
        await meter.locator('.pill', { hasText: 'Running' }).waitFor()
        await meter.locator('[data-test="card-toggle"]').click()
        await meter.locator('.pill', { hasText: 'Stopped' }).waitFor()
        await until('the octets after the stop', async () => JSON.stringify(await raw()) === JSON.stringify(first))
        await meter.hover()
        await meter.locator('[data-test="card-edit"]').click()
        await p.locator('[data-test="dlt-submit"]').click()
        await p.locator('[role="dialog"]').waitFor({ state: 'detached' })
        await until('the same octets again', async () => JSON.stringify(await raw()) === JSON.stringify(first))
        await shoot(p, env, 'meter-stopped-raw')

        // The updater: a package that is not there.
        const server = env.updateServer
        server.put('upgrade/velk-brask-one-stable.json', JSON.stringify({
          version: '0.3.0', pubDate: '2027-01-01', note: '',
          files: { linux: { url: `${server.base}/pkg/missing.deb`, sha256: 'a'.repeat(64), size: 10 } },
        }))
        await p.evaluate(() => localStorage.removeItem('velk-update-velk-brask-one-last-check'))
        await p.click('[data-test="info"]')
        await p.waitForFunction(() => document.querySelector('[data-test="update"]')?.getAttribute('data-state') === 'available')
        await p.click('[data-test="upd-download"]')
        await p.waitForFunction(() => document.querySelector('[data-test="update"]')?.getAttribute('data-state') === 'failed', null, { timeout: 20_000 })
        const status = await p.locator('[data-test="upd-status"]').innerText()
        assert.match(status, /^download failed: HTTP 404/)
        await shoot(p, env, 'update-failed-english')
        await p.keyboard.press('Escape')
        assert.deepEqual(p.errors, [])
      } finally {
        await call(env, 'dlt_stop', {}).catch(() => {})
        await dropCaches(p)
        await p.close()
        await restore()
      }
    },
  },
  {
    name: 'ux: a serial Modbus device and a serial meter whose lines go away show the fault with its error and what to do about it; a start brings them back',
    async run(env) {
      const dir = mkdtempSync(join(tmpdir(), 'brask-e2e-lines-'))
      const lines = {}
      // A pseudo-terminal pair per device: the device opens one end; killing socat takes the line away.
      const line = async (name) => {
        const proc = spawn('socat', [`pty,raw,echo=0,link=${dir}/${name}`, `pty,raw,echo=0,link=${dir}/${name}-peer`], { stdio: 'ignore' })
        proc.once('error', (e) => { throw new Error(`socat is needed for the serial lines: ${e.message}`) })
        lines[name] = proc
        await until(`the line ${name}`, () => existsSync(`${dir}/${name}`) && existsSync(`${dir}/${name}-peer`))
      }
      await line('mb')
      await line('dl')
      const before = { set_project: await call(env, 'get_project'), set_dlt_project: await call(env, 'get_dlt_project') }
      const modbus = { format_version: 2, name: 'Lines', devices: [{ id: 'mb-line', name: 'Line slave', connection: { type: 'serial', uri: `serial://${dir}/mb?baud=19200`, mode: 'rtu', baud_rate: 19200 }, unit: { mode: 'fixed', unit_id: 1 }, registers: 'full' }] }
      const dlt = JSON.parse(before.set_dlt_project)
      dlt.devices = [{ ...dlt.devices[0], id: 'dl-line', name: 'Line meter', connection: { kind: 'serial', uri: `serial://${dir}/dl?baud=2400` } }]
      await call(env, 'set_project', { json: JSON.stringify(modbus) })
      await call(env, 'set_dlt_project', { json: JSON.stringify(dlt) })
      const p = await freshPage(env, { width: 1024, height: 768 })
      try {
        const cards = { mb: p.locator('[data-device="mb-line"]'), dl: p.locator('[data-device="dl-line"]') }
        for (const card of Object.values(cards)) {
          await card.hover()
          await card.locator('[data-test="card-toggle"]').click()
          await card.filter({ hasText: 'Running' }).waitFor()
        }
        lines.mb.kill('SIGTERM')
        await cards.mb.locator('[data-test="pill-fault"]').waitFor()
        // The tooltip keeps the error the device stopped with; the card, the heading and the message say what to do.
        const detail = await cards.mb.locator('[data-test="pill-fault"]').getAttribute('title')
        const [error, hint] = detail.split('\n')
        assert.equal(error, `connection closed: serial port ${dir}/mb closed`)
        assert.equal(hint, `The serial port ${dir}/mb went away while the device served (adapter unplugged?): plug it back in and start the device again, or choose another port in the device's settings.`)
        await p.locator('[data-test="toast"]', { hasText: `Line slave stopped serving: ${hint}` }).waitFor()
        assert.equal(await cards.mb.locator('[data-test="card-fault"]').innerText(), hint)
        await cards.mb.click()
        assert.equal(await p.locator('[data-test="ctx-fault"]').innerText(), hint)
        assert.equal(await cards.mb.locator('.rail').evaluate((el) => el.className.includes('rail-err')), true)
        await shoot(p, env, 'line-gone-1024')
        // The meter shows its lost line the same way.
        lines.dl.kill('SIGTERM')
        await cards.dl.locator('[data-test="pill-fault"]').waitFor()
        assert.ok(await cards.dl.locator('[data-test="pill-fault"]').getAttribute('title'))
        const meterRunning = async () => (await call(env, 'dlt_snapshot')).devices.find((d) => d.deviceId === 'dl-line').running
        assert.equal(await meterRunning(), false, 'the program no longer counts the meter running')
        // A new line on the same path, and a start: the device serves again and the fault is gone.
        await line('mb')
        await cards.mb.hover()
        await cards.mb.locator('[data-test="card-toggle"]').click()
        await cards.mb.filter({ hasText: 'Running' }).waitFor()
        assert.equal(await p.locator('[data-test="ctx-fault"]').count(), 0)
        await line('dl')
        await cards.dl.hover()
        await cards.dl.locator('[data-test="card-toggle"]').click()
        await cards.dl.filter({ hasText: 'Running' }).waitFor()
        assert.equal(await meterRunning(), true, 'a start opens the new line')
        assert.deepEqual(p.errors, [])
      } finally {
        await call(env, 'stop', {}).catch(() => {})
        await call(env, 'dlt_stop', {}).catch(() => {})
        for (const [set, json] of Object.entries(before)) await call(env, set, { json })
        for (const proc of Object.values(lines)) proc.kill('SIGTERM')
        await dropCaches(p)
        await p.close()
        rmSync(dir, { recursive: true, force: true })
      }
    },
  },
  {
    name: 'ux: a start refused on every protocol (a port taken, a serial port that is not there) stays on each device\'s card after its message has gone, in words that say what to change, in English and Chinese, until the device is started again',
    async run(env) {
      const holder = createServer()
      await new Promise((resolve) => holder.listen(0, '0.0.0.0', resolve))
      const port = holder.address().port
      const missing = join(tmpdir(), 'brask-e2e-no-such-dir', 'ttyS9')
      const sets = { set_project: 'get_project', set_dlt_project: 'get_dlt_project', set_opcua_project: 'get_opcua_project', set_iec_project: 'get_iec_project' }
      const before = {}
      for (const [set, get] of Object.entries(sets)) before[set] = await call(env, get)
      const first = (set) => JSON.parse(before[set]).devices[0]
      const project = (set, device) => ({ ...JSON.parse(before[set]), devices: [device] })
      await call(env, 'set_project', { json: JSON.stringify(project('set_project', { ...first('set_project'), id: 'rf-mb', name: 'Serial slave', connection: { type: 'serial', uri: `serial://${missing}?baud=9600`, mode: 'rtu', baud_rate: 9600 }, unit: { mode: 'fixed', unit_id: 1 } })) })
      await call(env, 'set_dlt_project', { json: JSON.stringify(project('set_dlt_project', { ...first('set_dlt_project'), id: 'rf-dl', name: 'Meter', connection: { kind: 'tcp', port } })) })
      await call(env, 'set_opcua_project', { json: JSON.stringify(project('set_opcua_project', { ...first('set_opcua_project'), id: 'rf-ua', name: 'UA', bind: '0.0.0.0', port })) })
      await call(env, 'set_iec_project', { json: JSON.stringify(project('set_iec_project', { ...first('set_iec_project'), id: 'rf-iec', name: 'Station', port })) })
      const p = await freshPage(env, { width: 1024, height: 768 })
      try {
        const ids = ['rf-mb', 'rf-dl', 'rf-ua', 'rf-iec']
        const taken = `Port ${port} is already taken by another program or another device of this project: stop that one first, or give this device another port in its settings.`
        const reasons = { 'rf-mb': `There is no serial port ${missing} on this computer: plug the adapter in, or choose another port in the device's settings.`, 'rf-dl': taken, 'rf-ua': taken, 'rf-iec': taken }
        // Every protocol's project is shown before the start: the button starts what is loaded.
        for (const id of ids) await p.locator(`[data-device="${id}"]`).waitFor()
        await p.click('[data-test="start-stop-all"]')
        await p.locator('[data-test="toast"]').waitFor()
        // The message passes; what the user reads on the cards stays.
        await p.locator('[data-test="toast"]').waitFor({ state: 'detached', timeout: 20_000 })
        const cards = async () => {
          const out = {}
          for (const id of ids) {
            const card = p.locator(`[data-device="${id}"]`)
            out[id] = [await card.locator('[data-test="pill-fault"]').innerText(), await card.locator('[data-test="card-fault"]').innerText()]
          }
          return out
        }
        assert.deepEqual(await cards(), Object.fromEntries(ids.map((id) => [id, ['Start failed', reasons[id]]])))
        assert.match(await p.locator('[data-device="rf-mb"] [data-test="card-fault"]').getAttribute('title'), /No such file or directory/)
        await p.locator('[data-device="rf-iec"]').click()
        assert.equal(await p.locator('[data-test="ctx-fault"]').innerText(), taken)
        await shoot(p, env, 'start-refused-1024')
        await p.click('[data-test="locale"]')
        const zh = await cards()
        assert.deepEqual(zh['rf-ua'], ['启动失败', `端口 ${port} 已被其他程序或本工程的另一台设备占用:请先停止占用者,或在设备设置中改用其他端口。`])
        assert.match(zh['rf-mb'][1], /^本机没有串口 /)
        await p.click('[data-test="locale"]')
        // The port is free again: the station's own start serves, and its reason goes with it.
        await new Promise((resolve) => holder.close(resolve))
        const station = p.locator('[data-device="rf-iec"]')
        await station.hover()
        await station.locator('[data-test="card-toggle"]').click()
        await station.filter({ hasText: 'Running' }).waitFor()
        assert.equal(await station.locator('[data-test="card-fault"]').count(), 0)
        assert.equal(await p.locator('[data-test="ctx-fault"]').count(), 0)
        assert.equal(await p.locator('[data-device="rf-ua"] [data-test="card-fault"]').count(), 1, 'another device keeps its own reason')
        assert.deepEqual(p.errors, [])
      } finally {
        holder.close()
        for (const stop of ['stop', 'dlt_stop', 'opcua_stop', 'iec_stop']) await call(env, stop, {}).catch(() => {})
        for (const [set, json] of Object.entries(before)) await call(env, set, { json })
        await dropCaches(p)
        await p.close()
      }
    },
  },
  {
    name: 'ux: IEC 104 points added but not saved stay with their station while another is shown, and are saved on return',
    async run(env) {
      const before = await call(env, 'get_iec_project')
      const project = JSON.parse(before)
      const [a, b] = [await freePort(), await freePort()]
      project.devices = [
        { ...project.devices[0], id: 'iec-a', name: 'Station A', port: a },
        { ...project.devices[0], id: 'iec-b', name: 'Station B', port: b },
      ]
      await call(env, 'set_iec_project', { json: JSON.stringify(project) })
      const p = await freshPage(env, { width: 1024, height: 768 })
      const view = p.locator('[data-view="iec-data"]')
      const ioas = () => view.locator('tbody tr td:nth-child(2)').allInnerTexts()
      try {
        await p.locator('[data-device="iec-a"]').click()
        const own = await ioas()
        await view.locator('[data-test="iec-add-toggle"]').click()
        await view.locator('[data-test="iec-add-ioa"]').fill('4321')
        await view.locator('[data-test="iec-add"]').click()
        await view.locator('[data-test="iec-unsaved"]').waitFor()
        await p.locator('[data-device="iec-b"]').click()
        await p.locator('[data-test="toast"]', { hasText: 'Unsaved points of Station A are kept for when you return' }).waitFor()
        assert.equal(await view.locator('[data-test="iec-unsaved"]').count(), 0)
        assert.ok(!(await ioas()).includes('4321'))
        await p.locator('[data-device="iec-a"]').click()
        assert.deepEqual(await ioas(), [...own, '4321'].sort((x, y) => x - y))
        await view.locator('[data-test="iec-save"]').click()
        await p.locator('[data-test="toast"]', { hasText: 'Points saved' }).waitFor()
        const stored = JSON.parse(await call(env, 'get_iec_project')).devices.find((d) => d.id === 'iec-a')
        assert.ok(stored.points.some((pt) => pt.ioa === 4321))
        assert.deepEqual(p.errors, [])
      } finally {
        await call(env, 'set_iec_project', { json: before })
        await dropCaches(p)
        await p.close()
      }
    },
  },
  {
    name: 'ux: a dialog keeps its top while its content changes: the simulation kind just chosen and the device dialog\'s tabs stay under the pointer; a refusal of a form scrolled to its top is in view',
    run: (env) =>
      onOneDeviceEach(env, { width: 1280, height: 800 }, async (p, ids) => {
        // Measured once the dialog's fade-in (which moves it by a few pixels) is over.
        const top = async (locator) => {
          await p.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'))
          return Math.round((await locator.boundingBox()).y)
        }
        await p.locator(`[data-device="${ids.modbus.id}"]`).click()
        await p.locator('[data-test="data-cell"][data-address="1"]').click()
        await p.locator('[data-test="sim-open"]').click()
        const kind = p.locator('[role="dialog"] select').first()
        await kind.waitFor()
        const tops = [await top(kind)]
        // From one value to three fields and back.
        for (const choice of ['sine', 'constant']) {
          await kind.selectOption(choice)
          tops.push(await top(kind))
        }
        assert.deepEqual(tops, [tops[0], tops[0], tops[0]], 'the kind select in place')
        await p.keyboard.press('Escape')
        await p.locator('[role="dialog"]').waitFor({ state: 'detached' })

        for (const kindOf of ['modbus', 'dlt', 'iec', 'opcua']) {
          const card = p.locator(`[data-device="${ids[kindOf].id}"]`)
          await card.click()
          await card.locator('[data-test="card-edit"]').click()
          const tabs = p.locator('[role="dialog"] [role="tablist"]')
          await tabs.waitFor()
          const at = [await top(tabs)]
          for (const name of ['Advanced', 'Basic']) {
            await tabs.getByRole('tab', { name }).click()
            at.push(await top(tabs))
          }
          assert.deepEqual(at, [at[0], at[0], at[0]], `${kindOf}: the tabs in place`)
          await p.keyboard.press('Escape')
          await p.locator('[role="dialog"]').waitFor({ state: 'detached' })
        }

        // A refusal of a long form scrolled to its top: the error line is in view, not under the fold.
        await p.setViewportSize({ width: 1280, height: 700 })
        const server = p.locator(`[data-device="${ids.opcua.id}"]`)
        await server.click()
        await server.locator('[data-test="card-edit"]').click()
        await p.locator('[role="dialog"]').getByRole('tab', { name: 'Advanced' }).click()
        await p.locator('[role="dialog"]').getByText('Username/password').click()
        await p.locator('[role="dialog"]').getByText('+ Add user').click()
        const body = p.locator('[role="dialog"] .body')
        await body.evaluate((el) => { el.scrollTop = 0 })
        assert.ok(await body.evaluate((el) => el.scrollHeight > el.clientHeight), 'the form scrolls')
        await p.locator('[data-test="ua-submit"]').click()
        const error = p.locator('[data-test="ua-error"]')
        await error.waitFor()
        const seen = await error.evaluate((el) => {
          const r = el.getBoundingClientRect()
          const hit = document.elementFromPoint(r.left + 8, r.top + r.height / 2)
          return el.contains(hit)
        })
        assert.ok(seen, `the error line in view: ${await error.innerText()}`)
        await p.keyboard.press('Escape')
      }),
  },
  {
    name: 'ux: a screen reader hears a name in words for every control and table of each protocol\'s data view, which window tab is shown, and whether a point is writable or historizing',
    run: (env) =>
      onOneDeviceEach(env, { width: 1280, height: 800 }, async (p, ids) => {
        for (const kind of ['modbus', 'dlt', 'opcua', 'iec']) {
          await p.locator(`[data-device="${ids[kind].id}"]`).click()
          const main = p.getByRole('main')
          await main.getByRole(kind === 'modbus' ? 'listbox' : 'grid').first().waitFor()
          const tree = await main.ariaSnapshot()
          // A symbol alone ("×", "+", "⟳") is read out as a character, and a table without a name as "table".
          const unnamed = tree.split('\n').map((l) => l.trim()).filter((l) => /^- '?(button|textbox|combobox|spinbutton|checkbox|grid|listbox)\b/.test(l))
            .filter((l) => !/"[^"]*[\p{L}\p{N}][^"]*"/u.test(l))
          assert.deepEqual(unnamed, [], `${kind}: controls without a name in words`)
          // Which window a tab shows is said, not only drawn.
          if (kind === 'modbus') assert.deepEqual(await main.locator('[data-test="window-tab"]').evaluateAll((tabs) => tabs.map((t) => t.getAttribute('aria-pressed'))), ['true', 'false'])
          if (kind === 'dlt' || kind === 'opcua') assert.match(tree, /img "Writable: (yes|no)"/, `${kind}: the writable dot says nothing`)
          if (kind === 'opcua') assert.match(tree, /img "Historizing: (yes|no)"/)
        }
      }),
  },
  {
    name: 'ux: at 640 px (a 1280 px window zoomed to 200 %) the device list leaves the data view most of the width and keeps both project buttons inside it',
    run: (env) =>
      onOneDeviceEach(env, { width: 640, height: 400 }, async (p, ids) => {
        await p.locator(`[data-device="${ids.modbus.id}"]`).click()
        const layout = await p.evaluate(() => {
          const sidebar = document.querySelector('.sidebar').getBoundingClientRect()
          const buttons = [...document.querySelectorAll('.sidebar .actions .btn')].map((b) => b.getBoundingClientRect())
          return { share: sidebar.width / innerWidth, outside: buttons.filter((b) => b.right > sidebar.right + 0.5 || b.left < sidebar.left - 0.5).length, buttons: buttons.length }
        })
        assert.equal(layout.buttons, 2)
        assert.equal(layout.outside, 0, 'a project button runs past the device list')
        assert.ok(layout.share <= 1 / 3 + 0.01, `the device list takes ${(layout.share * 100).toFixed(0)} % of the width`)
        await shoot(p, env, 'zoom-200')
      }),
  },
]
/**
 * A program of the test's own on `port`, with its data in `dataDir`, as a user starts it in browser
 * mode; answers once it answers, with the function that stops it.
 */
async function ownProgram(env, port, dataDir, token = env.token) {
  const child = spawn(env.app, ['--serve', `127.0.0.1:${port}`], {
    env: { ...process.env, BRASK_DLT_DEMO_PORT: String(await freePort()), BRASK_OPCUA_DEMO_PORT: String(await freePort()), BRASK_TOKEN: token,
      XDG_DATA_HOME: dataDir, XDG_STATE_HOME: dataDir, XDG_CACHE_HOME: dataDir, DISPLAY: undefined, WAYLAND_DISPLAY: undefined },
    stdio: 'ignore',
  })
  const exited = new Promise((r) => child.once('exit', r))
  const own = { base: `http://127.0.0.1:${port}`, token }
  await until('the program answering', () => call(own, 'get_project').then(() => true, () => false), 30_000)
  return {
    own,
    pid: child.pid,
    stop: async () => {
      child.kill('SIGCONT')
      child.kill('SIGTERM')
      await exited
    },
  }
}

uxTests.push({
  name: 'ux: a page whose program stops says it is offline and that a call went unanswered; once the program runs again the message goes, the page takes up the stream and hands the new program the projects it keeps, then reads what runs without an error and says which device the new program stopped',
  async run(env) {
    const port = await freePort()
    const dataDir = mkdtempSync(join(tmpdir(), 'brask-e2e-restart-'))
    let program = await ownProgram(env, port, dataDir)
    // A station the new program's own project does not hold.
    const stations = JSON.parse(await call(program.own, 'get_iec_project'))
    stations.devices = [{ ...stations.devices[0], id: 'iec-kept', port: await freePort() }]
    await call(program.own, 'set_iec_project', { json: JSON.stringify(stations) })
    const p = await freshPage({ ...env, url: `${program.own.base}/?token=${env.token}` }, { width: 1280, height: 800 })
    const chip = p.locator('[data-test="health-chip"]')
    try {
      // The user's own project: a device renamed through its dialog.
      const card = p.locator('[data-kind="modbus"]').first()
      await card.hover()
      await card.locator('[data-test="card-edit"]').click()
      await p.locator('[data-test="dev-name"]').fill('Kept across restarts')
      await p.click('[data-test="dev-submit"]')
      await p.locator('[role="dialog"]').waitFor({ state: 'detached' })
      assert.equal(await chip.innerText(), 'OK')
      // And a station given a point here, running and shown when the program stops.
      await p.locator('[data-kind="iec"][data-device="iec-kept"]').click()
      const iec = p.locator('[data-view="iec-data"]')
      await iec.locator('[data-test="iec-add-toggle"]').click()
      await iec.locator('[data-test="iec-add-ioa"]').fill('777')
      await iec.locator('[data-test="iec-add"]').click()
      await iec.locator('[data-test="iec-save"]').click()
      await p.locator('[data-test="toast"]', { hasText: 'Points saved' }).waitFor()
      await iec.locator('[data-test="iec-run"]').click()
      await iec.locator('[data-test="iec-run"]', { hasText: 'Stop' }).waitFor()
      await p.locator('[data-test="toast"]').waitFor({ state: 'detached' })
      await p.evaluate(() => {
        window.toastsSeen = []
        new MutationObserver(() => {
          const text = document.querySelector('[data-test="toast"]')?.textContent
          if (text && window.toastsSeen.at(-1) !== text) window.toastsSeen.push(text)
        }).observe(document.body, { subtree: true, childList: true, characterData: true })
      })

      await program.stop()
      await chip.filter({ hasText: 'Offline' }).waitFor()
      // The states shown are from before: a line under the header says so, without pushing the
      // status bar out of the window.
      const banner = p.locator('[data-test="offline-banner"]')
      assert.match(await banner.innerText(), /may be out of date/)
      assert.ok((await p.locator('[data-test="status-bar"]').boundingBox()).y + 28 <= 800)
      await p.click('[data-test="start-stop-all"]')
      // As the start's own failure: "Start failed: " and why.
      assert.match(await p.locator('[data-test="toast"]').innerText(), /^(Start failed: )?The program does not answer: it may have stopped$/)
      await shoot(p, env, 'program-stopped')

      program = await ownProgram(env, port, dataDir)
      await chip.filter({ hasText: 'OK' }).waitFor()
      await banner.waitFor({ state: 'detached' })
      // The program answers again: the message that it did not goes with the stream's return (a
      // toast that leaves fades out), not at the end of its own time.
      assert.equal(await p.locator('[data-test="toast"]:not(.fade-leave-active)').count(), 0)
      await until('the project handed to the new program', async () =>
        JSON.parse(await call(program.own, 'get_project')).devices.some((d) => d.name === 'Kept across restarts'))
      // The station's state and points are read once the new program holds it: asked for before,
      // the program knew no such station and the page showed its refusal.
      await until('the station handed to the new program', async () =>
        JSON.parse(await call(program.own, 'get_iec_project')).devices.find((d) => d.id === 'iec-kept')?.points.some((pt) => pt.ioa === 777))
      await iec.locator('[data-test="iec-run"]', { hasText: 'Start' }).waitFor()
      await iec.locator('tbody tr', { hasText: '777' }).waitFor()
      const seen = await p.evaluate(() => window.toastsSeen)
      assert.deepEqual(seen.filter((t) => !/does not answer/.test(t)), [], `toasts: ${seen}`)
      // The station ran under the program that went: a line says the new one stopped it, and starts it again.
      const restarted = p.locator('[data-test="restarted-banner"]')
      assert.match(await restarted.innerText(), /the device that was running is stopped now/)
      await restarted.locator('[data-test="restarted-start"]').click()
      await iec.locator('[data-test="iec-run"]', { hasText: 'Stop' }).waitFor()
      await restarted.waitFor({ state: 'detached' })
      assert.deepEqual(p.errors, [])
    } finally {
      await dropCaches(p)
      await p.close()
      await program.stop()
      rmSync(dataDir, { recursive: true, force: true })
    }
  },
})

uxTests.push({
  name: 'ux: a page left open while its program is started again with another token says that the program refuses its token and which address to open, not that it reconnects',
  async run(env) {
    if (env.mock) return
    const port = await freePort()
    const dataDir = mkdtempSync(join(tmpdir(), 'brask-e2e-token-'))
    let program = await ownProgram(env, port, dataDir)
    const p = await freshPage({ ...env, url: `${program.own.base}/?token=${env.token}` }, { width: 1280, height: 800 })
    try {
      const offline = p.locator('[data-test="offline-banner"]')
      const refused = p.locator('[data-test="refused-banner"]')
      await p.locator('[data-test="health-chip"]', { hasText: 'OK' }).waitFor()
      await program.stop()
      await offline.waitFor()
      // As a program started without BRASK_TOKEN: a token of its own.
      program = await ownProgram(env, port, dataDir, `${env.token}-next-run`)
      await refused.waitFor({ timeout: 10_000 })
      assert.match(await refused.innerText(), /does not take this page's token.*Open the address the program printed when it last started/s)
      assert.doesNotMatch(await refused.innerText(), /reconnecting/)
      assert.equal(await offline.count(), 0)
      await p.locator('[data-test="health-chip"]', { hasText: 'Token refused' }).waitFor()
      await shoot(p, env, 'token-refused')
      // A press is refused for the same reason, and the line stays.
      await p.click('[data-test="start-stop-all"]')
      await p.locator('[data-test="toast"]', { hasText: "does not know this page's token" }).waitFor()
      assert.equal(await refused.count(), 1)
      assert.equal(await offline.count(), 0)
      // A page opened now from the old address says the same in the line alone, in its language: the
      // refused event stream adds no toast once the program, asked why, refused the token.
      for (const [locale, chip, words] of [['en', 'Token refused', /address is from an earlier run/], ['zh', '令牌被拒', /来自之前的一次运行/]]) {
        const late = await env.context.newPage()
        const errors = []
        late.on('pageerror', (e) => errors.push(String(e)))
        let versionsRefused = 0
        late.on('response', (r) => r.url().includes('/ipc/plugin') && r.status() === 401 && versionsRefused++)
        await late.addInitScript((l) => {
          localStorage.setItem('brask-one-locale', l)
          window.toastsSeen = []
          addEventListener('DOMContentLoaded', () => new MutationObserver(() => {
            const text = document.querySelector('[data-test="toast"]')?.textContent
            if (text && window.toastsSeen.at(-1) !== text) window.toastsSeen.push(text)
          }).observe(document.body, { subtree: true, childList: true, characterData: true }))
        }, locale)
        try {
          await late.goto(`${program.own.base}/?token=${env.token}`)
          await late.locator('[data-test="refused-banner"]').waitFor()
          await late.locator('[data-test="health-chip"]', { hasText: chip }).waitFor()
          assert.match(await late.locator('[data-test="refused-banner"]').innerText(), words)
          // The version asked at start-up, then again once the stream was refused: start-up ends there.
          await until('the refused stream asked about', () => versionsRefused >= 2)
          await late.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))))
          assert.deepEqual(await late.evaluate(() => window.toastsSeen), [])
          assert.deepEqual(errors, [])
        } finally {
          await late.close()
        }
      }
    } finally {
      await dropCaches(p)
      await p.close()
      await program.stop()
      rmSync(dataDir, { recursive: true, force: true })
    }
  },
})

/** A Modbus TCP master reading holding registers 0..9 every `ms` on one connection, until stopped. */
function pollingMaster(port, ms) {
  const socket = connect(port, '127.0.0.1')
  socket.on('error', () => {})
  let id = 0
  const timer = setInterval(() => {
    id = (id + 1) & 0xffff
    socket.write(Buffer.from([id >> 8, id & 0xff, 0, 0, 0, 6, 1, 3, 0, 0, 0, 10]))
  }, ms)
  return () => {
    clearInterval(timer)
    socket.destroy()
  }
}

uxTests.push({
  name: 'ux: a program paused while a master polls and the traffic view is open: the page says from when it does not answer, and once it runs again says no more and lists the traffic on',
  async run(env) {
    if (env.mock) return
    const port = await freePort()
    const dataDir = mkdtempSync(join(tmpdir(), 'brask-e2e-pause-'))
    const program = await ownProgram(env, port, dataDir)
    const modbus = JSON.parse(await call(program.own, 'get_project'))
    const slavePort = await freePort()
    modbus.devices = [{ ...modbus.devices[0], id: 'dev-paused', name: 'Paused', connection: { type: 'tcp', port: slavePort }, simulations: [] }]
    await call(program.own, 'set_project', { json: JSON.stringify(modbus) })
    await call(program.own, 'start_device', { deviceId: 'dev-paused' })
    const p = await freshPage({ ...env, url: `${program.own.base}/?token=${env.token}` }, { width: 1280, height: 800 })
    const stopMaster = pollingMaster(slavePort, 50)
    let paused = false
    try {
      await p.click('[data-tab="frames"]')
      // Frames the page took, whatever its list keeps.
      const listed = async () => Number(await p.locator('[data-test="bar-rx"]').getAttribute('data-pkts'))
      await until('traffic listed', async () => (await listed()) > 10)
      const banner = p.locator('[data-test="stalled-banner"]')
      const chip = p.locator('[data-test="health-chip"]')
      assert.equal(await banner.count(), 0)
      process.kill(program.pid, 'SIGSTOP')
      paused = true
      await banner.waitFor({ timeout: 15_000 })
      assert.match(await banner.innerText(), /has not answered since \d\d:\d\d:\d\d/)
      assert.equal(await chip.innerText(), 'Not answering')
      await shoot(p, env, 'program-paused')
      const before = await listed()
      process.kill(program.pid, 'SIGCONT')
      paused = false
      await banner.waitFor({ state: 'detached', timeout: 10_000 })
      await chip.filter({ hasText: 'OK' }).waitFor()
      await until('traffic listed after the pause', async () => (await listed()) > before)
      assert.deepEqual(p.errors, [])
    } finally {
      if (paused) process.kill(program.pid, 'SIGCONT')
      stopMaster()
      await dropCaches(p)
      await p.close()
      await program.stop()
      rmSync(dataDir, { recursive: true, force: true })
    }
  },
})

uxTests.push({
  name: 'ux: a browser gone offline, its event stream held open: the page says the program does not answer, and no more once back online',
  async run(env) {
    if (env.mock) return
    const p = await freshPage(env, { width: 1280, height: 800 })
    const cdp = await p.context().newCDPSession(p)
    const offline = (on) => cdp.send('Network.emulateNetworkConditions', { offline: on, latency: 0, downloadThroughput: -1, uploadThroughput: -1 })
    try {
      const banner = p.locator('[data-test="stalled-banner"]')
      const chip = p.locator('[data-test="health-chip"]')
      assert.equal(await banner.count(), 0)
      await cdp.send('Network.enable')
      await offline(true)
      // A press finds no program: its toast says so at once, and the line under the header follows.
      await p.click('[data-test="start-stop-all"]')
      await p.locator('[data-test="toast"]').filter({ hasText: 'does not answer' }).waitFor({ timeout: 5000 })
      await banner.waitFor({ timeout: 15_000 })
      assert.match(await banner.innerText(), /has not answered since \d\d:\d\d:\d\d/)
      assert.equal(await chip.innerText(), 'Not answering')
      assert.equal(await p.locator('[data-test="offline-banner"]').count(), 0)
      await offline(false)
      await banner.waitFor({ state: 'detached', timeout: 10_000 })
      // The shared program's health may be a notice left by earlier tests: only the link's words must go.
      await until('the chip says the program answers', async () => !['Not answering', 'Offline'].includes(await chip.innerText()))
      assert.deepEqual(p.errors, [])
    } finally {
      await offline(false).catch(() => {})
      await dropCaches(p)
      await p.close()
    }
  },
})
