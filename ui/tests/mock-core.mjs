// A small stand-in for the program's browser mode, for developing the interface without
// the program: serves dist/ and answers the /ipc protocol with a Modbus demo project.
// Usage: node tests/mock-core.mjs [port]   (token from BRASK_TOKEN, default "dev")
import { createServer } from 'node:http'
import { createServer as createNetServer } from 'node:net'
import { readFile } from 'node:fs/promises'
import { extname, join, normalize } from 'node:path'
import { fileURLToPath } from 'node:url'
import { WebSocketServer } from 'ws'
import { opcuaMock } from './opcua-mock.mjs'

const DEMO = {
  format_version: 2,
  name: 'BraskOne Demo',
  tick_interval_ms: 100,
  devices: [
    {
      id: 'dev-1',
      name: 'Modbus 网关',
      connection: { type: 'tcp', port: 502 },
      unit: { mode: 'any' },
      registers: 'full',
      windows: [
        { id: 'win-holding', area: 'holding_registers', unit_id: null, address: 0, quantity: 4 },
        { id: 'win-input', area: 'input_registers', unit_id: null, address: 0, quantity: 3 },
      ],
      simulations: [],
    },
  ],
}

// A store's base as the program computes it: FNV-1a of the UTF-8 bytes, 8 hex digits, ':' and the byte length.
function projectBase(text) {
  const bytes = new TextEncoder().encode(text)
  let h = 0x811c9dc5
  for (const b of bytes) h = Math.imul(h ^ b, 0x01000193)
  return `${(h >>> 0).toString(16).padStart(8, '0')}:${bytes.length}`
}

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' }

