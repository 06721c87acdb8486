import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'

vi.mock('../lib/bridge.js', () => ({
  invoke: vi.fn(),
  writeClipboard: vi.fn(),
  currentWindow: { close: vi.fn() },
}))

import { currentWindow, invoke, writeClipboard } from '../lib/bridge.js'
import Diag from './Diag.vue'

const REPORT = 'Velmora·导播中控 · 诊断信息\n版本：0.1.0'

function answer({ diag = () => Promise.resolve(REPORT), openDir = () => Promise.resolve(null) } = {}) {
  invoke.mockImplementation((name) => {
    if (name === 'get_diagnostics') return diag()
    if (name === 'open_config_dir') return openDir()
    return Promise.reject(`Command ${name} not found`)
  })
}

const status = (w) => w.find('.status').text()
const button = (w, text) => w.findAll('button').find((b) => b.text() === text)

describe('Diag', () => {
  beforeEach(() => {
    vi.useFakeTimers()
    invoke.mockReset()
    writeClipboard.mockReset()
    currentWindow.close.mockReset()
  })
  afterEach(() => vi.useRealTimers())

  it('shows the lines added while it is up, without copying them again', async () => {
    let report = REPORT
    answer({ diag: () => Promise.resolve(report) })
    writeClipboard.mockResolvedValue(null)
    const w = mount(Diag)
    await flushPromises()
    report = REPORT + '\n[缺文件] 开场/a.png 显示不出来'
    await vi.advanceTimersByTimeAsync(2000)
    await flushPromises()
    expect(w.find('textarea').element.value).toBe(report)
    expect(writeClipboard).toHaveBeenCalledTimes(1)
    w.unmount()
  })

  it('shows the report and copies it without a click, then clears the status', async () => {
    answer()
    writeClipboard.mockResolvedValue(null)
    const w = mount(Diag)
    await flushPromises()
    expect(w.find('h1').text()).toBe('🩺 诊断信息')
    expect(w.find('textarea').element.value).toBe(REPORT)
    expect(w.find('textarea').attributes('readonly')).toBeDefined()
    expect(writeClipboard).toHaveBeenCalledWith(REPORT)
    expect(status(w)).toBe('✓ 已自动复制到剪贴板')
    vi.advanceTimersByTime(2499)
    await flushPromises()
    expect(status(w)).toBe('✓ 已自动复制到剪贴板')
    vi.advanceTimersByTime(1)
    await flushPromises()
    expect(status(w)).toBe('')
    expect(w.find('.note').text()).toBe('不含任何 API Key 明文，可放心复制发客服。')
  })

  it('shows the failure text when the report cannot be read and still copies it', async () => {
    answer({ diag: () => Promise.reject('state not managed') })
    writeClipboard.mockResolvedValue(null)
    const w = mount(Diag)
    await flushPromises()
    expect(w.find('textarea').element.value).toBe('读取诊断信息失败：state not managed')
    expect(writeClipboard).toHaveBeenCalledWith('读取诊断信息失败：state not managed')
  })

  it('shows nothing when the clipboard is not available at open', async () => {
    answer()
    writeClipboard.mockRejectedValue('no clipboard')
    const w = mount(Diag)
    await flushPromises()
    expect(w.find('textarea').element.value).toBe(REPORT)
    expect(status(w)).toBe('')
  })

  it('copies again on the button, and keeps a failure message until the next status', async () => {
    answer()
    writeClipboard.mockResolvedValue(null)
    const w = mount(Diag)
    await flushPromises()
    await button(w, '📋 复制').trigger('click')
    await flushPromises()
    expect(status(w)).toBe('✓ 已复制，可粘贴发给客服')
    vi.advanceTimersByTime(2000)
    await flushPromises()
    expect(status(w)).toBe('')

    writeClipboard.mockRejectedValue('denied')
    await button(w, '📋 复制').trigger('click')
    await flushPromises()
    expect(status(w)).toBe('复制失败，请手动全选复制')
    vi.advanceTimersByTime(10000)
    await flushPromises()
    expect(status(w)).toBe('复制失败，请手动全选复制')
  })

  it('a new status is not cleared by the timer of an older one', async () => {
    answer()
    writeClipboard.mockResolvedValue(null)
    const w = mount(Diag)
    await flushPromises()
    vi.advanceTimersByTime(2000)
    writeClipboard.mockRejectedValue('denied')
    await button(w, '📋 复制').trigger('click')
    await flushPromises()
    vi.advanceTimersByTime(1000)
    await flushPromises()
    expect(status(w)).toBe('复制失败，请手动全选复制')
  })

  it('opens the settings folder and closes the window, ignoring failures', async () => {
    answer({ openDir: () => Promise.reject('no explorer') })
    writeClipboard.mockResolvedValue(null)
    currentWindow.close.mockRejectedValue('window not found')
    const w = mount(Diag)
    await flushPromises()
    await button(w, '打开配置目录').trigger('click')
    await button(w, '关闭').trigger('click')
    await flushPromises()
    expect(invoke).toHaveBeenCalledWith('open_config_dir')
    expect(currentWindow.close).toHaveBeenCalled()
  })
})
