// The OPC UA part of the mock core: a demo server whose points tick while it "runs", with chunk,
// call, data and session events shaped as the program sends them. No real OPC UA is spoken.
const DEMO = {
  formatVersion: 1,
  name: 'OPC UA Simulation',
  tickIntervalMs: 500,
  devices: [
    {
      id: 'opc-1', name: 'Line UA', bind: '0.0.0.0', port: 4840, maxSessions: 10,
      security: { policy: 'none', mode: 'none', identity: 'anonymous', users: [] },
      applicationUri: '',
      points: [
        { name: 'Temperature', dataType: 'double', writable: false, historizing: true, simulation: { kind: 'sine', min: 20, max: 30, periodS: 4 } },
        { name: 'Setpoint', dataType: 'int32', initial: 50, writable: true, historizing: false, simulation: { kind: 'constant', value: 50 } },
        { name: 'Running', dataType: 'boolean', writable: false, historizing: false, simulation: { kind: 'pulse', onS: 2, offS: 1 } },
      ],
    },
  ],
}

const TAGS = { boolean: 'boolean', int32: 'int32', uint32: 'uint32', int64: 'int64', float: 'float', double: 'double', string: 'string' }

function tagged(dataType, v) {
  return { [TAGS[dataType] ?? 'double']: v }
}

function sourceValue(point, t) {
  const s = point.simulation
  if (s.kind === 'constant') return s.value
  if (s.kind === 'sine') return s.min + ((s.max - s.min) * (1 + Math.sin((2 * Math.PI * t) / s.periodS))) / 2
  if (s.kind === 'pulse') return t % (s.onS + s.offS) < s.onS
  return s.min ?? 0
}

const ascii = (text) => [...Buffer.from(text)]
const u32 = (v) => [v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff, (v >>> 24) & 0xff]

