import type { ModbusDevice } from '../lib/modbus'
import { useProjectStore } from '../stores/project'

/**
 * Stores the project after a watch-window change when the device's accessible addresses follow
 * its windows ("custom" registers); a "full" device does not need the core to know its windows.
 */
export async function syncDeviceWindows(deviceId: string): Promise<void> {
  const project = useProjectStore()
  const device = project.deviceOf(deviceId)
  if (device?.registers === 'custom') await project.upsertDevice({ ...device })
}

export async function storeSimulations(device: ModbusDevice, simulations: unknown[]): Promise<boolean> {
  return (await useProjectStore().upsertDevice({ ...device, simulations })) === true
}
