import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { reactive } from 'vue'

vi.mock('../../lib/bridge.js', () => ({
  convertFileSrc: (p) => 'asset://' + p,
  invoke: vi.fn(() => Promise.resolve('')),
}))
import PreviewPlayer from './PreviewPlayer.vue'

const TPL = { id: 2, name: '飞入', enter_from: 'left', enter_scale: 0.2, enter_secs: 1, enter_actions: ['pop'], exit_to: 'br', exit_scale: 0.4, exit_secs: 0.5, exit_actions: [] }

async function open(files, templates = [TPL]) {
  const state = reactive({
    workspace: '/ws', room: 'A', subStyle: {}, templates,
    sections: [{ path: 's1', title: '0001 开场', items: [{ desc: '片头', files, anim_id: 2 }] }],
  })
  const w = mount(PreviewPlayer, { props: { dialog: { si: 0, ii: 0 } }, global: { provide: { editor: { state, closeDialog: vi.fn() } } } })
  await flushPromises()
  return { w, style: () => w.find('.anim').element.style }
}

describe('preview player animation', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('a picture enters, leaves 3 s after the entry and the stage resets half a second after the exit', async () => {
    const { w, style } = await open(['a.png'])
    expect([style().transform, style().animation]).toEqual(['none', 'velmora-pop 1s ease 0s 1 normal both'])
    await vi.advanceTimersByTimeAsync(3999)
    expect(style().transform).toBe('none')
    await vi.advanceTimersByTimeAsync(1)
    expect(style().transform).toBe('translate(130%, 130%) scale(0.4)')
    await vi.advanceTimersByTimeAsync(1000)
    expect(style().transform).toBe('')
    await w.find('button.replay').trigger('click')
    await flushPromises()
    expect(style().animation).toBe('velmora-pop 1s ease 0s 1 normal both')
    w.unmount()
  })

  it('with a sound the end of the sound starts the exit, not a timer; closing stops the timers', async () => {
    const { w, style } = await open(['a.png', 'a.mp3'])
    await vi.advanceTimersByTimeAsync(10000)
    expect(style().transform).toBe('none')
    await w.find('audio').trigger('ended')
    expect(style().transform).toBe('translate(130%, 130%) scale(0.4)')
    w.unmount()
    expect(vi.getTimerCount()).toBe(0)
  })

  it('without a template nothing moves and no replay is offered', async () => {
    const { w, style } = await open(['a.png'], [])
    expect([style().transform, w.find('button.replay').exists()]).toEqual(['', false])
    w.unmount()
  })
})
