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

/** Runs in the page before its scripts (addInitScript): every task of 50 ms or more, with when it began, in `window.__long`. */
export function noteLongTasks() {
  window.__long = []
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__long.push([e.startTime, e.duration])
  }).observe({ type: 'longtask', buffered: true })
}

/**
 * Starts the page's CPU profile (DevTools protocol, 0.5 ms samples) when `dir` is given; the answer
 * stops it and writes it there as `name` (for DevTools or a script). Without `dir`, nothing.
 */
export async function profiling(page, dir) {
  if (!dir) return async () => {}
  const { mkdirSync, writeFileSync } = await import('node:fs')
  const { join } = await import('node:path')
  const cdp = await page.context().newCDPSession(page)
  await cdp.send('Profiler.enable')
  await cdp.send('Profiler.setSamplingInterval', { interval: 500 })
  await cdp.send('Profiler.start')
  return async (name) => {
    const { profile } = await cdp.send('Profiler.stop')
    mkdirSync(dir, { recursive: true })
    writeFileSync(join(dir, name), JSON.stringify(profile))
  }
}

/**
 * Clicks `click` in the page (prepared with `noteCommands` and `noteLongTasks`) and waits until the
 * save is over: the message `toast` shown, or the command `answered` answered and `gone` no longer
 * on the page. Answers, in ms: "saved", the click to then; "sent", the click to the store command
 * `store` sent; "read" and "store", the round trips of `read` and `store` up to their answers'
 * headers; "after", the store's answer's headers to the end; "longest", the page's longest task.
 * With `profile` (a directory and a file name) the page's CPU profile of the save is written there.
 */
export async function timeSave(page, { click, read, store, toast = null, answered = null, gone = null, profile = [] }) {
  const profiled = await profiling(page, profile[0])
  const figures = await page.evaluate(async ({ click, read, store, toast, answered, gone }) => {
    window.__calls = []
    const start = performance.now()
    document.querySelector(click).click()
    const call = (command) => window.__calls.find((x) => x.command === command && x.answered !== null)
    const over = () => toast !== null
      ? (document.querySelector('[data-test="toast"]')?.textContent ?? '').includes(toast)
      : call(answered) && !document.querySelector(gone)
    while (!over()) {
      if (performance.now() - start > 600_000) throw new Error('not saved within 10 min')
      await new Promise((r) => setTimeout(r, 5))
    }
    const end = performance.now()
    const span = (command) => {
      const c = call(command)
      return c ? c.answered - c.sent : 0
    }
    const longest = Math.max(0, ...window.__long.filter(([at]) => at >= start).map(([, d]) => d))
    return { saved: end - start, sent: call(store).sent - start, read: span(read), store: span(store), after: end - call(store).answered, longest }
  }, { click, read, store, toast, answered, gone })
  await profiled(profile[1])
  return figures
}

/**
 * Measures a save of each program in turn (`alternated`) and prints its figures: `once(browser, app,
 * round)` answers `timeSave`'s with "opened" and "bytes", the project's length; `what` names the project.
 */
export function alternatedSaves(apps, rounds, what, once) {
  const ms = (n) => `${n.toFixed(0)} ms`
  return alternated(apps, rounds, async (browser, app, round) => {
    const f = await once(browser, app, round)
    console.log(`round ${round} ${app}: ${what} (${(f.bytes / 1048576).toFixed(1)} MiB): opened ${ms(f.opened)}; saved ${ms(f.saved)}: ` +
      `sent ${ms(f.sent)}, read ${ms(f.read)}, store ${ms(f.store)}, after ${ms(f.after)}; longest task ${ms(f.longest)}`)
  })
}
