import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'

vi.mock('../lib/bridge.js', () => ({ invoke: vi.fn() }))

import { invoke } from '../lib/bridge.js'
import Pointer from './Pointer.vue'

const REC = {
  x: 0.5, y: 0.25, draw: false, color: '', width: 3, visible: true, clear_gen: 0, real_control: false,
  arrow_color: '', arrow_size: 68, tool: '', text: '', text_x: 0.5, text_y: 0.5, text_editing: false,
  text_commit_gen: 0,
}

// Answers each poll with the next record of `answers` (the last one repeats);
// a string rejects.
function fixture(answers) {
  let k = 0
  invoke.mockImplementation(() => {
    const a = answers[Math.min(k++, answers.length - 1)]
    return typeof a === 'string' ? Promise.reject(a) : Promise.resolve(a)
  })
  return mount(Pointer, { attachTo: document.body })
}

async function polls(ms) {
  const before = invoke.mock.calls.length
  await vi.advanceTimersByTimeAsync(ms)
  await flushPromises()
  return invoke.mock.calls.length - before
}

describe('Pointer', () => {
  beforeEach(() => {
    vi.useFakeTimers()
    invoke.mockReset()
  })
  afterEach(() => {
    vi.useRealTimers()
    document.body.innerHTML = ''
  })

  it('polls about every 16 ms while visible and every 120 ms while hidden or failing', async () => {
    const w = fixture([REC])
    await flushPromises()
    expect(invoke).toHaveBeenCalledWith('get_pointer_state')
    expect(await polls(160)).toBeGreaterThanOrEqual(8)
    w.unmount()

    invoke.mockReset()
    const hidden = fixture([{ ...REC, visible: false }])
    await flushPromises()
    const n = await polls(480)
    expect(n).toBeGreaterThanOrEqual(3)
    expect(n).toBeLessThanOrEqual(5)
    hidden.unmount()

    invoke.mockReset()
    const failing = fixture(['state not managed'])
    await flushPromises()
    expect(await polls(480)).toBeLessThanOrEqual(5)
    failing.unmount()
  })

  it('shows the arrow at the pointer, a dot while drawing, nothing under real control or when hidden', async () => {
    const w = fixture([REC, { ...REC, draw: true, width: 8, color: '#00ff00' }, { ...REC, real_control: true }, { ...REC, visible: false }])
    await flushPromises()
    const arrow = w.find('svg.ptr-arrow')
    expect(arrow.exists()).toBe(true)
    expect(arrow.attributes('width')).toBe('68')
    await polls(16)
    const dot = w.find('.ptr-dot')
    expect(dot.exists()).toBe(true)
    expect(dot.element.style.width).toBe('16px')
    await polls(16)
    expect(w.find('.ptr-dot').exists() || w.find('svg.ptr-arrow').exists()).toBe(false)
    await polls(16)
    expect(w.find('svg.ptr-arrow').exists()).toBe(false)
    w.unmount()
  })

  it('stops polling when unmounted', async () => {
    const w = fixture([REC])
    await flushPromises()
    w.unmount()
    expect(await polls(500)).toBe(0)
  })
})