export async function startMockCore({ port = 0, token = 'dev', distDir } = {}) {
  const dist = distDir ?? fileURLToPath(new URL('../dist/', import.meta.url))
  let projectText = JSON.stringify(DEMO, null, 2)
  const running = new Set()
  const files = new Map()
  const sockets = new Set()
  let frameTimer = null
  let tid = 0

  const emit = (event, payload) => {
    const text = JSON.stringify({ event, payload })
    for (const ws of sockets) ws.send(text)
  }

  function frame(deviceId, direction) {
    tid = (tid + 1) & 0xffff
    const raw = direction === 'recv'
      ? [tid >> 8, tid & 0xff, 0, 0, 0, 6, 1, 3, 0, 0, 0, 4]
      : [tid >> 8, tid & 0xff, 0, 0, 0, 11, 1, 3, 8, 0, 1, 0, 2, 0, 3, 0, 4]
    return { device_id: deviceId, direction, unit_id: 1, transaction_id: tid, function: 3, is_exception: false, raw, kind: 'decoded', ts_ms: Date.now() }
  }

  function syncTraffic() {
    if (running.size && !frameTimer) {
      frameTimer = setInterval(() => {
        for (const id of running) {
          emit('brask:frame', frame(id, 'recv'))
          emit('brask:frame', frame(id, 'send'))
          emit('brask:data', { device_id: id, unit_ids: [1] })
        }
      }, 500)
    } else if (!running.size && frameTimer) {
      clearInterval(frameTimer)
      frameTimer = null
    }
  }

  const project = () => JSON.parse(projectText)
  const listeners = new Map()

  // Devices really bind their port, so a taken port fails the way the core's start does.
  async function startOne(id) {
    if (running.has(id)) return
    const device = project().devices.find((d) => d.id === id)
    if (!device) throw `unknown device '${id}'`
    const server = createNetServer((socket) => socket.destroy())
    await new Promise((resolve, reject) => {
      server.once('error', (e) => reject(e.code === 'EADDRINUSE' ? 'Address already in use (os error 98)' : String(e.message)))
      server.listen(device.connection.port ?? 0, '0.0.0.0', resolve)
    })
    listeners.set(id, server)
    running.add(id)
    syncTraffic()
  }
  function stopOne(id) {
    listeners.get(id)?.close()
    listeners.delete(id)
    running.delete(id)
    syncTraffic()
  }
  const opcua = opcuaMock((event, payload) => emit(event, payload))
  const commands = {
    ...opcua.commands,
    'plugin:app|version': () => '0.1.9',
    'plugin:window|close': () => null,
    get_project: () => projectText,
    set_project: ({ json, base }) => {
      if (typeof json !== 'string') throw 'invalid args `json` for command `set_project`: command set_project missing required key json'
      const parsed = JSON.parse(json)
      if (parsed.format_version !== 2) throw 'invalid project: unsupported format version'
      if (base !== undefined && base !== projectBase(projectText)) throw 'the project was changed by another page since this one read it'
      for (const id of [...running]) {
        emit('brask:state', { kind: 'stopped', device_ids: [id] })
        stopOne(id)
      }
      projectText = JSON.stringify(parsed, null, 2)
      return projectText
    },
    start: async () => {
      const started = []
      for (const d of project().devices) {
        const was = running.has(d.id)
        try {
          await startOne(d.id)
        } catch (error) {
          for (const id of started) stopOne(id)
          throw error
        }
        if (!was) started.push(d.id)
      }
      return null
    },
    stop: () => {
      for (const id of [...running]) stopOne(id)
      return null
    },
    start_device: async ({ deviceId }) => {
      await startOne(deviceId)
      return null
    },
    stop_device: ({ deviceId }) => {
      stopOne(deviceId)
      return null
    },
    snapshot: () => {
      const p = project()
      const devices = p.devices.map((d) => ({ device_id: d.id, running: running.has(d.id), clients: 0 }))
      return { project_name: p.name, configured_devices: devices.length, active_devices: devices.filter((d) => d.running).length, devices }
    },
    list_serial_ports: () => [],
    update_platform: () => 'linux',
    read_text_file: ({ path }) => {
      if (!files.has(path)) throw `failed to read ${path}: No such file or directory (os error 2)`
      return files.get(path)
    },
    write_text_file: ({ path, content }) => {
      files.set(path, content)
      return null
    },
    write_binary_file: ({ path, bytes }) => {
      files.set(path, bytes)
      return null
    },
    // Mock only: a burst of frame events for load tests.
    mock_flood: ({ rate = 5000, seconds = 10 }) => {
      const perTick = Math.max(1, Math.round(rate / 100))
      let ticks = seconds * 100
      const timer = setInterval(() => {
        for (let i = 0; i < perTick; i++) emit('brask:frame', frame('dev-1', i % 2 ? 'send' : 'recv'))
        if (--ticks <= 0) clearInterval(timer)
      }, 10)
      return null
    },
  }

  const server = createServer(async (req, res) => {
    const url = new URL(req.url ?? '/', 'http://x')
    if (url.pathname.startsWith('/ipc/')) {
      if (req.headers.authorization !== `Bearer ${token}`) {
        res.writeHead(401).end()
        return
      }
      const name = decodeURIComponent(url.pathname.slice('/ipc/'.length))
      let body = ''
      for await (const chunk of req) body += chunk
      const send = (status, value, headers = {}) => {
        res.writeHead(status, { 'Content-Type': 'application/json', ...headers }).end(JSON.stringify(value))
      }
      // As the core: a page that asks gets refusals as answers marked refused, others get 400.
      const refuse = (error) =>
        req.headers['x-brask-refusals'] === 'answer' ? send(200, { error }, { 'X-Brask-Refused': '1' }) : send(400, { error })
      const command = commands[name]
      if (!command) return refuse(`Command ${name} not found`)
      try {
        send(200, (await command(body ? JSON.parse(body) : {})) ?? null)
      } catch (error) {
        refuse(typeof error === 'string' ? error : String(error?.message ?? error))
      }
      return
    }
    // Asset lookup: the path, then ".html", then "/index.html", else the index document.
    const safe = normalize(url.pathname).replace(/^(\.\.[/\\])+/, '')
    for (const candidate of [safe, safe + '.html', join(safe, 'index.html'), '/index.html']) {
      try {
        const bytes = await readFile(join(dist, candidate))
        res.writeHead(200, { 'Content-Type': TYPES[extname(candidate)] ?? 'application/octet-stream' }).end(bytes)
        return
      } catch {
        /* next candidate */
      }
    }
    res.writeHead(404).end()
  })

  const wss = new WebSocketServer({ noServer: true })
  server.on('upgrade', (req, socket, head) => {
    const url = new URL(req.url ?? '/', 'http://x')
    if (url.pathname !== '/ipc/events' || url.searchParams.get('token') !== token) {
      socket.destroy()
      return
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      sockets.add(ws)
      ws.on('close', () => sockets.delete(ws))
    })
  })

  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve))
  return {
    port: server.address().port,
    close: () =>
      new Promise((resolve) => {
        if (frameTimer) clearInterval(frameTimer)
        opcua.close()
        for (const l of listeners.values()) l.close()
        for (const ws of sockets) ws.terminate()
        wss.close()
        server.close(() => resolve())
      }),
  }
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const core = await startMockCore({ port: Number(process.argv[2] ?? 1432), token: process.env.BRASK_TOKEN ?? 'dev' })
  console.log(`mock core on http://127.0.0.1:${core.port}/?token=${process.env.BRASK_TOKEN ?? 'dev'}`)
}
