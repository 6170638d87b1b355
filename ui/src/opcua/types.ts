// The OPC UA project as the core reads and writes it, the point rows and session rows it answers,
// and the payloads of the "brask:opcua:*" events. Members the interface does not edit travel along.

export const POINT_DATA_TYPES = ['double', 'int32', 'uint32', 'int64', 'float', 'boolean', 'string'] as const
export type PointDataType = (typeof POINT_DATA_TYPES)[number]

export const SIM_KINDS = ['constant', 'sine', 'gradient', 'noise', 'pulse'] as const
export type SimKind = (typeof SIM_KINDS)[number]

export type Simulation =
  | { kind: 'constant'; value: number }
  | { kind: 'sine'; min: number; max: number; periodS: number }
  | { kind: 'gradient'; min: number; max: number; ratePerS: number }
  | { kind: 'noise'; min: number; max: number; periodS: number }
  | { kind: 'pulse'; onS: number; offS: number }

export interface OpcuaPoint {
  name: string
  dataType: PointDataType | string
  initial?: unknown
  writable: boolean
  historizing: boolean
  simulation: Simulation | ({ kind: string } & Record<string, unknown>)
  [other: string]: unknown
}

export interface OpcuaUser {
  username: string
  password: string
}

export interface OpcuaSecurity {
  policy: string
  mode: string
  identity: string
  users: OpcuaUser[]
  [other: string]: unknown
}

export interface OpcuaServer {
  id: string
  name: string
  bind: string
  port: number
  maxSessions: number
  security?: OpcuaSecurity
  applicationUri: string
  points: OpcuaPoint[]
  [other: string]: unknown
}

export interface OpcuaProject {
  formatVersion: number
  devices: OpcuaServer[]
  [other: string]: unknown
}

/** A value as the core writes it: "null", or an object whose one key names the variant. */
export type OpcuaValue = unknown

export interface OpcuaPointRow {
  name: string
  nodeId: string
  dataType?: string
  value: OpcuaValue
  writable: boolean
  historizing?: boolean
  overridden: boolean
}

export interface OpcuaSessionRow {
  id: string
  channelId: number
  state: string
  applicationUri: string
  securityMode: string
  principal: string | null
}

export interface OpcuaSnapshot {
  projectName: string
  configuredDevices: number
  activeDevices: number
  devices: { deviceId: string; running: boolean; port: number; clients: number }[]
}

export interface OpcuaPkiInfo {
  generated: boolean
  serverSha1: string
  clientSha1: string
  createdAtUnixS: number
  generation: number
}

export interface OpcuaDataEvent {
  deviceId: string
  name: string
  nodeId: string
  value: OpcuaValue
  tsMs: number
}

export interface OpcuaClientsEvent {
  deviceId: string
  sessions: OpcuaSessionRow[]
  totalCreated: number
}

export interface OpcuaCallEvent {
  deviceId: string
  service: string
  channelId: number
  requestHandle: number
  status: number
  statusGood: boolean
}

export interface ChunkSummary {
  msgType: string
  chunkType: string
  messageSize: number
  plain: boolean
  negotiation?: {
    protocolVersion: number
    receiveBuffer: number
    sendBuffer: number
    maxMessage: number
    maxChunkCount: number
    endpointUrl?: string
  }
  error?: { code: number; reason: string }
  secureChannelId?: number
  sequence?: number
  requestId?: number
  service?: string
}

export interface OpcuaFrameEvent {
  deviceId: string
  direction: 'send' | 'recv'
  raw: number[]
  tsMs: number
  summary: ChunkSummary
  error?: string
}

export type OpcuaCall = OpcuaCallEvent & { id: number; ts: number }
export type OpcuaChunk = OpcuaFrameEvent & { id: number }
