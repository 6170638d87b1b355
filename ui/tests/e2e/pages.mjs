// Two pages on one program (two tabs sharing one browser storage): a page that stores its project
// over one the other page changed meanwhile asks first, for every protocol, instead of dropping
// the other page's device unseen.
import assert from 'node:assert/strict'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { call } from './shell.mjs'
import { dropCaches, freshPage } from './views.mjs'

const PROTOCOLS = [
  { id: 'modbus', field: 'dev-name', label: 'Modbus', get: 'get_project', set: 'set_project' },
  { id: 'dlt645', field: 'dlt-name', label: 'DL/T 645', get: 'get_dlt_project', set: 'set_dlt_project' },
  { id: 'opcua', field: 'ua-name', label: 'OPC UA', get: 'get_opcua_project', set: 'set_opcua_project' },
  { id: 'iec104', field: 'iec-name', label: 'IEC 60870-5-104', get: 'get_iec_project', set: 'set_iec_project' },
]

/** Opens the new-device dialog of `protocol` and types the name; the dialog is left to submit. */
async function newDevice(p, protocol, name) {
  // The user works in the page in front; one behind draws its frames seconds apart.
  await p.bringToFront()
  await p.click('[data-test="new-device"]')
  await p.locator(`[data-protocol="${protocol.id}"]`).click()
  const field = p.locator(`[data-test="${protocol.field}"]`)
  await field.fill(name)
  await field.press('Enter')
}

/** The names of the devices this test made, as the program holds them. */
const storedNames = async (env, protocol) => JSON.parse(await call(env, protocol.get)).devices.map((d) => d.name).filter((n) => /^[AB] /.test(n))
/** No dialog open: the question and the device dialog may still be closing together. */
const noDialog = (p) => p.locator('[role="dialog"]').first().waitFor({ state: 'detached' })
const card = (p, name) => p.locator('[data-device] .name', { hasText: name })

/** Runs `body` on two fresh pages; then no page error may have been met, and every protocol's project is put back. */
async function onTwoPages(env, body) {
  const before = await Promise.all(PROTOCOLS.map((protocol) => call(env, protocol.get)))
  const a = await freshPage(env, { width: 1280, height: 800 })
  const b = await freshPage(env, { width: 1280, height: 800 })
  try {
    await body(a, b)
    assert.deepEqual([...a.errors, ...b.errors], [])
  } finally {
    await dropCaches(a)
    await a.close()
    await b.close()
    for (const [i, protocol] of PROTOCOLS.entries()) await call(env, protocol.set, { json: before[i] })
  }
}

export const pagesTests = [
  {
    name: 'pages: a page storing over a project another page changed asks first; reload shows that project and the next store keeps both devices, store anyway replaces it',
    run: (env) =>
      onTwoPages(env, async (a, b) => {
        for (const protocol of PROTOCOLS) {
          await newDevice(a, protocol, `A ${protocol.id}`)
          await card(a, `A ${protocol.id}`).waitFor()

          // B still shows the project as it was when it opened.
          await newDevice(b, protocol, `B ${protocol.id}`)
          const question = b.locator('[data-test="project-conflict"]')
          await question.waitFor()
          assert.ok((await question.innerText()).startsWith(`The ${protocol.label} project was changed`), protocol.id)
          assert.deepEqual(await storedNames(env, protocol), [`A ${protocol.id}`], protocol.id)
          await b.click('[data-test="conflict-reload"]')
          await card(b, `A ${protocol.id}`).waitFor()
          // Nothing of B's was stored, and its dialog keeps what was typed: the port it proposed
          // was free in the project it showed then, so B begins anew from the one it shows now.
          await question.waitFor({ state: 'detached' })
          await b.keyboard.press('Escape')
          await noDialog(b)
          await newDevice(b, protocol, `B ${protocol.id}`)
          await noDialog(b)
          await card(b, `B ${protocol.id}`).waitFor()
          assert.deepEqual(await storedNames(env, protocol), [`A ${protocol.id}`, `B ${protocol.id}`], protocol.id)

          // A does not know B's device: storing anyway is the user's choice, and replaces it.
          await newDevice(a, protocol, `A again ${protocol.id}`)
          await a.locator('[data-test="project-conflict"]').waitFor()
          await a.click('[data-test="conflict-store"]')
          await noDialog(a)
          assert.deepEqual(await storedNames(env, protocol), [`A ${protocol.id}`, `A again ${protocol.id}`], protocol.id)
        }
      }),
  },
  {
    name: 'pages: a project file saved in a page another page got ahead of holds what the program holds, and the page shows it',
    run: (env) =>
      onTwoPages(env, async (a, b) => {
        const dir = mkdtempSync(join(tmpdir(), 'brask-pages-'))
        try {
          const [modbus, dlt] = PROTOCOLS
          for (const protocol of [modbus, dlt]) {
            await newDevice(a, protocol, `A ${protocol.id}`)
            await card(a, `A ${protocol.id}`).waitFor()
          }
          await b.bringToFront()
          await b.click('[data-test="save-project"]')
          const path = join(dir, 'saved.json')
          const prompt = b.locator('[data-test="path-prompt"]')
          await prompt.fill(path)
          await prompt.press('Enter')
          await b.locator('[data-test="toast"]', { hasText: 'Project saved' }).waitFor()
          const file = JSON.parse(readFileSync(path, 'utf8'))
          const names = (devices) => devices.map((d) => d.name).filter((n) => n.startsWith('A '))
          assert.deepEqual([names(file.devices), names(file.dlt.devices)], ['A modbus', 'A dlt645'].map((n) => [n]))
          for (const protocol of [modbus, dlt]) await card(b, `A ${protocol.id}`).waitFor()
        } finally {
          rmSync(dir, { recursive: true, force: true })
        }
      }),
  },
  {
    name: 'pages: two pages storing at once: the later store is refused by the program and its page asks, instead of dropping the earlier one unseen',
    run: (env) =>
      onTwoPages(env, async (a, b) => {
        for (const protocol of PROTOCOLS) {
          // B's store is held on its way, after B's own check passed, until A's store is taken:
          // the two checks read the same project, as two presses at one instant do.
          let held
          const reached = new Promise((resolve) => (held = resolve))
          let release
          const released = new Promise((resolve) => (release = resolve))
          await b.route(`**/ipc/${protocol.set}`, async (route) => {
            held()
            await released
            await route.continue()
          })
          await newDevice(b, protocol, `B ${protocol.id}`)
          await reached
          await newDevice(a, protocol, `A ${protocol.id}`)
          await card(a, `A ${protocol.id}`).waitFor()
          release()

          const question = b.locator('[data-test="project-conflict"]')
          await question.waitFor()
          assert.ok((await question.innerText()).startsWith(`The ${protocol.label} project was changed`), protocol.id)
          assert.deepEqual(await storedNames(env, protocol), [`A ${protocol.id}`], protocol.id)
          await b.unroute(`**/ipc/${protocol.set}`)
          await b.click('[data-test="conflict-reload"]')
          await card(b, `A ${protocol.id}`).waitFor()
          await question.waitFor({ state: 'detached' })
          await b.keyboard.press('Escape')
          await noDialog(b)
          assert.deepEqual(await storedNames(env, protocol), [`A ${protocol.id}`], protocol.id)
        }
      }),
  },
]
