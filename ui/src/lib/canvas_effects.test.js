import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { canvasEffectRunner, runCanvasEffect } from './canvas_effects.js'

// Display frames are driven by hand: frame(ms) runs the pending callback at
// that time stamp.
let pending = null
const frame = (now) => {
  const cb = pending
  pending = null
  cb(now)
}

// A canvas whose context records drawImage calls.
function fakeCanvas() {
  const draws = []
  const ctx = new Proxy({}, { get: (own, key) => (key === 'drawImage' ? (...a) => draws.push(a) : () => {}) })
  return { canvas: { style: {}, width: 0, height: 0, getContext: () => ctx }, draws }
}

describe('canvas effect runs', () => {
  beforeEach(() => {
    vi.stubGlobal('requestAnimationFrame', (cb) => {
      pending = cb
      return 1
    })
    vi.stubGlobal('cancelAnimationFrame', () => {
      pending = null
    })
  })
  afterEach(() => {
    vi.unstubAllGlobals()
    pending = null
  })

  it('draws the whole picture once it has loaded, also when it had no size at the start', () => {
    const { canvas, draws } = fakeCanvas()
    const picture = { naturalWidth: 0, naturalHeight: 0 }
    const done = vi.fn()
    runCanvasEffect(canvas, picture, 'cvStar', true, 0.5, 800, 450, done)
    frame(0)
    Object.assign(picture, { naturalWidth: 1600, naturalHeight: 900 })
    frame(100)
    expect(draws.at(-1).slice(1)).toEqual([0, 0, 1600, 900, 0, 0, 800, 450])
    frame(600)
    expect(done).toHaveBeenCalledTimes(1)
    expect(canvas.style.display).toBe('none')
  })

  it('covers the holder at its layout size while the stage around it is scaled down', () => {
    // An entry starts with the stage at its anchor, scaled by the entry scale:
    // on screen the holder is 2 % of its size.
    const holder = {
      offsetWidth: 800,
      offsetHeight: 450,
      getBoundingClientRect: () => ({ width: 16, height: 9 }),
    }
    const { canvas } = fakeCanvas()
    const hidden = []
    const runner = canvasEffectRunner((h) => hidden.push(h))
    expect(runner.startOver(holder, canvas, { naturalWidth: 800, naturalHeight: 450 }, 'cvBlinds', true, 0.5)).toBe(true)
    expect([canvas.style.width, canvas.style.height]).toEqual(['800px', '450px'])
    expect(hidden).toEqual([false, true])
    runner.stop()
    expect(pending).toBe(null)
    expect(hidden.at(-1)).toBe(false)
  })
})
