// The DL/T 645 workspace against the real core: a meter created through the dialog, an item
// added in the data view, a reading device on a raw socket, and the traffic view's rows and
// frame layout, in both languages.
import assert from 'node:assert/strict'
import { connect } from 'node:net'
import { join } from 'node:path'
import { freePort } from './net.mjs'

/** A 2007 read of one identifier (given most significant octet first) from a meter, 000000000001 unless said. */
function readFrame(di, meter = '000000000001') {
  const wire = di.match(/../g).reverse().map((h) => (parseInt(h, 16) + 0x33) & 0xff)
  const address = meter.match(/../g).reverse().map((h) => parseInt(h, 16))
  const body = [0x68, ...address, 0x68, 0x11, wire.length, ...wire]
  const cs = body.reduce((a, b) => (a + b) & 0xff, 0)
  return Buffer.from([0xfe, 0xfe, ...body, cs, 0x16])
}

/** Sends `count` requests at once and waits for as many replies; answers the last reply's octets. */
function exchangeMany(port, request, count) {
  return new Promise((resolve, reject) => {
    const socket = connect(port, '127.0.0.1')
    const timer = setTimeout(() => {
      socket.destroy()
      reject(new Error(`only ${replies} of ${count} replies within 20 s`))
    }, 20_000)
    let got = Buffer.alloc(0)
    let replies = 0
    socket.on('error', (e) => {
      clearTimeout(timer)
      reject(e)
    })
    socket.on('connect', () => socket.write(Buffer.concat(Array.from({ length: count }, () => request))))
    socket.on('data', (d) => {
      got = Buffer.concat([got, d])
      for (;;) {
        const start = got.indexOf(0x68)
        if (start < 0 || got.length < start + 10 || got.length < start + 12 + got[start + 9]) break
        const reply = got.subarray(start, start + 12 + got[start + 9])
        got = got.subarray(start + reply.length)
        if (++replies === count) {
          clearTimeout(timer)
          socket.end()
          resolve(reply)
          return
        }
      }
    })
  })
}

/** Sends octets and closes after the meter has had them (it answers a bad frame with nothing). */
function sendOnly(port, octets) {
  return new Promise((resolve, reject) => {
    const socket = connect(port, '127.0.0.1', () => socket.end(octets, resolve))
    socket.on('error', reject)
  })
}

/** Sends one request and answers the reply frame's octets (from its first 0x68). */
function exchange(port, request) {
  return new Promise((resolve, reject) => {
    const socket = connect(port, '127.0.0.1')
    const timer = setTimeout(() => {
      socket.destroy()
      reject(new Error('no answer from the meter within 5 s'))
    }, 5000)
    let got = Buffer.alloc(0)
    socket.on('error', (e) => {
      clearTimeout(timer)
      reject(e)
    })
    socket.on('connect', () => socket.write(request))
    socket.on('data', (d) => {
      got = Buffer.concat([got, d])
      const start = got.indexOf(0x68)
      if (start >= 0 && got.length >= start + 10 && got.length >= start + 12 + got[start + 9]) {
        clearTimeout(timer)
        socket.end()
        resolve(got.subarray(start, start + 12 + got[start + 9]))
      }
    })
  })
}

const state = { page: null, port: 0, name: 'E2E Meter' }

async function page(env) {
  if (!state.page) {
    state.page = await env.context.newPage()
    await state.page.goto(env.url)
    await state.page.evaluate(() => localStorage.setItem('brask-one-locale', 'en'))
    await state.page.reload()
  }
  return state.page
}

async function english(p) {
  if ((await p.evaluate(() => localStorage.getItem('brask-one-locale'))) === 'en') return
  await p.evaluate(() => localStorage.setItem('brask-one-locale', 'en'))
  await p.reload()
  await p.locator('[data-device="dlt-1"]').waitFor({ timeout: 15_000 })
}

