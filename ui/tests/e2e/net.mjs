// A TCP port free on every local address at the time of the call, for devices the tests start.
import { createServer } from 'node:net'

export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer()
    probe.once('error', reject)
    probe.listen(0, '0.0.0.0', () => {
      const { port } = probe.address()
      probe.close(() => resolve(port))
    })
  })
}
