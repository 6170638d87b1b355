import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'
import { toProjectWindow, useWindowsStore, WINDOWS_KEY } from '../../../src/modbus/windows'

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
})

describe('watch windows', () => {
  it('names, activates and deletes windows as the data view expects', () => {
    const w = useWindowsStore()
    const a = w.createWindow('dev-1')
    const b = w.createWindow('dev-1')
    expect([a.name, b.name, a.config]).toEqual(['Window 1', 'Window 2', { functionCode: 3, unitId: null, start: 0, count: 10, format: 'dec' }])
    expect(w.activeWindow('dev-1')?.id).toBe(b.id)
    w.deleteWindow('dev-1', b.id)
    expect(w.activeWindow('dev-1')?.id).toBe(a.id)
    expect(w.createWindow('dev-1').name).toBe('Window 2')
    w.deleteWindow('dev-1', a.id)
    w.deleteWindow('dev-1', 3)
    expect(w.activeIdByDevice['dev-1']).toBe(0)
  })

  it('stores notes trimmed and removes empty ones; persists with members in order', () => {
    const w = useWindowsStore()
    const win = w.createWindow('dev-1', 'Pumps', { functionCode: 1, unitId: 2 })
    w.setNote('dev-1', win.id, 'coils:0', '  pump  ')
    w.setNote('dev-1', win.id, 'coils:1', 'x')
    w.setNote('dev-1', win.id, 'coils:1', '   ')
    const stored = JSON.parse(localStorage.getItem(WINDOWS_KEY)!)
    expect(Object.keys(stored)).toEqual(['windows', 'active'])
    expect(Object.keys(stored.windows['dev-1'][0])).toEqual(['id', 'name', 'deviceId', 'config', 'notes', 'showNotes'])
    expect(Object.keys(stored.windows['dev-1'][0].config)).toEqual(['functionCode', 'unitId', 'start', 'count', 'format'])
    expect(stored.windows['dev-1'][0].notes).toEqual({ 'coils:0': 'pump' })
    expect(toProjectWindow(w.windowsOf('dev-1')[0])).toEqual({
      id: `win-${win.id}`, area: 'coils', unit_id: 2, address: 0, quantity: 10, name: 'Pumps', format: 'dec', notes: { 'coils:0': 'pump' }, show_notes: true,
    })
  })

  it('hydrates project windows with their own ids or fallback ids, defaults filled', () => {
    const w = useWindowsStore()
    w.createWindow('dev-9')
    const back = w.hydrate('dev-1', [{ id: 'win-7', area: 'input_registers', unit_id: 4, address: 3, quantity: 2, format: 'float' }, { id: 7 }, {}])
    expect(back.map((x) => x.id)).toEqual([7, 3, 4])
    expect(back[0]).toEqual({
      id: 7, name: 'Window', deviceId: 'dev-1', config: { functionCode: 4, unitId: 4, start: 3, count: 2, format: 'float' }, notes: {}, showNotes: true,
    })
    expect(w.windowsOf('dev-1')).toEqual([])
  })

  it('gives a window copied under the number of an earlier one of its device a number of its own', () => {
    const w = useWindowsStore()
    const copied = { id: 'win-3', area: 'coils', address: 0, quantity: 8, name: 'Pumps' }
    // Fallback numbers counted from the store's counter may meet a number the list holds too.
    const a = w.hydrate('a', [copied, { ...copied, name: 'Pumps, copy' }, {}, { id: 'win-1' }])
    expect(a.map((x) => [x.id, x.name])).toEqual([[3, 'Pumps'], [4, 'Pumps, copy'], [5, 'Window'], [1, 'Window']])
    w.replaceAll([...a, ...w.hydrate('b', [copied])])
    w.deleteWindow('a', 3)
    expect(w.windowsOf('a').map((x) => x.name)).toEqual(['Pumps, copy', 'Window', 'Window'])
    expect(w.windowsOf('b').map((x) => x.id)).toEqual([3])
  })

  it('replaceAll groups by device, activates each first window and moves the counter on', () => {
    const w = useWindowsStore()
    w.replaceAll([...w.hydrate('a', [{ id: 'win-5' }, { id: 'win-2' }]), ...w.hydrate('b', [{ id: 'win-9' }])])
    expect(w.activeIdByDevice).toEqual({ a: 5, b: 9 })
    expect(w.createWindow('b').id).toBe(10)
  })

  it('takes the windows another page of the browser stored, so its next change keeps them, and keeps its own shown window', () => {
    const mine = useWindowsStore()
    const first = mine.createWindow('dev-1', 'Mine')
    mine.createWindow('dev-1', 'Second')
    mine.setActive('dev-1', first.id)
    // The other page, begun from the same storage, adds a window and renames the first.
    setActivePinia(createPinia())
    const other = useWindowsStore()
    const added = other.createWindow('dev-1', 'Theirs')
    other.renameWindow('dev-1', first.id, 'Renamed')
    const written = localStorage.getItem(WINDOWS_KEY)
    window.dispatchEvent(new StorageEvent('storage', { key: WINDOWS_KEY, newValue: written }))
    expect([mine.windowsOf('dev-1').map((w) => w.name), mine.activeWindow('dev-1')?.id]).toEqual([['Renamed', 'Second', 'Theirs'], first.id])
    const next = mine.createWindow('dev-1', 'Fourth')
    expect(next.id).toBeGreaterThan(added.id)
    expect(JSON.parse(localStorage.getItem(WINDOWS_KEY)!).windows['dev-1'].map((w: { name: string }) => w.name)).toEqual(['Renamed', 'Second', 'Theirs', 'Fourth'])
    // Another key's change is not theirs to follow.
    window.dispatchEvent(new StorageEvent('storage', { key: 'brask-one-locale', newValue: 'en' }))
    expect(mine.windowsOf('dev-1')).toHaveLength(4)
  })

  it('reads a stored map back, filling notes and showNotes, and ignores a broken one', () => {
    localStorage.setItem(WINDOWS_KEY, JSON.stringify({ windows: { d: [{ id: 4, name: 'W', deviceId: 'd', config: { functionCode: 1, unitId: null, start: 0, count: 5, format: 'hex' } }] }, active: { d: 4 } }))
    const w = useWindowsStore()
    expect(w.activeWindow('d')).toMatchObject({ id: 4, notes: {}, showNotes: true })
    expect(w.createWindow('d').id).toBe(5)
    setActivePinia(createPinia())
    localStorage.setItem(WINDOWS_KEY, '{oops')
    expect(useWindowsStore().windowsByDevice).toEqual({})
  })
})
