// Browser tests: headless Chromium (Debian's, never a downloaded one) against the program in
// browser mode. Skips, without failing, when the program has not been built.
//   node tests/e2e/run.mjs          the program at ../build/test/app/brask-one-app (or $BRASK_APP)
//   node tests/e2e/run.mjs --mock   the mock core of tests/mock-core.mjs serving dist/
//   node tests/e2e/run.mjs --perf   adds the frame-load test
//   node tests/e2e/run.mjs --grep=modbus   only the tests whose name matches
import { spawn } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'
import { startMockCore } from '../mock-core.mjs'
import { CHROMIUM, CHROMIUM_ARGS } from './browser.mjs'
import { shellTests } from './shell.mjs'
import { perfTests } from './perf.mjs'
import { iec104Tests } from './iec104.mjs'
import { modbusTests } from './modbus.mjs'
import { dltTests } from './dlt.mjs'
import { opcuaTests } from './opcua.mjs'
import { opcuaRealTests } from './opcua-real.mjs'
import { pagesTests } from './pages.mjs'
import { startUpdateServer } from './update-server.mjs'
import { updateTests } from './update.mjs'
import { uxTests } from './ux.mjs'
import { viewsTests } from './views.mjs'

const UI_DIR = resolve(dirname(fileURLToPath(import.meta.url)), '../..')
const APP = process.env.BRASK_APP ?? resolve(UI_DIR, '../build/test/app/brask-one-app')
const TOKEN = 'e2e-token-0123456789'
const ARTIFACTS = join(UI_DIR, 'test-results')
const useMock = process.argv.includes('--mock')
const withPerf = process.argv.includes('--perf') || process.env.BRASK_UI_PERF === '1'
const grep = process.argv.find((a) => a.startsWith('--grep='))?.slice('--grep='.length)

function freePort() {
  return new Promise((resolvePort, reject) => {
    const probe = createServer()
    probe.once('error', reject)
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address()
      probe.close(() => resolvePort(port))
    })
  })
}

async function waitReady(base) {
  const deadline = Date.now() + 30_000
  while (Date.now() < deadline) {
    try {
      // Any answer of the router (even "not found") means the bridge is up.
      const r = await fetch(`${base}/ipc/plugin%3Aapp%7Cversion`, { method: 'POST', headers: { Authorization: `Bearer ${TOKEN}` }, body: '{}' })
      if (r.status === 200 || r.status === 400) return
    } catch {
      /* not listening yet */
    }
    await new Promise((r) => setTimeout(r, 200))
  }
  throw new Error('the program did not answer within 30 s')
}

