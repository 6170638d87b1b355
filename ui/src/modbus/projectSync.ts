import type { ModbusDevice } from '../lib/modbus'
import { useModbusProjectStore } from './modbusProject'

/**
 * Stores the project after a watch-window change when the device's accessible addresses follow
 * its windows ("custom" registers); a "full" device does not need the core to know its windows.
 */
export async function syncDeviceWindows(deviceId: string): Promise<void> {
  const project = useModbusProjectStore()
  const device = project.deviceOf(deviceId)
  if (device?.registers === 'custom') await project.upsertDevice({ ...device })
}

export async function storeSimulations(device: ModbusDevice, simulations: unknown[]): Promise<boolean> {
  return (await useModbusProjectStore().upsertDevice({ ...device, simulations })) === true
}
