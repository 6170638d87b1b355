import { computed, type ComputedRef } from 'vue'
import { PROTOCOLS, type DeviceKind } from '../protocols/registry'
import type { ProtocolRuntime as Runtime, SidebarEntry as Entry } from '../protocols/types'
import { useI18nStore } from './i18n'

export type ProtocolRuntime = Runtime<DeviceKind>
export type SidebarEntry = Entry<DeviceKind>

/** Every protocol's project store as the shell sees it, in the registry's order. */
export function useProtocols(): ComputedRef<ProtocolRuntime[]> {
  const i18n = useI18nStore()
  return computed(() => PROTOCOLS.map((p): ProtocolRuntime => p.runtime(i18n.t)))
}
