// Debian's Chromium as every browser test starts it (never a downloaded browser).
export const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium'
export const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync']

/**
 * Runs in the page before its scripts (addInitScript): every command the page sends is noted in
 * `window.__calls` with when it was sent and when its answer's headers came, except those named
 * in `skipped` (a view's own periodic reads).
 */
export function noteCommands(skipped = []) {
  const fetchAs = window.fetch
  window.__calls = []
  window.fetch = async (...args) => {
    const command = decodeURIComponent(String(args[0]).split('/ipc/')[1] ?? '')
    if (!command || skipped.includes(command)) return fetchAs(...args)
    const call = { command, sent: performance.now(), answered: null }
    window.__calls.push(call)
    try { return await fetchAs(...args) } finally { call.answered = performance.now() }
  }
}

/** Measures each program in turn, `rounds` times over, in one Chromium: `once(browser, app)` per program and round. */
export async function alternated(apps, rounds, once) {
  const { chromium } = await import('playwright-core')
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS })
  try {
    for (let round = 1; round <= rounds; round++) for (const app of apps) await once(browser, app, round)
  } finally {
    await browser.close()
  }
}
