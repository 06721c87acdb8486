import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'

const handlers = new Map()
vi.mock('../lib/bridge.js', () => ({
  invoke: vi.fn(),
  listen: vi.fn((name, fn) => {
    handlers.set(name, fn)
    return () => handlers.delete(name)
  }),
}))

import { invoke } from '../lib/bridge.js'
import SubtitleScreen from './SubtitleScreen.vue'

const STYLE = {
  bg_color: '#102030', bg_enabled: true, bg_opacity: 0.5, font_size: 40, line_offset: 1,
  outline_color: '#000000', outline_enabled: true, outline_width: 1, text_color: '#ffffff',
}

describe('SubtitleScreen', () => {
  beforeEach(() => {
    handlers.clear()
    invoke.mockReset()
  })

  it('shows the stored line when the event came before the view listened', async () => {
    invoke.mockResolvedValue({ style: STYLE, text: '  直播马上开始  ' })
    const w = mount(SubtitleScreen)
    await flushPromises()
    expect(invoke).toHaveBeenCalledWith('get_screen_subtitle')
    const bar = w.find('.sub-bar')
    expect(bar.text()).toBe('直播马上开始')
    expect(bar.element.textContent).toBe('  直播马上开始  ')
    const st = bar.element.style
    expect(st.fontSize).toBe('40px')
    expect(st.bottom).toBe('42px')
    expect(st.textShadow.split(',')).toHaveLength(8)
  })

  it('follows the events: an empty line removes the bar, the style stays when none comes', async () => {
    invoke.mockResolvedValue(null)
    const w = mount(SubtitleScreen)
    await flushPromises()
    expect(w.find('.sub-bar').exists()).toBe(false)
    handlers.get('velmora://screen-subtitle')({ style: STYLE, text: '第一句' })
    await flushPromises()
    expect(w.find('.sub-bar').text()).toBe('第一句')
    handlers.get('velmora://screen-subtitle')({ text: '第二句' })
    await flushPromises()
    expect(w.find('.sub-bar').element.style.fontSize).toBe('40px')
    handlers.get('velmora://screen-subtitle')({ style: STYLE, text: '' })
    await flushPromises()
    expect(w.find('.sub-bar').exists()).toBe(false)
  })

  it('a failed question leaves the defaults and an empty screen', async () => {
    invoke.mockRejectedValue('state not managed')
    const w = mount(SubtitleScreen)
    await flushPromises()
    expect(w.find('.sub-bar').exists()).toBe(false)
    handlers.get('velmora://screen-subtitle')({ text: 'x' })
    await flushPromises()
    expect(w.find('.sub-bar').element.style.fontSize).toBe('24px')
  })
})
