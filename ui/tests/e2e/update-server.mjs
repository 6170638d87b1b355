// The update server of the browser tests: nginx serving HTTPS on loopback (the updater's own test
// peer script) under a certificate made for this run, which only the program under test trusts.
import { spawn } from 'node:child_process'
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { connect } from 'node:net'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { freePort } from './shell.mjs'

const SCRIPT = resolve(dirname(fileURLToPath(import.meta.url)), '../../../foundation/velk-update/tests/serve-https.sh')

const accepts = (port) =>
  new Promise((ok) => {
    const s = connect(port, '127.0.0.1', () => (s.destroy(), ok(true)))
    s.once('error', () => ok(false))
  })

export async function startUpdateServer() {
  const root = mkdtempSync(join(tmpdir(), 'brask-update-server-'))
  const port = await freePort()
  let output = ''
  const child = spawn('/bin/sh', [SCRIPT, root, String(port)], { stdio: ['ignore', 'pipe', 'pipe'] })
  child.stdout.on('data', (d) => (output += d))
  child.stderr.on('data', (d) => (output += d))
  let exited = false
  const gone = new Promise((r) => child.once('exit', () => ((exited = true), r())))
  const deadline = Date.now() + 10_000
  while (!(await accepts(port))) {
    if (exited || Date.now() > deadline) {
      child.kill('SIGKILL')
      rmSync(root, { recursive: true, force: true })
      throw new Error(`the update server (nginx, installed by scripts/bootstrap) did not start:\n${output}`)
    }
    await new Promise((r) => setTimeout(r, 50))
  }
  return {
    base: `https://127.0.0.1:${port}`,
    caFile: join(root, 'cert.pem'),
    put(relative, content) {
      const file = join(root, 'www', relative)
      mkdirSync(dirname(file), { recursive: true })
      writeFileSync(file, content)
    },
    accessLog: () => readFileSync(join(root, 'access.log'), 'utf8'),
    async stop() {
      child.kill('SIGTERM')
      await gone
      rmSync(root, { recursive: true, force: true })
    },
  }
}
