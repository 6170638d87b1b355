// The OPC UA workspace against the real core: a server created through the dialog with one more
// point, started from its card; node-opcua's client (the test peers' copy) reads, subscribes to a
// value and to the Server object's events; the page writes and pins values, raises an event, lists
// the session, shows the calls and a chunk's detail; the pairing material is generated and the
// exported client certificate and key let the client in through a secured channel; the combined
// project file keeps the server; screenshots in both languages and both themes.
import assert from 'node:assert/strict'
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { createRequire } from 'node:module'
import { tmpdir } from 'node:os'
import { basename, dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { freePort } from './net.mjs'
import { call, until } from './shell.mjs'

const PEERS = resolve(dirname(fileURLToPath(import.meta.url)), '../../../protocols/opcua-v2/peers')

/** node-opcua from the OPC UA test peers (scripts/bootstrap installs it): missing is a failure. */
function peers() {
  const require = createRequire(join(PEERS, 'package.json'))
  try {
    const { clientOptions, pem } = require('./client_options.js')
    return { ua: require('node-opcua-client'), clientOptions, pem }
  } catch (e) {
    throw new Error(`node-opcua is not installed in ${PEERS}: run scripts/bootstrap (${e.message})`)
  }
}

/**
 * One client session on the server: reads, a data subscription on the given nodes and an event
 * subscription on the Server object. `secure` {certificate, key} (exported DER files) opens a
 * SignAndEncrypt channel and logs in with that certificate.
 */
async function uaClient(port, nodes, pki, secure = null) {
  const { ua, clientOptions, pem } = peers()
  const job = secure
    ? { policy: 'Basic256Sha256', mode: 'SignAndEncrypt', pki, certificate: secure.certificate, key: secure.key }
    : { policy: 'None', mode: 'None', pki }
  const client = ua.OPCUAClient.create(await clientOptions(job, { applicationName: 'BraskE2E', requestedSessionTimeout: 60_000 }))
  await client.connect(`opc.tcp://127.0.0.1:${port}`)
  const identity = secure
    ? { type: ua.UserTokenType.Certificate, certificateData: readFileSync(secure.certificate), privateKey: pem(secure.key, 'PRIVATE KEY') }
    : { type: ua.UserTokenType.Anonymous }
  const session = await client.createSession(identity)
  const values = Object.fromEntries(nodes.map((n) => [n, []]))
  const events = []
  const sub = ua.ClientSubscription.create(session, {
    requestedPublishingInterval: 100, requestedLifetimeCount: 600, requestedMaxKeepAliveCount: 20,
    maxNotificationsPerPublish: 100, publishingEnabled: true, priority: 1,
  })
  for (const nodeId of nodes) {
    const item = ua.ClientMonitoredItem.create(sub, { nodeId, attributeId: ua.AttributeIds.Value },
      { samplingInterval: 100, queueSize: 20, discardOldest: true }, ua.TimestampsToReturn.Both)
    item.on('changed', (dv) => values[nodeId].push(dv.value.value))
  }
  const ev = ua.ClientMonitoredItem.create(sub, { nodeId: 'ns=0;i=2253', attributeId: ua.AttributeIds.EventNotifier },
    { samplingInterval: 0, queueSize: 100, discardOldest: true, filter: ua.constructEventFilter(['Message', 'Severity', 'SourceName']) },
    ua.TimestampsToReturn.Neither)
  ev.on('changed', (fields) => events.push({ message: fields[0].value?.text, severity: fields[1].value, source: fields[2].value }))
  return {
    values,
    events,
    read: async (nodeId) => (await session.read({ nodeId, attributeId: ua.AttributeIds.Value })).value.value,
    /** Writes a double; answers the status's name. */
    write: async (nodeId, value) =>
      (await session.write({ nodeId, attributeId: ua.AttributeIds.Value, value: { value: { dataType: ua.DataType.Double, value } } })).name,
    close: async () => {
      await sub.terminate().catch(() => {})
      await session.close().catch(() => {})
      await client.disconnect()
    },
  }
}

const TEXT = {
  en: { running: 'Running', eventRaised: 'Event raised', advanced: 'Advanced' },
  zh: { running: '运行中', eventRaised: '事件已触发', advanced: '高级' },
}

async function shoot(p, env, name) {
  await p.screenshot({ path: join(env.artifacts, `opcua-real-${name}.png`) })
}

/** The program answers no OPC UA commands yet: nothing of this test can run. */
async function uaMissing(env) {
  try {
    await call(env, 'opcua_snapshot')
    return false
  } catch (e) {
    if (/not found/.test(String(e.message))) return true
    throw e
  }
}

export const opcuaRealTests = [
  {
    name: 'OPC UA against the real core: a client reads, the page writes, pins, raises an event, sees the session, the calls and a chunk, and exports the pairing',
    async run(env) {
      peers()
      if (await uaMissing(env)) {
        console.log('       skipped: the program answers no OPC UA commands yet ("opcua_snapshot" not found)')
        return
      }
      const locale = 'en'
      const p = await env.context.newPage()
      const errors = []
      p.on('pageerror', (e) => errors.push(String(e)))
      await p.goto(env.url)
      await p.evaluate(() => {
        localStorage.setItem('brask-one-locale', 'en')
        localStorage.setItem('brask-one-theme', 'dark')
      })
      await p.reload()
      await p.locator('[data-device="dev-1"]').waitFor({ timeout: 15_000 })
      const port = await freePort()
      const pki = mkdtempSync(join(tmpdir(), 'brask-ua-e2e-'))
      let client = null
      try {
        // A server through the dialog, bound to loopback on a free port.
        await p.click('[data-test="new-device"]')
        await p.click('[data-protocol="opcua"]')
        const form = p.locator('[data-test="opcua-device-form"]')
        await form.locator('[data-test="ua-name"]').fill('E2E UA')
        await form.locator('[data-test="ua-bind"]').fill('127.0.0.1')
        await form.locator('[data-test="ua-port"]').fill(String(port))
        await p.click('[data-test="ua-submit"]')
        await form.waitFor({ state: 'detached' })
        const card = p.locator('[data-kind="opcua"]', { hasText: `:${port} ·` })
        await card.waitFor()
        const id = await card.getAttribute('data-device')
        await card.click()
        await p.click('[data-tab="data"]')
        const view = p.locator('[data-view="opcua-data"]')
        const rows = view.locator('[data-test="ua-row"]')
        await rows.nth(2).waitFor()
        assert.equal(await rows.count(), 3)

        // One more point: a writable sine, stored with the server (ns=1;i=2004).
        await view.locator('[data-test="ua-add"]').click()
        const editor = view.locator('[data-test="ua-editor"]')
        assert.equal(await editor.locator('[data-test="ua-point-name"]').inputValue(), 'Pressure')
        await editor.locator('[data-test="ua-point-writable"]').check()
        await editor.locator('[data-test="ua-point-save"]').click()
        await editor.waitFor({ state: 'detached' })
        await rows.nth(3).waitFor()

        await card.hover()
        await card.locator('[data-test="card-toggle"]').click()
        await card.filter({ hasText: TEXT[locale].running }).waitFor()
        await view.locator('[data-test="ua-value-input"]').first().waitFor()
        assert.deepEqual((await view.locator('[data-test="ua-row"] td:nth-child(2)').allInnerTexts()).map((t) => t.trim()),
          ['ns=1;i=2001', 'ns=1;i=2002', 'ns=1;i=2003', 'ns=1;i=2004'])

        client = await uaClient(port, ['ns=1;i=2002', 'ns=1;i=2004'], join(pki, 'plain'))
        assert.equal(await client.read('ns=1;i=2002'), 50)
        const t = await client.read('ns=1;i=2001')
        assert.ok(t >= 20 && t <= 30, `temperature ${t}`)

        // The temperature follows the ticks in the page without a reload.
        const temp = rows.first().locator('[data-test="ua-value"]')
        const before = await temp.innerText()
        await p.waitForFunction((b) => document.querySelector('[data-view="opcua-data"] [data-test="ua-row"] [data-test="ua-value"]')?.textContent !== b, before)

        // A typed write reaches the client's subscription.
        const setpoint = rows.nth(1).locator('[data-test="ua-value-input"]')
        await setpoint.fill('77')
        await setpoint.press('Enter')
        await until('77 at the client', () => client.values['ns=1;i=2002'].includes(77))
        await rows.nth(1).locator('[data-test="ua-resume"]').waitFor()

        // A pinned sine holds while the ticks go on, and moves again once resumed.
        const pressure = rows.nth(3).locator('[data-test="ua-value-input"]')
        await pressure.fill('42.5')
        await pressure.press('Enter')
        await until('42.5 at the client', () => client.values['ns=1;i=2004'].includes(42.5))
        await new Promise((r) => setTimeout(r, 1500))
        assert.equal(await client.read('ns=1;i=2004'), 42.5)
        assert.equal(await pressure.getAttribute('placeholder'), '42.5')
        await rows.nth(3).locator('[data-test="ua-resume"]').click()
        await rows.nth(3).locator('[data-test="ua-resume"]').waitFor({ state: 'detached' })
        await until('the sine again at the client', async () => (await client.read('ns=1;i=2004')) !== 42.5)

        // A client's own write shows in the page, pinned, though the program sends no value for it.
        assert.equal(await client.write('ns=1;i=2004', 12.5), 'Good')
        await until('12.5 in the page', async () => (await pressure.getAttribute('placeholder')) === '12.5')
        await rows.nth(3).locator('[data-test="ua-resume"]').click()
        await rows.nth(3).locator('[data-test="ua-resume"]').waitFor({ state: 'detached' })

        // An event raised in the page reaches the client's event subscription.
        await view.locator('[data-test="ua-event-text"]').fill('Overheat')
        await view.locator('[data-test="ua-event-text"]').press('Enter')
        await p.locator('[data-test="toast"]', { hasText: TEXT[locale].eventRaised }).waitFor()
        const event = await until('the event at the client', () => client.events.find((e) => e.message === 'Overheat'))
        assert.equal(event.severity, 5)
        assert.equal(event.source, id)

        // The session in the popover, as the clients event brought it.
        await view.locator('[data-test="ua-sessions"]', { hasText: '1' }).waitFor()
        await view.locator('[data-test="ua-sessions"]').click()
        const list = view.locator('[data-test="ua-session-list"]')
        await list.waitFor()
        assert.match(await list.innerText(), /None[\s\S]*anonymous/)
        assert.match(await list.innerHTML(), /BraskE2E/)
        await shoot(p, env, 'data-en-dark')
        await view.locator('[data-test="ua-sessions"]').click()

        // The traffic: the client's calls, and the Hello chunk with its negotiation.
        await p.click('[data-tab="frames"]')
        const frames = p.locator('[data-view="opcua-frames"]')
        await frames.locator('[data-test="ua-tab-calls"]').click()
        await frames.locator('.search input').fill(id)
        await frames.locator('[data-test="ua-call-row"]').first().waitFor()
        assert.match((await frames.locator('[data-test="ua-call-row"]').allInnerTexts()).join('\n'), /\bRead\b/)
        await frames.locator('.search input').fill('')
        await frames.locator('[data-test="ua-tab-wire"]').click()
        await frames.locator('.search input').fill(`${id} hel`)
        await frames.locator('[data-test="ua-chunk-row"]').first().click()
        const detail = frames.locator('[data-test="ua-frame-detail"]')
        await detail.locator('[data-test="ua-detail-nego"]').waitFor()
        assert.match(await detail.locator('[data-test="ua-detail-nego"]').innerText(), new RegExp(`opc\\.tcp://127\\.0\\.0\\.1:${port}`))
        await shoot(p, env, 'frames-en-dark')
        await frames.locator('.search input').fill('')
        await client.close()
        client = null

        // Pairing: generated in the dialog, the client certificate and key exported through the
        // page's path prompt, the server stored with certificate logins and restarted.
        await card.hover()
        await card.locator(`button[title="Edit"]`).click()
        await form.waitFor()
        await form.locator('button', { hasText: TEXT[locale].advanced }).click()
        await form.locator('button', { hasText: /③/ }).click()
        await form.locator('[data-test="ua-pki-generate"]').click()
        await form.locator('[data-test="ua-fingerprints"]').waitFor({ timeout: 20_000 })
        const info = await call(env, 'opcua_pki_info', { deviceId: id })
        assert.equal(await form.locator('[data-test="ua-fingerprints"]').innerText(),
          `S:${info.serverSha1.slice(0, 8)} · C:${info.clientSha1.slice(0, 8)}`)
        const exported = {}
        for (const which of ['serverCert', 'clientCert', 'clientKey']) {
          await form.locator(`[data-test="ua-export-${which}"]`).click()
          const prompt = p.locator('input[data-test="path-prompt"]')
          await prompt.waitFor()
          // The prompt proposes the name in a folder: the file goes into this test's own.
          const file = join(pki, basename(await prompt.inputValue()))
          await prompt.fill(file)
          await prompt.press('Enter')
          await p.locator('[data-test="toast"]', { hasText: file }).first().waitFor()
          assert.deepEqual([...readFileSync(file)], await call(env, 'opcua_pki_read', { deviceId: id, which }))
          exported[which] = file
        }
        assert.ok(existsSync(join(pki, `${id}_client_key.der`)))
        await shoot(p, env, 'dialog-pairing-en-dark')
        await p.click('[data-test="ua-submit"]')
        await form.waitFor({ state: 'detached' })
        await card.filter({ hasText: TEXT[locale].running }).waitFor()
        await until('the secured server back', async () => (await call(env, 'opcua_snapshot')).devices.some((d) => d.deviceId === id && d.running))
        client = await uaClient(port, ['ns=1;i=2002'], join(pki, 'secure'), { certificate: exported.clientCert, key: exported.clientKey })
        assert.equal(await client.read('ns=1;i=2002'), 50)
        await p.click('[data-tab="data"]')
        await view.locator('[data-test="ua-security"]', { hasText: 'basic256Sha256 · signEncrypt' }).waitFor()
        await client.close()
        client = null

        // Both languages and both themes. A reload leaves the server running (the core holds the
        // cached project already); each round starts it if it is not, and a client talks to it.
        for (const [l, theme] of [['zh', 'light'], ['zh', 'dark'], ['en', 'light']]) {
          await p.evaluate(([lc, th]) => {
            localStorage.setItem('brask-one-locale', lc)
            localStorage.setItem('brask-one-theme', th)
          }, [l, theme])
          await p.reload()
          const c = p.locator(`[data-device="${id}"]`)
          await c.click()
          await p.click('[data-tab="data"]')
          await rows.nth(3).waitFor()
          if (!(await call(env, 'opcua_snapshot')).devices.some((d) => d.deviceId === id && d.running)) {
            await c.hover()
            await c.locator('[data-test="card-toggle"]').click()
          }
          await view.locator('[data-test="ua-value-input"]').first().waitFor()
          client = await uaClient(port, ['ns=1;i=2002'], join(pki, 'secure'), { certificate: exported.clientCert, key: exported.clientKey })
          await view.locator('[data-test="ua-sessions"]', { hasText: '1' }).waitFor()
          await view.locator('[data-test="ua-sessions"]').click()
          await shoot(p, env, `data-${l}-${theme}`)
          await p.click('[data-tab="frames"]')
          await frames.locator('.search input').fill(`${id} opn`)
          await frames.locator('[data-test="ua-chunk-row"]').first().click()
          await detail.locator('[data-test="ua-detail-service"]').waitFor()
          await shoot(p, env, `frames-${l}-${theme}`)
          await frames.locator('.search input').fill('')
          await client.close()
          client = null
          await p.click('[data-tab="data"]')
        }
        await p.evaluate(() => localStorage.setItem('brask-one-locale', 'en'))
        await p.reload()

        // The combined project file carries the server, its users inside its security, and
        // brings it back when opened.
        const file = join(pki, 'project.json')
        await p.locator(`[data-device="${id}"]`).waitFor()
        await p.locator('[data-kind="modbus"]').first().waitFor()
        await p.click('[data-test="save-project"]')
        await p.locator('[data-test="path-prompt"]').fill(file)
        await p.locator('[data-test="path-prompt"]').press('Enter')
        await p.locator('[data-test="toast"]', { hasText: 'Project saved' }).waitFor()
        const saved = JSON.parse(readFileSync(file, 'utf8')).opcua.devices.find((d) => d.id === id)
        assert.deepEqual([saved.port, saved.security], [port, { policy: 'basic256Sha256', mode: 'signEncrypt', identity: 'certificate', users: [] }])
        assert.deepEqual(saved.points.map((pt) => pt.name), ['Temperature', 'Setpoint', 'Running', 'Pressure'])
        await p.click('[data-test="open-project"]')
        await p.locator('[data-test="path-prompt"]').fill(file)
        await p.locator('[data-test="path-prompt"]').press('Enter')
        await p.locator('[data-test="toast"]', { hasText: 'Project loaded' }).waitFor()
        assert.ok(JSON.parse(await call(env, 'get_opcua_project')).devices.some((d) => d.id === id && d.port === port))

        // Removing the running server stops it.
        const again = p.locator(`[data-device="${id}"]`)
        await again.hover()
        await again.locator('[data-test="card-delete"]').click()
        await again.waitFor({ state: 'detached' })
        await until('the server gone', async () => !(await call(env, 'opcua_snapshot')).devices.some((d) => d.deviceId === id))
        assert.deepEqual(errors, [])
      } finally {
        await client?.close().catch(() => {})
        rmSync(pki, { recursive: true, force: true })
        await p.close()
      }
    },
  },
  {
    name: 'OPC UA sessions: a list longer than the window scrolls inside it, its last session reachable',
    async run(env) {
      if (await uaMissing(env)) {
        console.log('       skipped: the program answers no OPC UA commands yet ("opcua_snapshot" not found)')
        return
      }
      const p = await env.context.newPage()
      const errors = []
      p.on('pageerror', (e) => errors.push(String(e)))
      // Sixty clients' sessions, as the program lists them for a busy server.
      const sessions = Array.from({ length: 60 }, (_, i) => ({
        id: String(1000 + i), channelId: i + 1, state: 'Activated', applicationUri: `urn:test:client-${i}`, securityMode: 'None', principal: null,
      }))
      await p.route('**/ipc/opcua_sessions', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify({ sessions, totalCreated: 60 }) }))
      try {
        await call(env, 'opcua_start_device', { deviceId: 'opc-1' })
        await p.goto(env.url)
        const card = p.locator('[data-device="opc-1"][data-kind="opcua"]')
        await card.waitFor({ timeout: 15_000 })
        await card.click()
        await p.locator('[data-tab="data"]').click()
        const view = p.locator('[data-view="opcua-data"]')
        await view.locator('[data-test="ua-sessions"]', { hasText: '60' }).waitFor()
        await view.locator('[data-test="ua-sessions"]').click()
        const list = view.locator('[data-test="ua-session-list"]')
        const box = await list.boundingBox()
        const bar = await p.locator('[data-test="status-bar"]').boundingBox()
        assert.ok(box.y + box.height <= bar.y, `the list ends at ${box.y + box.height} px, under the status bar at ${bar.y} px`)
        const last = list.locator('.session').last()
        await last.scrollIntoViewIfNeeded()
        assert.match(await last.innerText(), /client-59/)
        const seen = await last.boundingBox()
        assert.ok(seen.y >= box.y && seen.y + seen.height <= box.y + box.height + 1, 'the last session scrolled into the list')
        assert.deepEqual(errors, [])
      } finally {
        await call(env, 'opcua_stop_device', { deviceId: 'opc-1' }).catch(() => {})
        await p.close()
      }
    },
  },
]
