// A real page on a running program for as long as FILE exists: headless Chromium shows every
// device in turn and each of its views for a few seconds, as someone walking the interface would.
//   node scripts/soak/page_walk.mjs <http port> <token> <FILE> [seconds per view]
// Needs ui/node_modules (playwright-core) and Debian's Chromium.
import { existsSync } from 'node:fs'
import { createRequire } from 'node:module'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

const ui = join(dirname(fileURLToPath(import.meta.url)), '../../ui')
const { chromium } = createRequire(join(ui, 'package.json'))('playwright-core')
const { CHROMIUM, CHROMIUM_ARGS } = await import(join(ui, 'tests/e2e/browser.mjs'))
const [port, token, file, perView = '4'] = process.argv.slice(2)

const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS })
const page = await browser.newPage()
await page.setViewportSize({ width: 1440, height: 900 })
await page.addInitScript(() => localStorage.setItem('brask-one-locale', 'en'))
await page.goto(`http://127.0.0.1:${port}/?token=${token}`)
let views = 0
try {
  while (existsSync(file)) {
    const devices = await page.locator('[data-device]').evaluateAll((els) => els.map((e) => e.dataset.device))
    if (devices.length === 0) await page.waitForTimeout(1000)
    for (const id of devices) {
      if (!existsSync(file)) break
      const card = page.locator(`[data-device="${id}"]`)
      if ((await card.count()) === 0) continue
      await card.first().click({ timeout: 10_000 }).catch(() => {})
      await page.waitForTimeout(500)
      const tabs = await page.locator('[data-tab]').evaluateAll((els) => els.map((e) => e.dataset.tab))
      for (const tab of tabs) {
        if (!existsSync(file)) break
        await page.locator(`[data-tab="${tab}"]`).first().click({ timeout: 10_000 }).catch(() => {})
        await page.waitForTimeout(Number(perView) * 1000)
        views++
      }
    }
  }
} finally {
  console.log(`PAGE-WALK views=${views}`)
  await browser.close()
}
