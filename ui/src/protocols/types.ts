// What the shell needs of one protocol. Each protocol's folder has a `protocol.ts` that answers it
// once; the sidebar, the workspace, the device dialogs, the start-up, the status bar and the project
// file read the bindings from the registry and name no protocol themselves.
import type { Component } from 'vue'
import type { DeviceFault } from '../lib/deviceFaults'
import type { DeviceDisplay, Translate } from '../lib/display'
import type { MemberTarget, TopTarget } from '../lib/projectFile'

export interface SidebarEntry<K extends string = string> {
  kind: K
  id: string
  name: string
  /** Serving: started, and not ended by itself since. */
  running: boolean
  /** Its start or stop, asked from this page, is not answered yet. */
  switching: boolean
  /** Why it does not serve although asked to (a refused start, a serial line gone), else null. */
  fault: DeviceFault | null
  display: DeviceDisplay
  /** The unit the selection carries (fixed Modbus unit), else null. */
  unit: number | null
}

/** The shell's view of one protocol's project store. */
export interface ProtocolRuntime<K extends string = string> {
  kind: K
  loaded: boolean
  entries: SidebarEntry<K>[]
  deviceCount: number
  running: boolean
  error: string | null
  startAll(): Promise<void>
  stopAll(): Promise<void>
  startDevice(id: string): Promise<void>
  stopDevice(id: string): Promise<void>
  removeDevice(id: string): Promise<unknown>
}

/** What the status bar adds up over the protocols that report to it. */
export interface BarCounts {
  devices: number
  rx: number
  tx: number
  rxBytes: number
  txBytes: number
  lost: number
}

export interface ProtocolBinding<K extends string = string> {
  /** The selection's kind (`ui.activeKind`) and the workspace views' `data-view` prefix. */
  kind: K
  /** The catalog tile that creates a device of this protocol. */
  catalogId: string
  /** The events carrying its traffic records: thinned for a page that is behind, counted when lost. */
  traffic: readonly string[]
  /** The project store as the sidebar and the shell see it (read inside a computed). */
  runtime(t: Translate): ProtocolRuntime<K>
  /** Subscribes the protocol's events; resolves once the event stream is open. */
  listen(): Promise<void>
  /** Takes the project (the cached one, else the core's) and which devices run. */
  load(): Promise<void>
  views: { data: Component; frames: Component }
  /** The data view's props, given the selected device when it is one of this protocol's, else null. */
  dataProps(deviceId: string | null): Record<string, unknown>
  /** The device dialog: props `show` and `editing`; events `update:show` and `pick-protocol`. */
  dialog: Component
  /** The record the dialog edits, by device id. */
  editing(deviceId: string): unknown
  /** Its dialog starts with the protocol catalog (given as its prop `catalog`): a new device of any protocol begins there. */
  hostsCatalog?: boolean
  /** Its member of the combined project file; exactly one protocol's project is the file's top level instead. */
  fileMember?: MemberTarget
  fileTop?: TopTarget
  /** The ids of its devices, which new devices avoid. */
  deviceIds(): string[]
  /** The TCP ports its devices take, which new devices avoid. */
  tcpPorts(): number[]
  /** Its part of the status bar; protocols without one show their counts in their own workspace. */
  statusBar?: {
    counts(): BarCounts
    /** The status bar's address text for a selected device of this protocol. */
    unitText?(deviceId: string, t: Translate): string
  }
}

/** Checks a binding; its kind is given as the type argument (`defineProtocol<'dlt'>`), so the registry knows the kinds. */
export function defineProtocol<K extends string>(binding: ProtocolBinding<K>): ProtocolBinding<K> {
  return binding
}
