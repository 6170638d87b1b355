// The Modbus workspace against the real core: a device added through the dialog, a master on a
// raw socket, the traffic rows, the data view's values and write, the CSV export, the combined
// project file and the diagnostics dialog.
import assert from 'node:assert/strict'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { connect } from 'node:net'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { freePort } from './net.mjs'

/** One Modbus TCP exchange on a fresh connection: answers the PDU after the MBAP header. */
function exchange(port, tid, pdu) {
  return new Promise((resolve, reject) => {
    const socket = connect(port, '127.0.0.1')
    const timer = setTimeout(() => {
      socket.destroy()
      reject(new Error('no answer from the device within 5 s'))
    }, 5000)
    let got = Buffer.alloc(0)
    socket.on('error', (e) => {
      clearTimeout(timer)
      reject(e)
    })
    socket.on('connect', () => socket.write(Buffer.from([tid >> 8, tid & 0xff, 0, 0, 0, pdu.length + 1, 1, ...pdu])))
    socket.on('data', (d) => {
      got = Buffer.concat([got, d])
      if (got.length >= 6 && got.length >= 6 + got.readUInt16BE(4)) {
        clearTimeout(timer)
        socket.end()
        resolve(got.subarray(7))
      }
    })
  })
}

async function readHolding(port, tid, address, quantity) {
  const pdu = await exchange(port, tid, [3, address >> 8, address & 0xff, quantity >> 8, quantity & 0xff])
  assert.equal(pdu[0], 3, `exception answer ${[...pdu]}`)
  return Array.from({ length: quantity }, (_, i) => pdu.readUInt16BE(2 + i * 2))
}

async function answerPath(p, path) {
  await p.locator('[data-test="path-prompt"]').fill(path)
  await p.locator('[data-test="path-prompt"]').press('Enter')
}

const state = { page: null, port: 0, dir: '', name: 'E2E Modbus TCP' }

async function page(env) {
  if (!state.page) {
    state.page = await env.context.newPage()
    state.page.errors = []
    state.page.on('pageerror', (e) => state.page.errors.push(String(e)))
    await state.page.goto(env.url)
    await state.page.evaluate(() => localStorage.setItem('brask-one-locale', 'en'))
    await state.page.reload()
    state.dir = mkdtempSync(join(tmpdir(), 'brask-e2e-files-'))
  }
  return state.page
}

const card = (p) => p.locator('[data-kind="modbus"]', { hasText: `:${state.port} ·` })
const cellValues = (p) => p.locator('[data-test="cell-value"]').allInnerTexts()

