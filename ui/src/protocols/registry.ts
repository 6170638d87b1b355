// The one list of the protocols the interface serves. A new protocol adds its folder (store, views,
// dialog, frame detail, texts and its `protocol.ts` binding), its import here and its place in the list.
import { declareTraffic } from '../bridge/streamLoss'
import { CATALOG_TILES, withServed, type CatalogEntry } from '../lib/catalog'
import type { MemberTarget, TopTarget } from '../lib/projectFile'
import { dltProtocol } from '../dlt/protocol'
import { iecProtocol } from '../iec104/protocol'
import { modbusProtocol } from '../modbus/protocol'
import { opcuaProtocol } from '../opcua/protocol'
import { serveProtocols } from './served'

/** In the order the sidebar lists their devices, "start all" starts them and the project file holds their members. */
export const PROTOCOLS = [modbusProtocol, dltProtocol, opcuaProtocol, iecProtocol] as const

export type DeviceKind = (typeof PROTOCOLS)[number]['kind']
type Binding = (typeof PROTOCOLS)[number]

declareTraffic(PROTOCOLS.flatMap((p) => p.traffic))
serveProtocols(PROTOCOLS)

/** The protocol whose device dialog opens with the catalog: a new device of any protocol begins there. */
export const CATALOG_HOST: Binding = PROTOCOLS.find((p) => p.hostsCatalog)!

export function protocolOf(kind: string): Binding | undefined {
  return PROTOCOLS.find((p) => p.kind === kind)
}

export function protocolOfCatalog(catalogId: string): Binding | undefined {
  return PROTOCOLS.find((p) => p.catalogId === catalogId)
}

/** The catalog's tiles; those no protocol here serves are planned. */
export const PROTOCOL_CATALOG: readonly CatalogEntry[] = withServed(CATALOG_TILES, PROTOCOLS.map((p) => p.catalogId))

/** The protocol whose project is the combined project file's top level. */
export const FILE_TOP: TopTarget = PROTOCOLS.flatMap((p) => (p.fileTop ? [p.fileTop] : []))[0]

/** The other protocols' members of the combined project file, in file order. */
export const FILE_MEMBERS: readonly MemberTarget[] = PROTOCOLS.flatMap((p) => (p.fileMember ? [p.fileMember] : []))

