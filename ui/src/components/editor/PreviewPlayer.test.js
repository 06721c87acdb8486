import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { reactive } from 'vue'

vi.mock('../../lib/bridge.js', () => ({
  convertFileSrc: (p) => 'asset://' + p,
  invoke: vi.fn(() => Promise.resolve('')),
}))
import PreviewPlayer from './PreviewPlayer.vue'
import { fakeCanvas } from '../../test_support/fake_canvas.js'

const TPL = { id: 2, name: '飞入', enter_from: 'left', enter_scale: 0.2, enter_secs: 1, enter_actions: ['pop'], exit_to: 'br', exit_scale: 0.4, exit_secs: 0.5, exit_actions: [] }

async function open(files, templates = [TPL]) {
  const state = reactive({
    workspace: '/ws', room: 'A', subStyle: {}, templates,
    sections: [{ path: 's1', title: '0001 开场', items: [{ desc: '片头', files, anim_id: 2 }] }],
  })
  const w = mount(PreviewPlayer, { props: { dialog: { si: 0, ii: 0 } }, global: { provide: { editor: { state, closeDialog: vi.fn() } } } })
  await flushPromises()
  return {
    w,
    style: () => w.find('.anim').element.style,
    holder: () => w.find('.holder').element.style,
    canvas: () => w.find('canvas.fx').element.style,
  }
}

describe('preview player animation', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('a picture enters, leaves 3 s after the entry and the stage resets half a second after the exit', async () => {
    const { w, style, holder } = await open(['a.png'])
    expect([style().transform, holder().animation]).toEqual(['none', 'velmora-pop 1s ease both'])
    await vi.advanceTimersByTimeAsync(3999)
    expect(style().transform).toBe('none')
    await vi.advanceTimersByTimeAsync(1)
    expect(style().transform).toBe('translate(130%, 130%) scale(0.4)')
    await vi.advanceTimersByTimeAsync(1000)
    expect([style().transform, holder().animation]).toEqual(['', 'none'])
    await w.find('button.replay').trigger('click')
    await flushPromises()
    expect(holder().animation).toBe('velmora-pop 1s ease both')
    w.unmount()
  })

  it('a mirrored exit replays the entry effect reversed, after a layout without it', async () => {
    const { w, holder } = await open(['a.png'], [{ ...TPL, exit_actions: ['mirror'] }])
    const el = w.find('.holder').element
    const layouts = []
    Object.defineProperty(el, 'offsetWidth', { configurable: true, get: () => (layouts.push(el.style.animation), 320) })
    await vi.advanceTimersByTimeAsync(4000)
    await flushPromises()
    // The browser restarts the entry's "velmora-pop" only when a style pass saw it gone.
    expect(layouts.at(-1)).toBe('none')
    expect(holder().animation).toBe('velmora-pop 0.5s ease 0s 1 reverse both')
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

describe('preview player canvas effects', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => {
    vi.useRealTimers()
    vi.restoreAllMocks()
  })

  // Band height of the first blind in each frame drawn so far: the effect value × band.
  const bands = (draws) => draws.filter((_, k) => k % 14 === 0).map((args) => args[8])
  const CV = { ...TPL, enter_actions: ['cvBlinds', 'pop'], exit_actions: ['mirror'] }

  it('the entry draws the picture growing in over the hidden holder, which shows when it ends; the mirrored exit draws it shrinking', async () => {
    const { draws } = fakeCanvas(320, 180)
    const { w, holder, canvas } = await open(['a.png'], [CV])
    expect([holder().visibility, holder().animation, canvas().display]).toEqual(['hidden', 'velmora-pop 1s ease both', 'block'])
    await vi.advanceTimersByTimeAsync(500)
    expect(draws[0][0]).toBe(w.find('img').element)
    const entering = bands(draws)
    expect(entering.at(-1)).toBeGreaterThan(entering[0])
    await vi.advanceTimersByTimeAsync(600)
    expect([holder().visibility, canvas().display]).toEqual(['visible', 'none'])
    expect(bands(draws).at(-1)).toBeCloseTo(180 / 14)

    draws.length = 0
    await vi.advanceTimersByTimeAsync(2900) // the exit starts 3 s after the 1 s entry
    expect([holder().visibility, holder().animation, canvas().display]).toEqual(['hidden', 'velmora-pop 0.5s ease 0s 1 reverse both', 'block'])
    await vi.advanceTimersByTimeAsync(300)
    const leaving = bands(draws)
    expect(leaving.at(-1)).toBeLessThan(leaving[0])
    await vi.advanceTimersByTimeAsync(250)
    expect([holder().visibility, canvas().display]).toEqual(['hidden', 'none']) // gone until the stage resets
    await vi.advanceTimersByTimeAsync(500)
    expect([holder().visibility, holder().animation]).toEqual(['visible', 'none'])
    w.unmount()
  })

  it('a replay restarts the drawing as one run, and closing mid-effect leaves no frame callback or timer', async () => {
    const { draws } = fakeCanvas(320, 180)
    const { w, holder, canvas } = await open(['a.png', 'a.mp3'], [CV])
    await vi.advanceTimersByTimeAsync(400)
    await w.find('button.replay').trigger('click')
    await flushPromises()
    draws.length = 0
    await vi.advanceTimersByTimeAsync(16)
    expect(draws.length).toBe(14) // one frame of one run: the replaced run draws no more
    expect(holder().visibility).toBe('hidden')
    w.unmount()
    expect([vi.getTimerCount(), canvas().display]).toEqual([0, 'none'])
  })

  it('closing between a replay and its first layout starts no effect and no exit timer', async () => {
    const { draws } = fakeCanvas(320, 180)
    const { w } = await open(['a.png'], [CV])
    w.find('button.replay').element.click()
    w.unmount()
    await flushPromises()
    expect(vi.getTimerCount()).toBe(0)
    draws.length = 0
    await vi.advanceTimersByTimeAsync(5000)
    expect(draws.length).toBe(0)
  })

  it.each([
    ['a holder below 2 px', ['a.png'], [1, 180]],
    ['an item with only sound', ['a.mp3'], [320, 180]],
  ])('%s skips the drawing and keeps the holder shown', async (_, files, size) => {
    const { draws } = fakeCanvas(...size)
    const { w, holder } = await open(files, [CV])
    await vi.advanceTimersByTimeAsync(500)
    expect([draws.length, holder().visibility, holder().animation]).toEqual([0, 'visible', 'velmora-pop 1s ease both'])
    w.unmount()
  })

  it('a video is drawn from its own element and its end starts the leaving effect', async () => {
    const { draws } = fakeCanvas(320, 180)
    const { w, holder } = await open(['a.mp4'], [CV])
    await vi.advanceTimersByTimeAsync(1100)
    expect(draws[0][0]).toBe(w.find('video').element)
    expect(holder().visibility).toBe('visible')
    await w.find('video').trigger('ended')
    expect(holder().visibility).toBe('hidden')
    w.unmount()
    expect(vi.getTimerCount()).toBe(0)
  })
})