export function opcuaMock(emit) {
  let projectText = JSON.stringify(DEMO, null, 2)
  const running = new Map() // id -> { timer, pins: Map(name -> value), started }
  let pki = null
  const project = () => JSON.parse(projectText)
  const deviceOf = (id) => project().devices.find((d) => d.id === id)

  function rows(id) {
    const d = deviceOf(id)
    if (!d) throw `unknown device '${id}'`
    const run = running.get(id)
    const t = run ? (Date.now() - run.started) / 1000 : 0
    return d.points.map((p, i) => {
      const pinned = run?.pins.has(p.name)
      const raw = pinned ? run.pins.get(p.name) : run ? sourceValue(p, t) : p.initial
      return {
        name: p.name, nodeId: `ns=1;i=${2001 + i}`, dataType: p.dataType,
        value: raw === undefined ? 'null' : tagged(p.dataType, p.dataType === 'int32' ? Math.round(raw) : raw),
        writable: p.writable, historizing: p.historizing, overridden: !!pinned,
      }
    })
  }

  function chunkEvents(id) {
    const now = Date.now()
    const hello = [...ascii('HELF'), ...u32(56), ...u32(0), ...u32(65536), ...u32(65536), ...u32(0), ...u32(0), ...u32(19), ...ascii('opc.tcp://host:4840')]
    emit('brask:opcua:frame', { deviceId: id, direction: 'recv', raw: hello, tsMs: now, summary: { msgType: 'HEL', chunkType: 'F', messageSize: 56, plain: true, negotiation: { protocolVersion: 0, receiveBuffer: 65536, sendBuffer: 65536, maxMessage: 0, maxChunkCount: 0, endpointUrl: 'opc.tcp://host:4840' } } })
    emit('brask:opcua:frame', { deviceId: id, direction: 'send', raw: [...ascii('MSGF'), ...u32(24), ...u32(1), ...u32(1), ...u32(7), ...u32(7)], tsMs: now + 1, summary: { msgType: 'MSG', chunkType: 'F', messageSize: 24, plain: true, secureChannelId: 1, sequence: 7, requestId: 7, service: 'ReadResponse' } })
    emit('brask:opcua:call', { deviceId: id, service: 'Read', channelId: 1, requestHandle: 7, status: 0, statusGood: true })
  }

  // The one client session a running server has, as its event and its session list tell it.
  const SESSIONS = [{ id: 'ns=1;i=1', channelId: 1, state: 'activated', applicationUri: 'urn:example:client', securityMode: 'None', principal: null }]

  function start(id) {
    if (running.has(id)) return
    if (!deviceOf(id)) throw `unknown device '${id}'`
    const run = { pins: new Map(), started: Date.now(), timer: null }
    run.timer = setInterval(() => {
      for (const r of rows(id)) emit('brask:opcua:data', { deviceId: id, name: r.name, nodeId: r.nodeId, value: r.value, tsMs: Date.now() })
      chunkEvents(id)
    }, 500)
    running.set(id, run)
    emit('brask:opcua:state', { deviceId: id, running: true, port: deviceOf(id).port, detail: 'initial state' })
    emit('brask:opcua:clients', { deviceId: id, totalCreated: 1, sessions: SESSIONS })
  }

  function stop(id) {
    const run = running.get(id)
    if (!run) return
    clearInterval(run.timer)
    running.delete(id)
    emit('brask:opcua:state', { deviceId: id, running: false, port: deviceOf(id)?.port ?? 0, detail: 'simulated UA server stopped' })
  }

  const runningOne = (id) => {
    if (!running.has(id)) throw `device '${id}' is not running`
    return running.get(id)
  }

  const commands = {
    get_opcua_project: () => projectText,
    set_opcua_project: ({ json }) => {
      const parsed = JSON.parse(json)
      for (const d of parsed.devices) if (!(d.maxSessions >= 1)) throw `invalid project: device '${d.id}': maxSessions must be >= 1`
      for (const id of [...running.keys()]) stop(id)
      projectText = JSON.stringify(parsed, null, 2)
      return projectText
    },
    opcua_snapshot: () => {
      const p = project()
      const devices = p.devices.map((d) => ({ deviceId: d.id, running: running.has(d.id), port: d.port, clients: running.has(d.id) ? 1 : 0 }))
      return { projectName: p.name, configuredDevices: devices.length, activeDevices: running.size, devices }
    },
    opcua_start: () => {
      for (const d of project().devices) start(d.id)
      return null
    },
    opcua_stop: () => {
      for (const id of [...running.keys()]) stop(id)
      return null
    },
    opcua_start_device: ({ deviceId }) => (start(deviceId), null),
    opcua_stop_device: ({ deviceId }) => (stop(deviceId), null),
    opcua_points: ({ deviceId }) => rows(deviceId),
    opcua_write_point: ({ deviceId, point, value }) => {
      const run = runningOne(deviceId)
      const p = deviceOf(deviceId).points.find((x) => x.name === point)
      if (!p) throw `point '${point}' not found`
      if (!p.writable) throw 'write refused: BadNotWritable'
      if (p.dataType !== 'string' && p.dataType !== 'boolean' && typeof value !== 'number') throw 'value does not fit the point datatype'
      run.pins.set(point, value)
      return rows(deviceId)
    },
    opcua_reset_override: ({ deviceId, point }) => {
      runningOne(deviceId).pins.delete(point)
      return rows(deviceId)
    },
    opcua_sessions: ({ deviceId }) => {
      runningOne(deviceId)
      return { sessions: SESSIONS, totalCreated: 1 }
    },
    opcua_raise_event: ({ deviceId }) => {
      runningOne(deviceId)
      return '00112233445566778899aabbccddeeff'
    },
    opcua_pki_info: () => pki ?? { generated: false, serverSha1: '', clientSha1: '', createdAtUnixS: 0, generation: 0 },
    opcua_pki_reset: () => {
      const generation = (pki?.generation ?? 0) + 1
      pki = { generated: true, serverSha1: '3F2A9C01D4E5B6A7980112233445566778899AAB', clientSha1: '7C1E44B2A0B1C2D3E4F5061728394A5B6C7D8E9F', createdAtUnixS: Math.floor(Date.now() / 1000), generation }
      return pki
    },
    opcua_pki_read: ({ which }) => {
      if (!pki) throw 'pairing not generated yet'
      if (!['serverCert', 'clientCert', 'clientKey'].includes(which)) throw `unknown pki material '${which}'`
      return [0x30, 0x82, 0x01, 0x0a]
    },
  }

  return {
    commands,
    close: () => {
      for (const run of running.values()) clearInterval(run.timer)
      running.clear()
    },
  }
}