export const modbusTests = [
  {
    name: 'modbus: add a TCP device on a free high port through the dialog and start it',
    async run(env) {
      const p = await page(env)
      state.port = await freePort()
      await p.locator('[data-device="dev-1"]').waitFor({ timeout: 15_000 })
      await p.click('[data-test="new-device"]')
      await p.click('[data-protocol="modbus"]')
      await p.fill('[data-test="dev-name"]', state.name)
      await p.fill('[data-test="dev-port"]', String(state.port))
      await p.click('[data-test="dev-submit"]')
      await card(p).waitFor()
      await card(p).click()
      await card(p).locator('[data-test="card-toggle"]').click()
      await card(p).filter({ hasText: 'Running' }).waitFor()
    },
  },
  {
    name: 'modbus: a window and a ramp simulation make the data view change; a master reads 10 registers',
    async run(env) {
      const p = await page(env)
      await p.click('[data-tab="data"]')
      await p.click('[data-test="add-window"]')
      await p.locator('[data-test="data-cell"]').nth(9).waitFor()
      await p.waitForFunction(() => document.querySelectorAll('[data-test="cell-value"]').length === 10 && document.querySelector('[data-test="cell-value"]').textContent !== '—')
      await p.locator('[data-test="data-cell"]').first().click()
      assert.match(await p.locator('[data-test="selected-point"]').innerText(), /400001/)
      await p.click('[data-test="sim-open"]')
      assert.equal(await p.locator('[data-test="sim-point"]').innerText(), '400001')
      await p.selectOption('[data-test="sim-kind"]', 'ramp')
      await p.click('[data-test="sim-save"]')
      await p.locator('[data-test="sim-dialog"]').waitFor({ state: 'detached' })
      // The device restarts with the simulation; the first cell must take two different values.
      await p.waitForFunction(() => /^[1-9]/.test(document.querySelector('[data-test="cell-value"]')?.textContent ?? ''), null, { timeout: 15_000 })
      const first = (await cellValues(p))[0]
      await p.waitForFunction((v) => { const t = document.querySelector('[data-test="cell-value"]')?.textContent; return t && t !== v && t !== '—' }, first, { timeout: 15_000 })
      const values = await readHolding(state.port, 1, 0, 10)
      assert.equal(values.length, 10)
      await p.screenshot({ path: join(env.artifacts, 'modbus-data-view.png') })
    },
  },
  {
    name: 'modbus: the traffic view shows the request and answer rows with their summaries',
    async run(env) {
      const p = await page(env)
      await p.click('[data-tab="frames"]')
      await p.locator('[data-view="modbus-frames"] button', { hasText: 'Summary' }).click()
      const request = p.locator('[data-test="frame-summary"]', { hasText: 'Tx:1 U:1 FC:3 Read Holding Registers · Addr=0 Qty=10' })
      await request.first().waitFor()
      await p.locator('[data-test="frame-summary"]', { hasText: 'Tx:1 U:1 FC:3 Read Holding Registers · 20 bytes of data' }).first().waitFor()
      await request.first().click()
      await p.locator('[data-test="frame-detail"]', { hasText: 'Read Holding Registers' }).waitFor()
      await p.screenshot({ path: join(env.artifacts, 'modbus-traffic-view.png') })
      // From the keyboard: the list is one stop whose arrows select the rows; Escape drops the selection.
      const selectedRows = p.locator('[data-view="modbus-frames"] .row.selected')
      await p.locator('[data-view="modbus-frames"] .rows').focus()
      await p.keyboard.press('Escape')
      assert.equal(await selectedRows.count(), 0)
      await p.keyboard.press('Home')
      assert.equal(await selectedRows.count(), 1)
      await p.locator('[data-test="frame-detail"]', { hasText: 'Read Holding Registers' }).waitFor()
    },
  },
  {
    name: 'modbus: a register written from the data view is read back by the master',
    async run(env) {
      const p = await page(env)
      await p.click('[data-tab="data"]')
      await p.locator('[data-test="data-cell"]').nth(5).dblclick()
      // A value the signed 16-bit window cannot hold is pointed out, one it can is not.
      await p.fill('[data-test="write-value"]', '40000')
      await p.locator('[data-test="write-hint"]', { hasText: '-32768' }).waitFor()
      await p.fill('[data-test="write-value"]', '1234')
      await p.locator('[data-test="write-hint"]').waitFor({ state: 'detached' })
      await p.click('[data-test="write-confirm"]')
      await p.locator('[data-test="write-dialog"]').waitFor({ state: 'detached' })
      assert.deepEqual(await readHolding(state.port, 2, 5, 1), [1234])
      await p.waitForFunction(() => document.querySelectorAll('[data-test="cell-value"]')[5]?.textContent === '1234')
      // Both dialogs of a cell give the focus back to it, not to the page.
      const focusedCell = () => p.evaluate(() => [...document.querySelectorAll('[data-test="data-cell"]')].indexOf(document.activeElement))
      assert.equal(await focusedCell(), 5, 'after the write dialog')
      await p.locator('[data-test="data-cell"]').nth(7).click({ button: 'right' })
      await p.locator('[data-test="note-text"]').waitFor()
      await p.keyboard.press('Escape')
      await p.locator('[data-test="note-text"]').waitFor({ state: 'detached' })
      assert.equal(await focusedCell(), 7, 'after the note dialog')
    },
  },
  {
    name: 'modbus: a read of the data view that meets a stop made elsewhere logs nothing and shows no error',
    async run(env) {
      if (env.mock) return
      const p = await page(env)
      await p.click('[data-tab="data"]')
      const call = async (command, args = {}) => {
        const r = await fetch(`${env.base}/ipc/${command}`, { method: 'POST', headers: { Authorization: `Bearer ${env.token}` }, body: JSON.stringify(args) })
        const text = await r.text()
        assert.equal(r.status, 200, `${command}: ${text}`)
        return JSON.parse(text)
      }
      const id = JSON.parse(await call('get_project')).devices.find((d) => d.connection.port === state.port).id
      const logged = []
      const onConsole = (m) => m.type() === 'error' && logged.push(m.text())
      p.on('console', onConsole)
      // The page's next read is held until another client has stopped the device.
      let released
      const held = new Promise((resolve) => (released = resolve))
      let hit
      const routed = new Promise((resolve) => (hit = resolve))
      let reached
      const reachedCore = new Promise((resolve) => (reached = resolve))
      await p.route('**/ipc/read_device', async (route) => {
        hit()
        await held
        const response = await route.fetch()
        reached(await response.text())
        await route.fulfill({ response })
      })
      try {
        await routed
        await call('stop_device', { deviceId: id })
        released()
        assert.match(await reachedCore, new RegExp(`device '${id}' is not running`))
        await p.locator('.card.stopped[data-kind="modbus"]', { hasText: `:${state.port} ·` }).waitFor()
        assert.deepEqual(logged, [])
        assert.equal(await p.locator('[data-test="toast"]').count(), 0)
      } finally {
        released()
        await p.unroute('**/ipc/read_device')
        p.off('console', onConsole)
        await call('start_device', { deviceId: id })
      }
      await card(p).filter({ hasText: 'Running' }).waitFor()
    },
  },
  {
    name: 'modbus: the data grid is one Tab stop; arrows move the selection, Enter writes the focused register',
    async run(env) {
      const p = await page(env)
      await p.click('[data-tab="data"]')
      const focusedCell = () => p.evaluate(() => [...document.querySelectorAll('[data-test="data-cell"]')].indexOf(document.activeElement))
      // From the last setting, Tab reaches the grid on the cell last focused (7, from the note dialog).
      await p.locator('[data-test="set-format"]').focus()
      for (let i = 0; i < 10 && (await focusedCell()) < 0; i++) await p.keyboard.press('Tab')
      assert.equal(await focusedCell(), 7)
      await p.keyboard.press('ArrowDown')
      assert.equal(await focusedCell(), 8)
      assert.match(await p.locator('[data-test="selected-point"]').innerText(), /400009/)
      // One stop: Tab leaves the grid, Shift+Tab comes back to the same cell.
      await p.keyboard.press('Tab')
      assert.equal(await focusedCell(), -1)
      await p.keyboard.press('Shift+Tab')
      assert.equal(await focusedCell(), 8)
      // The ring is drawn on the focused cell.
      assert.notEqual(await p.evaluate(() => getComputedStyle(document.activeElement).outlineStyle), 'none')
      await p.keyboard.press('Enter')
      await p.locator('[data-test="write-value"]').waitFor()
      await p.keyboard.press('Control+A')
      await p.keyboard.type('4321')
      await p.keyboard.press('Enter')
      await p.locator('[data-test="write-dialog"]').waitFor({ state: 'detached' })
      assert.deepEqual(await readHolding(state.port, 3, 8, 1), [4321])
      assert.equal(await focusedCell(), 8)
    },
  },
  {
    name: 'modbus: the CSV export starts with the byte order mark and the fixed header',
    async run(env) {
      const p = await page(env)
      await p.click('[data-tab="frames"]')
      const path = join(state.dir, 'frames.csv')
      await p.click('[data-test="frame-export"]')
      await answerPath(p, path)
      await p.locator('[data-test="toast"]', { hasText: /^Exported \d+ frames ✓$/ }).waitFor()
      const csv = readFileSync(path, 'utf8')
      assert.ok(csv.startsWith('\uFEFF#,Time,Device,Direction,TransactionId,UnitId,FunctionCode,FunctionName,Exception,Decoded,Summary,Hex\n'), csv.slice(0, 120))
      assert.match(csv, /"Tx:1 U:1 FC:3 Read Holding Registers · Addr=0 Qty=10"/)
      assert.ok(csv.endsWith('\n'))
    },
  },
  {
    name: 'modbus: a save into a missing folder fails, and the next save proposes the folder that worked',
    async run(env) {
      const p = await page(env)
      const prompt = p.locator('[data-test="path-prompt"]')
      await p.click('[data-test="save-project"]')
      // The export before wrote into this run's folder.
      assert.equal(dirname(await prompt.inputValue()), state.dir)
      await answerPath(p, join(state.dir, 'missing', 'project.json'))
      await p.locator('[data-test="toast"]', { hasText: /No such file or directory/ }).waitFor()
      await p.click('[data-test="save-project"]')
      assert.equal(dirname(await prompt.inputValue()), state.dir)
      await prompt.press('Escape')
      await prompt.waitFor({ state: 'detached' })
    },
  },
  {
    name: 'modbus: save and reopen the combined project file',
    async run(env) {
      const p = await page(env)
      const path = join(state.dir, 'project.json')
      await p.click('[data-test="save-project"]')
      await answerPath(p, path)
      await p.locator('[data-test="toast"]', { hasText: 'Project saved ✓' }).waitFor()
      const text = readFileSync(path, 'utf8')
      assert.ok(text.endsWith('}\n') && !text.endsWith('\n\n'), 'one final line feed')
      assert.equal(text.split('\n')[1], '  "format_version": 2,')
      const file = JSON.parse(text)
      assert.equal(text, JSON.stringify(file, null, 2) + '\n')
      assert.deepEqual(Object.keys(file).slice(0, 4), ['format_version', 'name', 'tick_interval_ms', 'devices'])
      const device = file.devices.find((d) => d.connection.port === state.port)
      assert.deepEqual(Object.keys(device.windows[0]), ['id', 'area', 'unit_id', 'address', 'quantity', 'name', 'format', 'notes', 'show_notes'])
      assert.equal(device.simulations[0].sim.kind, 'ramp')

      await p.click('[data-test="open-project"]')
      await answerPath(p, path)
      await p.locator('[data-test="toast"]', { hasText: 'Project loaded ✓' }).waitFor()
      const stored = JSON.parse(await p.evaluate(() => localStorage.getItem('brask-one-project-cache')))
      assert.deepEqual(stored.devices.map((d) => d.name), file.devices.map((d) => d.name))
      await card(p).waitFor()
      assert.deepEqual(p.errors, [])
    },
  },
  {
    name: 'modbus: a simulation added to a device holding a thousand is stored whole, its non-ASCII name kept',
    async run(env) {
      if (env.mock) return
      const p = await page(env)
      const call = async (command, args = {}) => {
        const r = await fetch(`${env.base}/ipc/${command}`, { method: 'POST', headers: { Authorization: `Bearer ${env.token}` }, body: JSON.stringify(args) })
        const text = await r.text()
        assert.equal(r.status, 200, `${command}: ${text}`)
        return JSON.parse(text)
      }
      const project = JSON.parse(await call('get_project'))
      const device = project.devices.find((d) => d.connection.port === state.port)
      // The ramp at the first register stays; the second is left for the dialog. The project sent
      // back is far larger than a small command's body, and its name is not ASCII.
      const sine = (address) => ({ area: 'holding_registers', address, format: 'float', sim: { kind: 'sine', period_ms: 4000, amplitude: 10, offset: address } })
      device.simulations = [device.simulations[0], ...Array.from({ length: 998 }, (_, i) => sine(i + 2))]
      device.name = `${state.name} 网关`
      await call('set_project', { json: JSON.stringify(project) })
      // The page puts its cached project back into the core at start-up: it is to take the core's.
      await p.evaluate(() => localStorage.removeItem('brask-one-project-cache'))
      await p.reload()
      await card(p).click()
      await p.click('[data-tab="data"]')
      await p.locator('[data-test="data-cell"]').nth(1).click()
      await p.click('[data-test="sim-open"]')
      await p.selectOption('[data-test="sim-kind"]', 'sine')
      await p.click('[data-test="sim-save"]')
      await p.locator('[data-test="sim-dialog"]').waitFor({ state: 'detached' })
      await p.locator('[data-test="data-cell"]').nth(1).getByText('Sim').waitFor()
      const stored = JSON.parse(await call('get_project')).devices.find((d) => d.connection.port === state.port)
      assert.equal(stored.name, device.name)
      assert.equal(stored.simulations.length, 1000)
      assert.deepEqual(stored.simulations.slice(-1).map((s) => [s.address, s.sim.kind]), [[1, 'sine']])
      assert.deepEqual(p.errors, [])
    },
  },
  {
    name: 'diagnostics: the health chip opens the dialog, whose tabs keep their place; its export asks for the path over it',
    async run(env) {
      const p = await page(env)
      await p.click('[data-test="health-chip"]')
      await p.locator('[data-test="diag-dialog"]').waitFor()
      await p.waitForFunction(() => document.querySelector('[data-test="diag-refresh"]')?.getAttribute('aria-disabled') === null)
      await p.locator('[data-test="diag-dialog"]', { hasText: /\d+m\d{2}s|\d+h\d{2}m/ }).waitFor()
      await p.waitForTimeout(400) // let the dialog's fade-in finish before the picture
      await p.screenshot({ path: join(env.artifacts, 'diagnostics-dialog.png') })
      // The tabs keep their place whichever tab is shown, the blackbox's few records included.
      const tabs = p.locator('[data-test="diag-dialog"] [role="tab"]')
      const tops = []
      for (const i of [0, 2, 1]) {
        await tabs.nth(i).click()
        await p.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'))
        tops.push(await tabs.nth(i).evaluate((el) => Math.round(el.getBoundingClientRect().top)))
      }
      assert.equal(new Set(tops).size, 1, `the tabs at ${tops}`)
      // The export's path prompt is drawn over the dialog that asked for it, titled by what it saves:
      // its field is what a click on it reaches. Escape closes the prompt alone.
      await p.click('[data-test="diag-export"]')
      const prompt = p.locator('[data-test="path-prompt"]')
      await prompt.waitFor()
      await p.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'))
      assert.ok(await prompt.evaluate((el) => {
        const r = el.getBoundingClientRect()
        return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === el
      }), 'the path prompt is hidden under the diagnostics dialog')
      assert.equal(await p.locator('[role="dialog"]', { has: prompt }).getAttribute('aria-label'), 'Export report')
      await p.keyboard.press('Escape')
      await prompt.waitFor({ state: 'detached' })
      assert.ok(await p.locator('[data-test="diag-dialog"]').isVisible())
      await p.waitForFunction(() => document.querySelector('[data-test="diag-export"]')?.getAttribute('aria-disabled') === null)
      // The focus is back on the button that asked, inside the dialog, not on the page's body.
      assert.equal(await p.evaluate(() => document.activeElement?.getAttribute('data-test')), 'diag-export')
      // Escape closes it: a click on its close button after that races the fade-out.
      await p.keyboard.press('Escape')
      await p.locator('[data-test="diag-dialog"]').waitFor({ state: 'hidden' })
      if (!env.mock) {
        const r = await fetch(`${env.base}/ipc/stop`, { method: 'POST', headers: { Authorization: `Bearer ${env.token}` }, body: '{}' })
        assert.equal(r.status, 200)
      }
      await state.page.close()
      rmSync(state.dir, { recursive: true, force: true })
    },
  },
]
