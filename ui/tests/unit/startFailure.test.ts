import { describe, expect, it } from 'vitest'
import { faultDetail, faultReason } from '../../src/lib/deviceFaults'
import { devicesNamed, startFailedText } from '../../src/lib/startFailure'

// The core's texts as each protocol words a listener it could not open.
const denied = 'I/O error: failed to bind TCP listener 0.0.0.0:502: Permission denied (os error 13)'
const taken = "device 'dlt-1' failed: I/O error: failed to bind TCP listener 0.0.0.0:2404: Address already in use (os error 98)"
const noAddress = 'transport: I/O error: failed to bind TCP listener 10.9.9.9:4840: Cannot assign requested address (os error 99)'

describe('a start refused because the port could not be opened', () => {
  it.each([
    ['en', 'proj.startFailed', denied, `Start failed: ${denied}\nPort 502 is below 1024, which needs administrator rights: give the device a port of 1024 or above in its settings (such as 1502), or run the program as administrator.`],
    ['zh', 'iec.startFailed', '传输错误:I/O error: failed to bind TCP listener 0.0.0.0:240: Permission denied (os error 13)',
      '启动失败:传输错误:I/O error: failed to bind TCP listener 0.0.0.0:240: Permission denied (os error 13)\n端口 240 低于 1024,只有管理员才能监听:请在设备设置中改用 1024 及以上的端口(例如 1240),或以管理员身份运行本程序。'],
    ['en', 'dlt.startFailed', taken, `Start failed: ${taken}\nPort 2404 is already taken by another program or another device of this project: stop that one first, or give this device another port in its settings.`],
    ['en', 'opcua.startFailed', 'failed to bind TCP listener [::1]:4840: Only one usage of each socket address is normally permitted. (os error 10048)',
      'Start failed: failed to bind TCP listener [::1]:4840: Only one usage of each socket address is normally permitted. (os error 10048)\nPort 4840 is already taken by another program or another device of this project: stop that one first, or give this device another port in its settings.'],
    ['en', 'opcua.startFailed', noAddress, `Start failed: ${noAddress}\nThis computer has no address 10.9.9.9: set the bind address to 0.0.0.0 (every address) or one of its own.`],
    // A port above 1024 refused (a policy of the system, not the port's number) and any other
    // failure keep the core's text alone.
    ['en', 'proj.startFailed', 'I/O error: failed to bind TCP listener 0.0.0.0:1502: Permission denied (os error 13)', 'Start failed: I/O error: failed to bind TCP listener 0.0.0.0:1502: Permission denied (os error 13)'],
    ['en', 'proj.startFailed', 'serial port /dev/ttyS9: No such file or directory (os error 2)', 'Start failed: serial port /dev/ttyS9: No such file or directory (os error 2)'],
    ['en', 'proj.startFailed', 'disk full', 'Start failed: disk full'],
    ['en', 'opcua.startFailed', 'transport: invalid endpoint URI: cannot parse IP: abc',
      'Start failed: transport: invalid endpoint URI: cannot parse IP: abc\n"abc" is not an IP address: set the bind address to 0.0.0.0 (every address), 127.0.0.1 (this computer only) or one of its own.'],
    // A serial port it could not open, as the core words it.
    ['en', 'dlt.startFailed', 'serial port open failed: open /dev/ttyS9 failed: No such file or directory',
      "Start failed: serial port open failed: open /dev/ttyS9 failed: No such file or directory\nThere is no serial port /dev/ttyS9 on this computer: plug the adapter in, or choose another port in the device's settings."],
    ['zh', 'proj.startFailed', "device 'm' failed: serial port open failed: open /dev/ttyUSB0 failed: Permission denied",
      "启动失败: device 'm' failed: serial port open failed: open /dev/ttyUSB0 failed: Permission denied\n没有打开串口 /dev/ttyUSB0 的权限:请把当前用户加入拥有该串口的用户组(多数 Linux 上为 dialout)后重新登录,或以管理员身份运行本程序。"],
    ['en', 'proj.startFailed', 'serial port open failed: open /dev/ttyUSB0 failed: Device or resource busy',
      "Start failed: serial port open failed: open /dev/ttyUSB0 failed: Device or resource busy\nThe serial port /dev/ttyUSB0 is in use by another program or another device of this project: close that one first, or choose another port in the device's settings."],
  ] as const)('%s %s: %s', (locale, key, e, expected) => {
    expect(startFailedText(locale, key, e)).toBe(expected)
  })
})

describe('a device that stopped serving by itself', () => {
  const gone = 'connection closed: serial port /dev/ttyUSB0 closed'
  const gonePlain = "The serial port /dev/ttyUSB0 went away while the device served (adapter unplugged?): plug it back in and start the device again, or choose another port in the device's settings."
  it.each([
    // On the card the reason is what to do; the tooltip keeps the core's text above it.
    ['en', gone, gonePlain, `${gone}\n${gonePlain}`],
    ['zh', gone, '串口 /dev/ttyUSB0 在设备运行时断开(串口设备被拔出?):请重新接上后再启动设备,或在设备设置中选择其他串口。', null],
    // Anything else, and a listener's text that only a refused start explains, keep the core's words.
    ['en', 'accept failed: too many open files', 'accept failed: too many open files', 'accept failed: too many open files'],
    ['en', 'I/O error: failed to bind TCP listener 0.0.0.0:2404: Address already in use (os error 98)', 'I/O error: failed to bind TCP listener 0.0.0.0:2404: Address already in use (os error 98)', null],
  ] as const)('%s %s', (locale, message, reason, detail) => {
    const fault = { message, startFailed: false }
    expect(faultReason(locale, fault)).toBe(reason)
    if (detail !== null) expect(faultDetail(locale, fault)).toBe(detail)
  })
})

describe('the devices a refused start of all of them names', () => {
  const devices = [{ id: 'a', port: 502 }, { id: 'b', port: 2404 }, { id: 'c', path: '/dev/ttyS9' }]
  const endpointOf = (d: (typeof devices)[number]) => ('path' in d ? { path: d.path as string } : { port: d.port })
  it.each([
    ['the device its id is quoted for', "unknown device 'b'", devices, ['b']],
    ['the device on the port that could not be opened', 'failed to bind TCP listener 0.0.0.0:502: Address already in use (os error 98)', devices, ['a']],
    ['the device on the serial port', 'serial port open failed: open /dev/ttyS9 failed: No such file or directory', devices, ['c']],
    ['none for a text that names none of several', 'out of memory', devices, []],
    ['the only device there is, whatever the text', 'out of memory', devices.slice(0, 1), ['a']],
  ] as const)('%s', (_, e, list, named) => {
    expect(devicesNamed(e, list, endpointOf)).toEqual(named)
  })
})
