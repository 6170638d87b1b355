// The server dialog's form: filled from a server or for a new one, and turned back into a server.
// The core validates what is stored; the form applies only the defaults the dialog promises.
import type { OpcuaPoint, OpcuaSecurity, OpcuaServer, OpcuaUser } from './types'

export type SecurityForm = 'none' | 'username' | 'certificate'
export type SecuredPolicy = 'basic256Sha256' | 'aes256Sha256RsaPss'
export type SecuredMode = 'sign' | 'signEncrypt'

export const FIRST_OPCUA_PORT = 4840
export const DEFAULT_BIND = '0.0.0.0'
export const BIND_SUGGESTIONS = ['0.0.0.0', '127.0.0.1'] as const
export const DEFAULT_MAX_SESSIONS = 10

export interface ServerForm {
  name: string
  bind: string
  port: number | string
  maxSessions: number | string
  security: SecurityForm
  policy: SecuredPolicy
  mode: SecuredMode
  users: OpcuaUser[]
}

export function newServerForm(freePort: number): ServerForm {
  return {
    name: '', bind: DEFAULT_BIND, port: freePort, maxSessions: DEFAULT_MAX_SESSIONS, security: 'none',
    policy: 'basic256Sha256', mode: 'signEncrypt', users: [],
  }
}

/** A secured policy with an identity other than user name or certificate opens as "none". */
export function securityFormOf(security: Partial<OpcuaSecurity> | undefined): SecurityForm {
  if (!security || !security.policy || security.policy === 'none') return 'none'
  if (security.identity === 'username') return 'username'
  if (security.identity === 'certificate') return 'certificate'
  return 'none'
}

export function editServerForm(server: OpcuaServer): ServerForm {
  const s = server.security
  return {
    name: server.name,
    bind: server.bind,
    port: server.port,
    maxSessions: server.maxSessions,
    security: securityFormOf(s),
    policy: s?.policy === 'aes256Sha256RsaPss' ? 'aes256Sha256RsaPss' : 'basic256Sha256',
    mode: s?.mode === 'sign' ? 'sign' : 'signEncrypt',
    users: (s?.users ?? []).map((u) => ({ username: u.username, password: u.password })),
  }
}

export function securityOf(form: ServerForm): OpcuaSecurity {
  if (form.security === 'none') return { policy: 'none', mode: 'none', identity: 'anonymous', users: [] }
  return {
    policy: form.policy,
    mode: form.mode,
    identity: form.security,
    users: form.security === 'username' ? form.users.map((u) => ({ username: u.username, password: u.password })) : [],
  }
}

/** 0 or not a number gives `fallback`. */
function numberOr(value: number | string, fallback: number): number {
  const n = Number(value)
  return Number.isFinite(n) && n !== 0 && String(value).trim() !== '' ? n : fallback
}

/** The session limit a typed value is stored as: 0 or not a number gives 10, then at least 1. */
export function sessionLimit(typed: number | string): number {
  return Math.max(1, numberOr(typed, DEFAULT_MAX_SESSIONS))
}

/** The limit saving will store when it is not the number typed (an empty field, 0, a negative number), else null. */
export function sessionLimitNote(typed: number | string): number | null {
  const stored = sessionLimit(typed)
  return String(typed).trim() !== '' && Number(typed) === stored ? null : stored
}

export function defaultPoints(): OpcuaPoint[] {
  return [
    { name: 'Temperature', dataType: 'double', writable: false, historizing: true, simulation: { kind: 'sine', min: 20, max: 30, periodS: 4 } },
    { name: 'Setpoint', dataType: 'int32', initial: 50, writable: true, historizing: false, simulation: { kind: 'constant', value: 50 } },
    { name: 'Running', dataType: 'boolean', writable: false, historizing: false, simulation: { kind: 'pulse', onS: 2, offS: 1 } },
  ]
}

export interface BuildContext {
  editing: OpcuaServer | null
  newId: string
  defaultName: string
}

export function buildServer(form: ServerForm, ctx: BuildContext): OpcuaServer {
  return {
    id: ctx.editing?.id ?? ctx.newId,
    name: form.name.trim() || ctx.defaultName,
    bind: form.bind.trim() || DEFAULT_BIND,
    port: numberOr(form.port, 1),
    maxSessions: sessionLimit(form.maxSessions),
    security: securityOf(form),
    applicationUri: ctx.editing?.applicationUri ?? '',
    points: ctx.editing ? ctx.editing.points : defaultPoints(),
  }
}

/** The first port from 4840 that no listed port takes. */
export function firstFreePort(used: Iterable<number>): number {
  const taken = new Set(used)
  let port = FIRST_OPCUA_PORT
  while (taken.has(port)) port++
  return port
}

/** The export file name of one piece of pairing material. */
export const PKI_FILES = {
  serverCert: '_server.der',
  clientCert: '_client_cert.der',
  clientKey: '_client_key.der',
} as const
export type PkiWhich = keyof typeof PKI_FILES

/** "S:" and "C:" with the first 8 characters of each thumbprint. */
export function fingerprintText(info: { serverSha1: string; clientSha1: string }): string {
  return `S:${info.serverSha1.slice(0, 8)} · C:${info.clientSha1.slice(0, 8)}`
}