async function startCore(extraEnv = {}) {
  if (useMock) {
    if (!existsSync(join(UI_DIR, 'dist/index.html'))) throw new Error('dist/ is missing: run npm run build first')
    const core = await startMockCore({ token: TOKEN })
    return { base: `http://127.0.0.1:${core.port}`, stop: core.close, log: () => '' }
  }
  const port = await freePort()
  const dataDir = mkdtempSync(join(tmpdir(), 'brask-e2e-'))
  let output = ''
  // The demo meter and demo OPC UA server move off their usual ports, so that tests running beside
  // ours cannot collide on them.
  const dltDemoPort = await freePort()
  const opcuaDemoPort = await freePort()
  const child = spawn(APP, ['--serve', `127.0.0.1:${port}`], {
    env: { ...process.env, BRASK_DLT_DEMO_PORT: String(dltDemoPort), BRASK_OPCUA_DEMO_PORT: String(opcuaDemoPort), ...extraEnv, BRASK_TOKEN: TOKEN, XDG_DATA_HOME: dataDir, XDG_STATE_HOME: dataDir, XDG_CACHE_HOME: dataDir, DISPLAY: undefined, WAYLAND_DISPLAY: undefined },
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  child.stdout.on('data', (d) => (output += d))
  child.stderr.on('data', (d) => (output += d))
  const exited = new Promise((r) => child.once('exit', r))
  const base = `http://127.0.0.1:${port}`
  try {
    await Promise.race([waitReady(base), exited.then(() => Promise.reject(new Error(`the program exited early:\n${output}`)))])
  } catch (error) {
    child.kill('SIGKILL')
    throw error
  }
  return {
    base,
    log: () => output,
    // After a failure the program's data directory (its state, the updater's downloads) stays for a look.
    stop: async ({ keep = false } = {}) => {
      child.kill('SIGTERM')
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000)
      await exited
      clearTimeout(timer)
      if (keep) console.log(`e2e: the program's data directory is kept: ${dataDir}`)
      else rmSync(dataDir, { recursive: true, force: true })
    },
  }
}

/** What keeps the program from running these tests: no Modbus commands yet (skip), or no interface build embedded (fail). */
async function missingPieces(base) {
  const r = await fetch(`${base}/ipc/get_project`, { method: 'POST', headers: { Authorization: `Bearer ${TOKEN}` }, body: '{}' })
  if (r.status === 400 && /not found/.test((await r.json()).error ?? '')) {
    return { skip: true, text: 'the program answers no Modbus commands yet ("get_project" not found)' }
  }
  const index = await (await fetch(`${base}/`)).text()
  if (!/<script[^>]+src="\/assets\//.test(index)) {
    return { skip: false, text: 'FAIL the program serves no interface build: run `npm run build` in ui/ before building the program' }
  }
  return null
}

async function main() {
  if (!useMock && !existsSync(APP)) {
    console.log(`e2e: SKIPPED - the program is not built (${APP}); build it, or run with --mock`)
    return 0
  }
  mkdirSync(ARTIFACTS, { recursive: true })
  // The program's default update server is this run's own.
  const updateServer = useMock ? null : await startUpdateServer()
  const core = await startCore(updateServer ? { BRASK_UPDATE_BASE: updateServer.base, BRASK_UPDATE_CA_FILE: updateServer.caFile } : {})
  const missing = await missingPieces(core.base)
  if (missing) {
    await core.stop()
    await updateServer?.stop()
    if (missing.skip) {
      console.log(`e2e: SKIPPED - ${missing.text}`)
      return 0
    }
    console.log(`e2e: ${missing.text}`)
    console.log('e2e: 0 passed, 1 failed')
    return 1
  }
  const profile = mkdtempSync(join(tmpdir(), 'brask-chromium-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1440, height: 900 },
    args: CHROMIUM_ARGS,
  })
  context.setDefaultTimeout(10_000)
  const env = { base: core.base, token: TOKEN, url: `${core.base}/?token=${TOKEN}`, artifacts: ARTIFACTS, context, mock: useMock, updateServer, app: APP }
  // The load test runs before the protocol tests, so that it measures the page as a user opens it,
  // not with what the earlier tests left behind in the shared page and the core.
  const tests = [...shellTests, ...(withPerf ? perfTests : []), ...(useMock ? opcuaTests : [...modbusTests, ...dltTests, ...iec104Tests, ...opcuaRealTests, ...viewsTests, ...updateTests, ...uxTests, ...pagesTests])].filter((t) => !grep || new RegExp(grep).test(t.name))
  let passed = 0
  let failed = 0
  try {
    for (const test of tests) {
      const started = Date.now()
      try {
        await test.run(env)
        passed++
        console.log(`  ok   ${test.name} (${Date.now() - started} ms)`)
      } catch (error) {
        failed++
        console.log(`  FAIL ${test.name}: ${error?.stack ?? error}`)
      }
    }
  } finally {
    await context.close()
    rmSync(profile, { recursive: true, force: true })
    await core.stop({ keep: failed > 0 })
    await updateServer?.stop()
  }
  if (failed) console.log(core.log().split('\n').slice(-40).join('\n'))
  console.log(`e2e: ${passed} passed, ${failed} failed`)
  return failed ? 1 : 0
}

main().then(
  (code) => process.exit(code),
  (error) => {
    console.error(error)
    process.exit(1)
  },
)
