import { setTransport, type Transport } from '../../src/bridge'

/** A core that answers from a table of handlers and records every call. */
export function fakeCore(handlers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const calls: [string, Record<string, unknown>][] = []
  let sink: (e: string, p: unknown) => void = () => {}
  let reopened: () => void = () => {}
  let dropped: () => void = () => {}
  const transport: Transport = {
    kind: 'test',
    async invoke(command, args) {
      calls.push([command, args])
      const h = handlers[command]
      if (!h) throw `Command ${command} not found`
      return h(args)
    },
    async connectEvents(s, r, d) {
      sink = s
      reopened = r ?? (() => {})
      dropped = d ?? (() => {})
    },
  }
  setTransport(transport)
  /** `drop` is the event stream going away, `reconnect` it coming back after a drop. */
  return { calls, emit: (e: string, p: unknown) => sink(e, p), drop: () => dropped(), reconnect: () => reopened() }
}

