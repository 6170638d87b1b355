import assert from 'node:assert/strict'
import { createHash, randomBytes } from 'node:crypto'
import { existsSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { page } from './shell.mjs'

const PACKAGE = 'brask-one_0.2.0_amd64.deb'

export const updateTests = [
  {
    name: 'update panel: a quiet check finds 0.2.0, the package downloads with a progress bar and is verified',
    async run(env) {
      const server = env.updateServer
      const bytes = randomBytes(1_500_000)
      const digest = createHash('sha256').update(bytes).digest('hex')
      server.put(`pkg/${PACKAGE}`, bytes)
      // Served through the rate-limited path so that the progress can be watched.
      server.put('upgrade/velk-brask-one-stable.json', JSON.stringify({
        version: '0.2.0', pubDate: '2026-12-01', note: 'Faster frame view\nFixes for serial devices',
        files: { linux: { url: `${server.base}/slow/pkg/${PACKAGE}`, sha256: digest, size: bytes.length } },
      }))

      const p = await page(env)
      await p.evaluate(() => localStorage.removeItem('velk-update-velk-brask-one-last-check'))
      await p.click('[data-test="info"]')
      const panel = p.locator('[data-test="update"]')
      await p.waitForFunction(() => document.querySelector('[data-test="update"]')?.getAttribute('data-state') === 'available')
      assert.match(await p.locator('[data-test="upd-status"]').innerText(), /0\.2\.0/)
      assert.equal(await p.locator('[data-test="upd-note"]').innerText(), 'Faster frame view\nFixes for serial devices')
      assert.ok(Number(await p.evaluate(() => localStorage.getItem('velk-update-velk-brask-one-last-check'))) > 0)
      await p.screenshot({ path: join(env.artifacts, 'update-available.png') })

      await p.click('[data-test="upd-download"]')
      const bar = p.locator('[data-test="upd-progress"]')
      await bar.waitFor()
      await p.waitForFunction(() => Number(document.querySelector('[data-test="upd-progress"]')?.getAttribute('aria-valuenow')) > 0)
      await p.screenshot({ path: join(env.artifacts, 'update-downloading.png') })
      await p.waitForFunction(() => document.querySelector('[data-test="update"]')?.getAttribute('data-state') === 'ready', null, { timeout: 20_000 })
      const path = await p.locator('[data-test="upd-path"]').getAttribute('title')
      assert.ok(path.endsWith(`/velk-updates/${PACKAGE}`), path)
      assert.ok(existsSync(path), path)
      assert.equal(createHash('sha256').update(readFileSync(path)).digest('hex'), digest)
      assert.ok(await panel.locator('[data-test="upd-reveal"]').isVisible())
      assert.match(server.accessLog(), new RegExp(`/slow/pkg/${PACKAGE} 206 "bytes=0-"`))
      await p.screenshot({ path: join(env.artifacts, 'update-ready.png') })
      await p.click('[data-test="info"]')
    },
  },
]
