// The OPC UA workspace in a browser against the mock core: a server started from its card, live
// values, a pinned write, a raised event, the sessions, the traffic with its chunk detail and the
// pairing export; screenshots in both languages and both themes.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { call, page } from './shell.mjs'

async function shoot(p, env, name) {
  await p.screenshot({ path: join(env.artifacts, `opcua-${name}.png`) })
}

export const opcuaTests = [
  {
    name: 'OPC UA server: live values, pinned write, event, sessions, traffic and chunk detail',
    async run(env) {
      // Earlier tests may have started every protocol.
      await call(env, 'opcua_stop')
      const p = await page(env)
      const card = p.locator('[data-device="opc-1"][data-kind="opcua"]')
      await card.waitFor({ timeout: 15_000 })
      await p.locator('[data-device="opc-1"].stopped').waitFor()
      await card.click()
      await p.locator('[data-tab="data"]').click()
      const view = p.locator('[data-view="opcua-data"]')
      await view.locator('[data-test="ua-row"]').first().waitFor()
      assert.equal(await view.locator('[data-test="ua-row"]').count(), 3)

      await card.hover()
      await card.locator('[data-test="card-toggle"]').click()
      const input = view.locator('[data-test="ua-value-input"]')
      await input.waitFor()
      // The temperature follows the ticks without a reload.
      const temp = view.locator('[data-test="ua-row"]').first().locator('[data-test="ua-value"]')
      const first = await temp.innerText()
      await p.waitForFunction((t) => document.querySelector('[data-view="opcua-data"] [data-test="ua-row"] [data-test="ua-value"]')?.textContent !== t, first)

      await input.fill('77')
      await input.press('Enter')
      await view.locator('[data-test="ua-resume"]').waitFor()
      assert.equal(await input.getAttribute('placeholder'), '77')
      const pinned = (await call(env, 'opcua_points', { deviceId: 'opc-1' })).find((r) => r.name === 'Setpoint')
      assert.deepEqual([pinned.value, pinned.overridden], [{ int32: 77 }, true])

      await view.locator('[data-test="ua-event-text"]').fill('Overheat')
      await view.locator('[data-test="ua-event-text"]').press('Enter')
      await p.locator('[data-test="toast"]', { hasText: /事件已触发|Event raised/ }).waitFor()

      await view.locator('[data-test="ua-sessions"]').click()
      assert.match(await view.locator('[data-test="ua-session-list"]').innerText(), /anonymous/)
      await view.locator('[data-test="ua-sessions"]').click()

      for (const [locale, theme] of [['zh', 'dark'], ['en', 'light']]) {
        await p.evaluate(([l, t]) => {
          localStorage.setItem('brask-one-locale', l)
          localStorage.setItem('brask-one-theme', t)
        }, [locale, theme])
        await p.reload()
        await p.locator('[data-device="opc-1"]').click()
        await p.locator('[data-view="opcua-data"] [data-test="ua-row"]').first().waitFor()
        await shoot(p, env, `data-${locale}-${theme}`)
        await p.locator('[data-tab="frames"]').click()
        const frames = p.locator('[data-view="opcua-frames"]')
        await frames.locator('[data-test="ua-chunk-row"]').first().waitFor()
        await frames.locator('[data-test="ua-chunk-row"]').first().click()
        await frames.locator('[data-test="ua-frame-detail"] [data-test="ua-detail-nego"]').or(frames.locator('[data-test="ua-detail-service"]')).first().waitFor()
        await shoot(p, env, `frames-${locale}-${theme}`)
        await frames.locator('[data-test="ua-tab-calls"]').click()
        await frames.locator('[data-test="ua-call-row"]').first().waitFor()
        assert.match(await frames.locator('[data-test="ua-call-row"]').first().innerText(), /Read/)
        await frames.locator('[data-test="ua-tab-wire"]').click()
        await p.locator('[data-tab="data"]').click()
      }
      await call(env, 'opcua_stop')
      assert.deepEqual(p.errors, [])
    },
  },
  {
    name: 'OPC UA server dialog: secured form, pairing generated and exported',
    async run(env) {
      const p = await page(env)
      const card = p.locator('[data-device="opc-1"][data-kind="opcua"]')
      await card.waitFor({ timeout: 15_000 })
      await card.hover()
      await card.locator('button[title]').nth(1).click()
      const form = p.locator('[data-test="opcua-device-form"]')
      await form.waitFor()
      await form.locator('button', { hasText: /高级|Advanced/ }).click()
      await form.locator('button', { hasText: /③/ }).click()
      await form.locator('[data-test="ua-pki-generate"]').click()
      await form.locator('[data-test="ua-fingerprints"]').waitFor()
      assert.equal(await form.locator('[data-test="ua-fingerprints"]').innerText(), 'S:3F2A9C01 · C:7C1E44B2')
      await shoot(p, env, 'dialog-pairing')
      await form.locator('[data-test="ua-export-clientCert"]').click()
      // Browser mode asks for the path in the page.
      const prompt = p.locator('input[data-test="path-prompt"]')
      await prompt.waitFor()
      assert.match(await prompt.inputValue(), /(^|\/)opc-1_client_cert\.der$/)
      await prompt.fill('/tmp/opc-1_client_cert.der')
      await prompt.press('Enter')
      await p.locator('[data-test="toast"]', { hasText: /opc-1_client_cert\.der/ }).waitFor()
      await p.locator('[data-test="ua-submit"]').click()
      await form.waitFor({ state: 'detached' })
      const stored = JSON.parse(await call(env, 'get_opcua_project'))
      assert.deepEqual(stored.devices[0].security, { policy: 'basic256Sha256', mode: 'signEncrypt', identity: 'certificate', users: [] })
      assert.deepEqual(p.errors, [])
    },
  },
]
