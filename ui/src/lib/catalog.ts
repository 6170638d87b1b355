export type CatalogCategory = 'fieldbus' | 'iot' | 'network' | 'power'

export interface CatalogEntry {
  id: string
  name: string
  category: CatalogCategory
  glyph: string
  hint?: string
  /** Not served yet: the tile shows "coming soon" and cannot be chosen. */
  planned?: boolean
}

export const CATEGORY_ORDER: CatalogCategory[] = ['fieldbus', 'iot', 'network', 'power']

export const CATEGORY_LABELS: Record<CatalogCategory, { zh: string; en: string }> = {
  fieldbus: { zh: '现场总线 / 工业', en: 'Fieldbus & Industrial' },
  iot: { zh: 'IoT 消息', en: 'IoT Messaging' },
  network: { zh: '网络 / IT', en: 'Network & IT' },
  power: { zh: '电力 / 计量', en: 'Power & Metering' },
}

// Every protocol the catalog shows, in its order; names and hints are the same in both locales.
// Which of them are served is not said here: a tile can be chosen when a protocol binding names it.
export const CATALOG_TILES: readonly Omit<CatalogEntry, 'planned'>[] = [
  { id: 'modbus', name: 'Modbus', category: 'fieldbus', glyph: 'MB', hint: 'TCP · RTU · ASCII · RTU/TCP' },
  { id: 'opcua', name: 'OPC UA', category: 'fieldbus', glyph: 'UA', hint: 'Client · Server' },
  { id: 'opcda', name: 'OPC DA/Classic', category: 'fieldbus', glyph: 'DA' },
  { id: 's7', name: 'S7 (Siemens)', category: 'fieldbus', glyph: 'S7' },
  { id: 'ethernetip', name: 'EtherNet/IP', category: 'fieldbus', glyph: 'EIP' },
  { id: 'profinet', name: 'PROFINET', category: 'fieldbus', glyph: 'PN' },
  { id: 'profibus', name: 'PROFIBUS', category: 'fieldbus', glyph: 'PB' },
  { id: 'canopen', name: 'CANopen', category: 'fieldbus', glyph: 'CAN' },
  { id: 'j1939', name: 'SAE J1939', category: 'fieldbus', glyph: 'J39' },
  { id: 'hart', name: 'HART', category: 'fieldbus', glyph: 'HT' },
  { id: 'ff', name: 'FOUNDATION Fieldbus', category: 'fieldbus', glyph: 'FF' },
  { id: 'cc-link', name: 'CC-Link / CC-Link IE', category: 'fieldbus', glyph: 'CC' },
  { id: 'melsec', name: 'MC / MELSEC (Mitsubishi)', category: 'fieldbus', glyph: 'MC' },
  { id: 'fins', name: 'FINS (Omron)', category: 'fieldbus', glyph: 'FIN' },
  { id: 'hostlink', name: 'Host Link (Omron)', category: 'fieldbus', glyph: 'HL' },
  { id: 'mqtt', name: 'MQTT', category: 'iot', glyph: 'MQ', hint: '3.1.1 · 5.0' },
  { id: 'amqp', name: 'AMQP', category: 'iot', glyph: 'AM' },
  { id: 'coap', name: 'CoAP', category: 'iot', glyph: 'CO' },
  { id: 'lwm2m', name: 'LwM2M', category: 'iot', glyph: 'LW' },
  { id: 'http', name: 'HTTP / REST', category: 'network', glyph: 'HTP' },
  { id: 'websocket', name: 'WebSocket', category: 'network', glyph: 'WS' },
  { id: 'snmp', name: 'SNMP', category: 'network', glyph: 'SN' },
  { id: 'bacnet', name: 'BACnet', category: 'network', glyph: 'BC' },
  { id: 'raw', name: '自定义 (Raw TCP/串口)', category: 'network', glyph: 'RAW', hint: '透传字节流' },
  { id: 'iec104', name: 'IEC 60870-5-104', category: 'power', glyph: '104', hint: 'TCP 2404 · 电力远动' },
  { id: 'iec61850', name: 'IEC 61850 (MMS)', category: 'power', glyph: '850' },
  { id: 'dnp3', name: 'DNP3', category: 'power', glyph: 'D3' },
  { id: 'dlt645', name: 'DL/T 645', category: 'power', glyph: '645', hint: '1997 · 2007 · 电能表' },
  { id: 'cjt188', name: 'CJ/T 188', category: 'power', glyph: '188', hint: '水/气/热表' },
  { id: 'mbus', name: 'M-Bus', category: 'power', glyph: 'MBu' },
]

/** The tiles, those without a served protocol marked planned. */
export function withServed(tiles: readonly Omit<CatalogEntry, 'planned'>[], served: readonly string[]): CatalogEntry[] {
  return tiles.map((t) => (served.includes(t.id) ? { ...t } : { ...t, planned: true }))
}

export function catalogQuery(text: string): string {
  return text.trim().toLowerCase()
}

export function entryMatches(entry: CatalogEntry, query: string): boolean {
  return query === '' || `${entry.name} ${entry.hint ?? ''} ${entry.glyph}`.toLowerCase().includes(query)
}

/** Entries listed for a category chip ("all" or one category) and a query. */
export function filterCatalog(items: readonly CatalogEntry[], category: CatalogCategory | 'all', text: string): CatalogEntry[] {
  const q = catalogQuery(text)
  return items.filter((e) => (category === 'all' || e.category === category) && entryMatches(e, q))
}

/** Category chips after "all": those with at least one entry matching the query, in category order. */
export function catalogChips(items: readonly CatalogEntry[], text: string): CatalogCategory[] {
  const q = catalogQuery(text)
  return CATEGORY_ORDER.filter((c) => items.some((e) => e.category === c && entryMatches(e, q)))
}
