// The IEC 104 workspace against the real core, once per language: a station created through the
// dialog, a point added, the station started, a master on a raw socket interrogating it, the
// traffic view with the ASDU detail, and a value set in the data view arriving at the master.
import assert from 'node:assert/strict'
import { connect } from 'node:net'
import { join } from 'node:path'
import { freePort } from './net.mjs'

/** A master station on one socket: acknowledges every I frame, keeps every ASDU it got. */
function master(port) {
  return new Promise((resolve, reject) => {
    const socket = connect(port, '127.0.0.1')
    const asdus = []
    let buf = Buffer.alloc(0)
    let nr = 0
    socket.on('error', reject)
    socket.on('data', (d) => {
      buf = Buffer.concat([buf, d])
      while (buf.length >= 2 && buf.length >= 2 + buf[1]) {
        const apdu = buf.subarray(0, 2 + buf[1])
        buf = buf.subarray(2 + buf[1])
        if ((apdu[2] & 1) === 0) {
          nr = (((apdu[3] << 7) | (apdu[2] >> 1)) + 1) & 0x7fff
          const a = apdu.subarray(6)
          asdus.push({ ti: a[0], cot: a[2] & 0x3f, ioa: a[6] | (a[7] << 8) | (a[8] << 16), element: a[9] })
          socket.write(Buffer.from([0x68, 4, 1, 0, (nr << 1) & 0xff, nr >> 7]))
        }
      }
    })
    socket.on('connect', () => {
      socket.write(Buffer.from([0x68, 4, 0x07, 0, 0, 0])) // STARTDT act
      socket.write(Buffer.from([0x68, 14, 0, 0, 0, 0, 100, 1, 6, 0, 1, 0, 0, 0, 0, 20])) // GI, CA 1
      resolve({
        asdus,
        async waitFor(match, what) {
          const end = Date.now() + 10_000
          while (Date.now() < end) {
            if (asdus.some(match)) return
            await new Promise((r) => setTimeout(r, 50))
          }
          throw new Error(`the master got no ${what}: ${JSON.stringify(asdus.slice(-5))}`)
        },
        close: () => socket.destroy(),
      })
    })
  })
}

const TEXT = {
  en: { running: 'Running', stop: 'Stop', asdu: 'ASDU' },
  zh: { running: '运行中', stop: '停止', asdu: 'ASDU' },
}

function localeTest(locale) {
  return {
    name: `iec104 (${locale}): create a station, interrogate it, see the traffic and set a value at the master`,
    async run(env) {
      const p = await env.context.newPage()
      const errors = []
      p.on('pageerror', (e) => errors.push(String(e)))
      await p.goto(env.url)
      await p.evaluate((l) => localStorage.setItem('brask-one-locale', l), locale)
      await p.reload()
      const port = await freePort()
      const name = `E2E 104 ${locale}`
      await p.locator('[data-device="iec-1"]').waitFor({ timeout: 15_000 })

      await p.click('[data-test="new-device"]')
      await p.click('[data-protocol="iec104"]')
      await p.fill('[data-test="iec-name"]', name)
      await p.fill('[data-test="iec-port"]', String(port))
      await p.click('[data-test="iec-submit"]')
      const card = p.locator('[data-kind="iec"]', { hasText: `:${port} ·` })
      await card.waitFor()
      await card.click()
      await p.click('[data-tab="data"]')
      const view = p.locator('[data-view="iec-data"]')
      await view.locator('[data-test="iec-points"] tbody tr').nth(2).waitFor()

      // One more point, stored with the station.
      await view.locator('[data-test="iec-add-toggle"]').click()
      await view.locator('[data-test="iec-add-ioa"]').fill('100')
      await view.locator('[data-test="iec-add"]').click()
      await view.locator('[data-test="iec-unsaved"]').waitFor()
      await view.locator('[data-test="iec-save"]').click()
      await view.locator('[data-test="iec-unsaved"]').waitFor({ state: 'detached' })
      assert.equal(await view.locator('[data-test="iec-points"] tbody tr').count(), 4)

      await view.locator('[data-test="iec-run"]').click()
      await card.filter({ hasText: TEXT[locale].running }).waitFor()
      await view.locator('[data-test="iec-run"]', { hasText: TEXT[locale].stop }).waitFor()

      const m = await master(port)
      try {
        await m.waitFor((a) => a.ti === 100 && a.cot === 10, 'end of the interrogation')
        assert.ok(m.asdus.some((a) => a.ti === 3 && a.cot === 20 && a.ioa === 1), 'the double point in the interrogation')
        await view.locator('[data-test="iec-head"]', { hasText: /1 (master|个主控站)/ }).waitFor()

        // The traffic view: the interrogation with its decoded ASDU.
        await p.click('[data-tab="frames"]')
        const frames = p.locator('[data-view="iec-frames"]')
        await frames.locator('[data-test="iec-dir-rx"]').click()
        const gi = frames.locator('[data-test="iec-frame-summary"]', { hasText: 'TI100 C_IC_NA_1 COT6' })
        await frames.locator('button', { hasText: locale === 'en' ? 'Summary' : '摘要' }).click()
        await gi.first().waitFor()
        await gi.first().click()
        await frames.locator('[data-test="iec-asdu"]', { hasText: '100 C_IC_NA_1' }).waitFor()
        // What it carried, read from its octets: the qualifier of a station interrogation.
        assert.deepEqual(await frames.locator('[data-test="iec-objects"] dt, [data-test="iec-objects"] dd').allInnerTexts(), ['IOA 0', '20'])
        await frames.locator('[data-test="iec-dir-all"]').click()
        await p.screenshot({ path: join(env.artifacts, `iec104-traffic-view-${locale}.png`) })

        // A value set in the data view reaches the master as a spontaneous double point, state off.
        await p.click('[data-tab="data"]')
        await view.locator('[data-test="iec-points"] tbody tr').first().click()
        await view.locator('[data-test="iec-live-value"]').fill('1')
        await view.locator('[data-test="iec-live-set"]').click()
        await m.waitFor((a) => a.ti === 3 && a.cot === 3 && a.ioa === 1 && (a.element & 3) === 1, 'spontaneous double point off')
        // The value column (after the edge and IOA, kind and TI columns) shows the live value.
        await p.waitForFunction(() => document.querySelector('[data-view="iec-data"] [data-test="iec-points"] tbody tr td:nth-child(5)')?.textContent === '1')
        await p.screenshot({ path: join(env.artifacts, `iec104-data-view-${locale}.png`) })
      } finally {
        m.close()
      }
      await view.locator('[data-test="iec-run"]').click()
      await card.filter({ hasNotText: TEXT[locale].running }).waitFor()
      await card.hover()
      await card.locator('[data-test="card-delete"]').click()
      await card.waitFor({ state: 'detached' })
      assert.deepEqual(errors, [])
      await p.close()
    },
  }
}

export const iec104Tests = [localeTest('en'), localeTest('zh')]