/** Selects the demo meter, started when it is not running. */
async function runningDemo(p) {
  const demo = p.locator('[data-device="dlt-1"]')
  await demo.click()
  if (!(await demo.innerText()).includes('Running')) {
    await demo.hover()
    await demo.locator('[data-test="card-toggle"]').click()
    await demo.filter({ hasText: 'Running' }).waitFor()
  }
  return demo
}

const card = (p) => p.locator('[data-kind="dlt"]', { hasText: `:${state.port} ·` })

export const dltTests = [
  {
    name: 'dlt: create a meter through the dialog, add an item and start it',
    async run(env) {
      const p = await page(env)
      state.port = await freePort()
      await p.locator('[data-device="dlt-1"]').waitFor({ timeout: 15_000 })
      await p.click('[data-test="new-device"]')
      await p.click('[data-protocol="dlt645"]')
      await p.fill('[data-test="dlt-name"]', state.name)
      await p.fill('[data-test="dlt-port"]', String(state.port))
      assert.equal(await p.locator('[data-test="dlt-version"] button.on').innerText(), '645-2007')
      await p.locator('[data-test="dlt-meter-form"] [role="tab"]', { hasText: 'Advanced' }).click()
      await p.fill('[data-test="dlt-password"]', '1234')
      await p.click('[data-test="dlt-submit"]')
      assert.equal(await p.locator('[data-test="dlt-form-error"]').innerText(), 'The password must be 8 hex digits (4 bytes) or empty')
      await p.screenshot({ path: join(env.artifacts, 'dlt-meter-dialog-advanced-en.png') })
      await p.fill('[data-test="dlt-password"]', '00112233')
      await p.click('[data-test="dlt-submit"]')
      await card(p).waitFor()
      await card(p).click()
      await p.click('[data-tab="data"]')
      // The editor proposes the first common identifier; the item is a writable BCD 6.2 value.
      await p.click('[data-test="dlt-add-item"]')
      assert.equal(await p.inputValue('[data-test="dlt-editor-di"]'), '02010100')
      await p.fill('[data-test="dlt-editor-int"]', '6')
      await p.fill('[data-test="dlt-editor-frac"]', '2')
      await p.fill('[data-test="dlt-editor-initial"]', '220.5')
      await p.check('[data-test="dlt-editor-writable"]')
      await p.click('[data-test="dlt-editor-save"]')
      await p.locator('[data-test="dlt-item-row"][data-di="02010100"]').waitFor()
      await p.locator('[data-test="dlt-item-editor"]').waitFor({ state: 'detached' })
      await card(p).hover()
      await card(p).locator('[data-test="card-toggle"]').click()
      await card(p).filter({ hasText: 'Running' }).waitFor()
    },
  },
  {
    name: 'dlt: a reading device gets the item, and the traffic view shows the frame with its layout marks',
    async run(env) {
      const p = await page(env)
      const reply = await exchange(state.port, readFrame('02010100'))
      assert.equal(reply[8], 0x91)
      // DATA after the identifier: 220.5 in BCD 6.2, least significant pair first, plus 0x33 each.
      assert.deepEqual([...reply.subarray(14, 18)].map((b) => (b - 0x33) & 0xff), [0x50, 0x20, 0x02, 0x00])
      // The diagnostics snapshot summarises the running meter.
      const diag = await fetch(`${env.base}/ipc/diag_snapshot`, { method: 'POST', headers: { authorization: `Bearer ${env.token}` }, body: '{}' })
      const stats = (await diag.json()).app_stats.dlt_devices
      assert.deepEqual(stats, { count: 1, runtimes: [{ id: 'dlt-2', runtime: { devices: 1 } }] })
      await p.click('[data-tab="frames"]')
      // Rows show the summary (the choice is kept for every frame list, and over the reload below).
      await p.locator('[data-view="dlt-frames"] [data-test="dlt-display"] button', { hasText: 'Summary' }).click()
      const row = p.locator('[data-view="dlt-frames"] [data-test="dlt-frame-row"]', { hasText: 'Read · Reply' })
      await row.first().waitFor()
      await row.first().click()
      const detail = p.locator('[data-test="dlt-frame-detail"]')
      await detail.waitFor()
      assert.equal(await detail.locator('[data-test="dlt-mark-start"]').innerText(), 'Start 68·68 ✓')
      assert.match(await detail.locator('[data-test="dlt-mark-cs"]').innerText(), /^CS 0x[0-9A-F]{2} ✓$/)
      assert.equal(await detail.locator('[data-test="dlt-mark-end"]').innerText(), 'End 16 ✓')
      assert.match(await detail.locator('[data-test="dlt-detail-control"]').innerText(), /^0x91 · meter→server$/)
      assert.match(await detail.innerText(), /02010100/)
      await p.screenshot({ path: join(env.artifacts, 'dlt-traffic-view-en.png') })
      await p.evaluate(() => localStorage.setItem('brask-one-locale', 'zh'))
      await p.reload()
      await card(p).waitFor({ timeout: 15_000 })
      await card(p).click()
      // The core holds the cached project already: the reload leaves the meter running.
      await card(p).filter({ hasText: '运行' }).waitFor()
      const after = await fetch(`${env.base}/ipc/dlt_snapshot`, { method: 'POST', headers: { authorization: `Bearer ${env.token}` }, body: '{}' })
      assert.ok((await after.json()).devices.some((d) => d.deviceId === 'dlt-2' && d.running))
      await p.click('[data-tab="data"]')
      await p.locator('[data-test="dlt-item-row"]', { hasText: '02010100' }).waitFor()
      // A value written in the data view is what the next read answers.
      await p.fill('[data-test="dlt-write-value"]', '231.5')
      await p.press('[data-test="dlt-write-value"]', 'Enter')
      await p.locator('[data-test="dlt-write-value"][placeholder="231.50"]').waitFor()
      await p.screenshot({ path: join(env.artifacts, 'dlt-data-view-zh.png') })
      const written = await exchange(state.port, readFrame('02010100'))
      assert.deepEqual([...written.subarray(14, 18)].map((b) => (b - 0x33) & 0xff), [0x50, 0x31, 0x02, 0x00])
      await p.click('[data-tab="frames"]')
      const zhRow = p.locator('[data-view="dlt-frames"] [data-test="dlt-frame-row"]', { hasText: '应答' })
      await zhRow.first().waitFor()
      await zhRow.first().click()
      await p.locator('[data-test="dlt-frame-detail"] [data-test="dlt-mark-cs"]').first().waitFor()
      await p.screenshot({ path: join(env.artifacts, 'dlt-traffic-view-zh.png') })
    },
  },
  {
    name: 'dlt: two new meters in a row are offered two free ports and both are created',
    async run(env) {
      const p = await page(env)
      await english(p)
      const ports = []
      for (let i = 0; i < 2; i++) {
        await p.click('[data-test="new-device"]')
        await p.click('[data-protocol="dlt645"]')
        const port = Number(await p.inputValue('[data-test="dlt-port"]'))
        assert.ok(port >= 5020, `offered port ${port}`)
        ports.push(port)
        await p.click('[data-test="dlt-submit"]')
        await p.locator('[data-test="dlt-meter-form"]').waitFor({ state: 'detached' })
        await p.locator('[data-kind="dlt"]', { hasText: `:${port} ·` }).waitFor()
      }
      assert.notEqual(ports[0], ports[1])
      // A port already taken is refused by the core, and the dialog says why in its own line.
      await p.click('[data-test="new-device"]')
      await p.click('[data-protocol="dlt645"]')
      await p.fill('[data-test="dlt-port"]', String(ports[0]))
      await p.click('[data-test="dlt-submit"]')
      assert.match(await p.locator('[data-test="dlt-form-error"]').innerText(), new RegExp(`${ports[0]}`))
      await p.screenshot({ path: join(env.artifacts, 'dlt-meter-refused-en.png') })
      // The serial transport: the shared fieldset with the meter's defaults instead of a raw text.
      await p.locator('[data-test="dlt-transport"] button', { hasText: 'Serial' }).click()
      await p.locator('[data-test="dlt-serial-basic"] select').first().waitFor()
      assert.equal(await p.locator('[data-test="dlt-serial-basic"] select').first().inputValue(), '1200')
      assert.equal(await p.locator('[data-test="dlt-port"]').count(), 0)
      await p.locator('[data-test="dlt-meter-form"] [role="tab"]', { hasText: 'Advanced' }).click()
      assert.deepEqual(await p.locator('[data-test="dlt-serial-advanced"] select').evaluateAll((s) => s.map((e) => e.value)), ['none', '8', '1', 'even'])
      await p.screenshot({ path: join(env.artifacts, 'dlt-meter-dialog-serial-en.png') })
      await p.click('[data-test="dlt-cancel"]')
      for (const port of ports) {
        const c = p.locator('[data-kind="dlt"]', { hasText: `:${port} ·` })
        await c.hover()
        await c.locator('[data-test="card-delete"]').click()
        await c.waitFor({ state: 'detached' })
      }
    },
  },
  {
    name: 'dlt: the demo meter\'s items: header and Sim column, a write its simulation undoes is explained, the item editor',
    async run(env) {
      const p = await page(env)
      await english(p)
      await runningDemo(p)
      await p.click('[data-tab="data"]')
      const view = p.locator('[data-view="dlt-data"]')
      assert.equal(await view.locator('[data-test="dlt-items-count"]').innerText(), '6')
      await view.locator('[data-test="dlt-items-hint"]', { hasText: 'rebuilds the meter image' }).waitFor()
      const energy = view.locator('[data-test="dlt-item-row"][data-di="00010100"]')
      assert.equal(await energy.locator('[data-test="dlt-item-sim"]').innerText(), 'Constant')
      // Read-only items have no entries; the writable one has a value and a raw entry.
      assert.equal(await view.locator('[data-test="dlt-item-row"][data-di="02010100"] input').count(), 0)
      assert.equal(await energy.locator('input').count(), 2)
      await view.locator('[data-test="dlt-sim-note"]', { hasText: 'recomputed every tick' }).waitFor()
      assert.match(await energy.locator('[data-test="dlt-item-resim"]').getAttribute('title'), /Sim to None/)
      // The editor opens on a row; without its simulation the item keeps a written value.
      await energy.locator('[data-test="dlt-item-di"]').click()
      const editor = view.locator('[data-test="dlt-item-editor"]')
      await editor.filter({ hasText: 'Edit data item' }).waitFor()
      assert.equal(await editor.locator('[data-test="dlt-editor-di"]').inputValue(), '00010100')
      assert.equal(await editor.locator('[data-test="dlt-editor-sim"]').inputValue(), 'constant')
      await p.screenshot({ path: join(env.artifacts, 'dlt-item-editor-en.png') })
      await editor.locator('[data-test="dlt-editor-sim"]').selectOption('none')
      await editor.locator('[data-test="dlt-editor-save"]').click()
      await editor.waitFor({ state: 'detached' })
      await view.locator('[data-test="dlt-sim-note"]').waitFor({ state: 'detached' })
      await energy.locator('[data-test="dlt-write-value"]').fill('700')
      await energy.locator('[data-test="dlt-write-value"]').press('Enter')
      await energy.locator('[data-test="dlt-write-value"][placeholder="700.00"]').waitFor()
      await energy.locator('[data-test="dlt-write-raw"][placeholder="00 00 07 00"]').waitFor()
    },
  },
  {
    name: 'dlt: the traffic view lays out a bad-checksum frame as bad, and its counters go on past the 1,000 kept frames',
    async run(env) {
      const p = await page(env)
      await english(p)
      const demo = await runningDemo(p)
      const port = Number(/:(\d+) ·/.exec(await demo.innerText())[1])
      await p.click('[data-tab="frames"]')
      const view = p.locator('[data-view="dlt-frames"]')
      await view.locator('[data-test="dlt-clear"]').click()
      // 700 reads (without wake-up octets) on one connection: 1,400 frames, more than the list keeps.
      const read = readFrame('00010000').subarray(2)
      await exchangeMany(port, read, 700)
      // The counters pass the 1,000 kept frames (the event stream may thin a burst, so not
      // necessarily to 1,400).
      const stats = view.locator('[data-test="dlt-stats"]')
      await p.waitForFunction(() => {
        const m = /RX (\d+) · TX (\d+)/.exec(document.querySelector('[data-view="dlt-frames"] [data-test="dlt-stats"]')?.textContent ?? '')
        return m && Number(m[1]) + Number(m[2]) > 1000
      }, null, { timeout: 15_000 }).catch(async (e) => {
        throw new Error(`${e.message}; the toolbar reads "${await stats.innerText()}"`)
      })
      assert.match(await stats.innerText(), /^800 \/ 1000 · /)
      await p.screenshot({ path: join(env.artifacts, 'dlt-traffic-past-cap-en.png') })
      // A read whose checksum is off by one.
      const bad = Buffer.from(read)
      bad[bad.length - 2] = (bad[bad.length - 2] + 1) & 0xff
      // The meter lists at most ten frames a second besides the valid ones it answers: a bad frame
      // sent in the second of the burst is discarded (and counted on a later record), so it is sent
      // again until one is listed.
      const errors = view.locator('[data-test="dlt-stats"]', { hasText: /ERR [1-9]/ })
      for (let attempt = 0; ; attempt++) {
        await sendOnly(port, bad)
        const listed = await errors.waitFor({ timeout: 400 }).then(() => true, () => false)
        if (listed) break
        if (attempt === 15) throw new Error('no bad-checksum frame was listed')
      }
      await view.locator('input[data-resource-filter]').fill('checksum')
      const row = view.locator('[data-test="dlt-frame-row"]').first()
      await row.waitFor()
      assert.match(await row.innerText(), /BAD/)
      await row.click()
      const detail = view.locator('[data-test="dlt-frame-detail"]')
      await detail.locator('[role="alert"]', { hasText: 'Illegal frame' }).waitFor()
      assert.match(await detail.locator('[data-test="dlt-detail-head"]').innerText(), /^RECV\s+dlt-1\s+\d\d:\d\d:\d\d\.\d{3}\s+16 B$/)
      assert.equal(await detail.locator('[data-test="dlt-mark-start"]').innerText(), 'Start 68·68 ✓')
      assert.match(await detail.locator('[data-test="dlt-mark-cs"]').innerText(), /^CS 0x[0-9A-F]{2} ✗$/)
      assert.equal(await detail.locator('[data-test="dlt-mark-end"]').innerText(), 'End 16 ✓')
      for (const mode of ['Summary', 'Mixed', 'Hex']) {
        await view.locator('[data-test="dlt-display"] button', { hasText: mode }).click()
        await row.waitFor()
      }
      await p.screenshot({ path: join(env.artifacts, 'dlt-traffic-bad-checksum-en.png') })
      await view.locator('input[data-resource-filter]').fill('')
    },
  },
  {
    name: 'dlt: the detail of a read for another meter\'s address says the meter leaves it unanswered',
    async run(env) {
      const p = await page(env)
      await english(p)
      const demo = await runningDemo(p)
      assert.match(await demo.innerText(), /Meter 000000000001/)
      const port = Number(/:(\d+) ·/.exec(await demo.innerText())[1])
      await p.click('[data-tab="frames"]')
      const view = p.locator('[data-view="dlt-frames"]')
      await view.locator('[data-test="dlt-clear"]').click()
      await sendOnly(port, readFrame('00010000', '000000000009'))
      await view.locator('input[data-resource-filter]').fill('000000000009')
      const row = view.locator('[data-test="dlt-frame-row"]')
      await row.first().waitFor()
      assert.equal(await row.count(), 1)
      await row.first().click()
      const meter = view.locator('[data-test="dlt-detail-meter"]')
      assert.equal(await meter.innerText(), "000000000009 · not this meter's address 000000000001: not answered")
      await p.screenshot({ path: join(env.artifacts, 'dlt-traffic-other-meter-en.png') })
      await view.locator('input[data-resource-filter]').fill('')
    },
  },
]
