// What a protocol's stores may ask about the protocols served beside them: their kinds in the
// registry's order, and the device ids and TCP ports their devices take, which a new device avoids.
// The registry hands its bindings in when it loads; the stores ask at run time, so none of them
// imports the registry, which imports every protocol's folder.

/** What a protocol tells the others about its devices. */
export interface ServedProtocol {
  kind: string
  deviceIds(): string[]
  tcpPorts(): number[]
}

let served: readonly ServedProtocol[] = []

/** Called once by the registry with its list. */
export function serveProtocols(list: readonly ServedProtocol[]): void {
  served = list
}

/** The kind of the registry's first protocol: the workspace shown while nothing is selected. */
export function firstKind(): string {
  return served[0]?.kind ?? ''
}

function chosen(kinds: readonly string[] | undefined): readonly ServedProtocol[] {
  return kinds ? served.filter((p) => kinds.includes(p.kind)) : served
}

/** The ids of the devices of the given protocols, of every protocol when none are given. */
export function deviceIdsOf(kinds?: readonly string[]): string[] {
  return chosen(kinds).flatMap((p) => p.deviceIds())
}

/** The TCP ports the devices of the given protocols take, of every protocol when none are given. */
export function tcpPortsOf(kinds?: readonly string[]): number[] {
  return chosen(kinds).flatMap((p) => p.tcpPorts())
}
