import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'

vi.mock('../../lib/bridge.js', () => ({
  invoke: vi.fn(),
  writeClipboard: vi.fn(),
}))

import { invoke } from '../../lib/bridge.js'
import DiagPanel from './DiagPanel.vue'

const REPORT = 'Velmora·导播中控 · 诊断信息\n版本：0.1.0'
const LINE = '\n[缺文件] 开场/a.png 显示不出来'

let hidden = false
const reads = () => invoke.mock.calls.filter(([n]) => n === 'get_diagnostics').length

async function openPanel(diag) {
  invoke.mockImplementation((name) => (name === 'get_diagnostics' ? diag() : Promise.reject(`Command ${name} not found`)))
  const editor = { closeDialog: vi.fn() }
  const w = mount(DiagPanel, { props: { dialog: { kind: 'diag' } }, global: { provide: { editor } } })
  await flushPromises()
  return w
}
const shown = (w) => w.find('textarea.diag-text').element.value

describe('the editor’s diagnostics panel', () => {
  beforeEach(() => {
    vi.useFakeTimers()
    invoke.mockReset()
    hidden = false
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden })
  })
  afterEach(() => {
    vi.useRealTimers()
    delete document.hidden
  })

  it('shows the lines added while it is open, as the diagnostics window does', async () => {
    let report = REPORT
    const w = await openPanel(() => Promise.resolve(report))
    expect(shown(w)).toBe(REPORT)
    report = REPORT + LINE
    await vi.advanceTimersByTimeAsync(2000)
    await flushPromises()
    expect(shown(w)).toBe(REPORT + LINE)
    // A failed read keeps the report shown.
    invoke.mockImplementation(() => Promise.reject('state not managed'))
    await vi.advanceTimersByTimeAsync(2000)
    await flushPromises()
    expect(shown(w)).toBe(REPORT + LINE)
    w.unmount()
  })

  it('asks nothing while its window is hidden, nor once it is closed', async () => {
    let report = REPORT
    const w = await openPanel(() => Promise.resolve(report))
    hidden = true
    report = REPORT + LINE
    const before = reads()
    await vi.advanceTimersByTimeAsync(6000)
    expect(reads()).toBe(before)
    expect(shown(w)).toBe(REPORT)
    hidden = false
    await vi.advanceTimersByTimeAsync(2000)
    await flushPromises()
    expect(shown(w)).toBe(REPORT + LINE)
    w.unmount()
    const after = reads()
    await vi.advanceTimersByTimeAsync(10000)
    expect(reads()).toBe(after)
  })

  it('shows why when the report cannot be read at opening, and the report once it can', async () => {
    let fail = true
    const w = await openPanel(() => (fail ? Promise.reject('state not managed') : Promise.resolve(REPORT)))
    expect(shown(w)).toBe('读取诊断信息失败：state not managed')
    fail = false
    await vi.advanceTimersByTimeAsync(2000)
    await flushPromises()
    expect(shown(w)).toBe(REPORT)
    w.unmount()
  })
})
