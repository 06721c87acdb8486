import { describe, expect, it } from 'vitest'
import { MAX_ROUNDS, PaintWord, mediaShows, pictureDecoded, twoFrames, videoFrameReady } from './paint_word.js'

// A page whose media and frames the test drives by hand: each step is
//   ['life', gen, stage]   the program's word on the window's life
//   ['ready']              the media can be drawn (every wait so far resolves)
//   ['frame']              the page produces a frame (every frame wait resolves)
//   ['unsettle', n]        the next n looks after a frame find the media moving
//   ['drawn', yes]         the page's frames hold the media already (or not)
//   ['shows', yes]         the media has pixels to show (or not)
//   ['failed']             the media fails now
// Answers the words reported, in order: [generation, shows].
async function page(steps) {
  let readyWaits = []
  let frameWaits = []
  let isReady = false
  let unsettled = 0
  let drawn = false
  let shows = false
  const said = []
  const word = new PaintWord({
    ready: () => (isReady ? Promise.resolve() : new Promise((r) => readyWaits.push(r))),
    frames: () => new Promise((r) => frameWaits.push(r)),
    settled: () => (unsettled > 0 ? (unsettled--, false) : true),
    drawn: () => drawn,
    shows: () => shows,
    report: (gen, withPixels) => said.push([gen, withPixels]),
  })
  const settle = () => new Promise((r) => setTimeout(r, 0))
  for (const [what, a, b] of steps) {
    if (what === 'life') word.heard({ gen: a, stage: b })
    else if (what === 'ready') {
      isReady = true
      for (const r of readyWaits.splice(0)) r()
    } else if (what === 'frame') for (const r of frameWaits.splice(0)) r()
    else if (what === 'unsettle') unsettled = a
    else if (what === 'drawn') drawn = a
    else if (what === 'shows') shows = a
    else if (what === 'failed') word.failed()
    await settle()
  }
  return said
}

describe('PaintWord', () => {
  const cases = [
    {
      name: 'a show is said only once its media is ready and a frame followed',
      steps: [['life', 1, 'mapping'], ['frame'], ['ready']],
      said: [],
    },
    {
      name: 'ready, then a frame: said with its generation',
      steps: [['life', 1, 'mapping'], ['ready'], ['frame']],
      said: [1],
    },
    {
      name: 'a show heard again (mapping, then shown) is said once',
      steps: [['life', 1, 'mapping'], ['ready'], ['life', 1, 'shown'], ['frame'], ['frame']],
      said: [1],
    },
    {
      name: 'a hide before the frame voids the word',
      steps: [['life', 1, 'mapping'], ['ready'], ['life', 2, 'hidden'], ['frame']],
      said: [],
    },
    {
      name: 'a later show while an earlier one waits: only the later is said',
      steps: [['life', 1, 'mapping'], ['life', 2, 'hidden'], ['life', 3, 'mapping'], ['ready'], ['frame']],
      said: [3],
    },
    {
      name: 'each show of a reused window is said',
      steps: [
        ['life', 1, 'mapping'], ['ready'], ['frame'],
        ['life', 2, 'hidden'], ['life', 3, 'mapping'], ['frame'],
        ['life', 4, 'exiting'], ['life', 5, 'hidden'], ['life', 6, 'mapping'], ['frame'],
      ],
      said: [1, 3, 6],
    },
    {
      name: 'an older word heard late paints nothing',
      steps: [['life', 3, 'mapping'], ['ready'], ['frame'], ['life', 2, 'mapping'], ['frame']],
      said: [3],
    },
    {
      name: 'media moving after the frame (a seek back): said after a frame where it holds still',
      steps: [['unsettle', 2], ['life', 1, 'mapping'], ['ready'], ['frame'], ['frame'], ['frame']],
      said: [1],
    },
    {
      name: 'media moving still after the frame: not said yet',
      steps: [['unsettle', 2], ['life', 1, 'mapping'], ['ready'], ['frame'], ['frame']],
      said: [],
    },
    {
      name: 'frames that hold the media already: said at once, without waiting for media or frames',
      steps: [['drawn', true], ['life', 1, 'mapping']],
      said: [1],
    },
    {
      name: 'a show heard while the frames do not hold the media waits for them',
      steps: [['life', 1, 'mapping'], ['drawn', true], ['life', 2, 'hidden'], ['drawn', false], ['life', 3, 'mapping']],
      said: [],
    },
    {
      name: 'media that never holds still is said after the last round',
      steps: [['unsettle', 1000], ['life', 1, 'shown'], ['ready'], ...Array(MAX_ROUNDS).fill(['frame'])],
      said: [1],
    },
    {
      name: 'a medium that fails after a word with pixels is said again without them, once',
      steps: [['shows', true], ['life', 1, 'mapping'], ['ready'], ['frame'], ['shows', false], ['failed'], ['failed']],
      words: [[1, true], [1, false]],
    },
    {
      name: 'a failure before the word: the word says no pixels, and nothing more',
      steps: [['shows', true], ['life', 1, 'mapping'], ['shows', false], ['failed'], ['ready'], ['frame']],
      words: [[1, false]],
    },
    {
      name: 'a failure after a word without pixels says nothing again',
      steps: [['life', 1, 'mapping'], ['ready'], ['frame'], ['failed']],
      words: [[1, false]],
    },
    {
      name: 'a failure while a later show is painted: the earlier word stands, the later says no pixels',
      steps: [
        ['shows', true], ['life', 1, 'mapping'], ['ready'], ['frame'],
        ['life', 2, 'hidden'], ['life', 3, 'mapping'], ['shows', false], ['failed'], ['frame'],
      ],
      words: [[1, true], [3, false]],
    },
  ]
  for (const c of cases)
    it(c.name, async () => {
      const words = await page(c.steps)
      if (c.words) expect(words).toEqual(c.words)
      else expect(words.map(([gen]) => gen)).toEqual(c.said)
    })
})

describe('the waits', () => {
  it('twoFrames resolves after the second frame only', async () => {
    const queued = []
    let done = false
    twoFrames((f) => queued.push(f)).then(() => (done = true))
    queued.shift()()
    await Promise.resolve()
    expect(done).toBe(false)
    queued.shift()()
    await Promise.resolve()
    expect(done).toBe(true)
  })

  it('pictureDecoded resolves on decode and on its failure, and without an element', async () => {
    await expect(pictureDecoded({ decode: () => Promise.resolve() })).resolves.toBeUndefined()
    await expect(pictureDecoded({ decode: () => Promise.reject(new Error('EncodingError')) })).resolves.toBeUndefined()
    await expect(pictureDecoded(null)).resolves.toBeUndefined()
  })

  // A video element as far as the wait reads it.
  function fakeVideo(readyState, seeking) {
    const listeners = {}
    return {
      readyState,
      seeking,
      error: null,
      addEventListener: (n, f) => (listeners[n] = f),
      removeEventListener: (n) => delete listeners[n],
      fire(n) {
        listeners[n]?.()
      },
      listening: () => Object.keys(listeners).length,
    }
  }
  const videoCases = [
    { name: 'a frame already there', at: [2, false], then: [], resolves: true },
    { name: 'no data yet, then loadeddata', at: [1, false], then: [[2, false, 'loadeddata']], resolves: true },
    { name: 'seeking, then seeked', at: [4, true], then: [[4, false, 'seeked']], resolves: true },
    { name: 'seeking: a canplay while still seeking waits on', at: [4, true], then: [[4, true, 'canplay']], resolves: false },
    { name: 'no data, then an error', at: [0, false], then: [[0, false, 'error', true]], resolves: true },
  ]
  for (const c of videoCases)
    it(`videoFrameReady: ${c.name}`, async () => {
      const v = fakeVideo(...c.at)
      let done = false
      videoFrameReady(v).then(() => (done = true))
      for (const [readyState, seeking, event, failed] of c.then) {
        v.readyState = readyState
        v.seeking = seeking
        if (failed) v.error = { code: 4 }
        v.fire(event)
      }
      await Promise.resolve()
      await Promise.resolve()
      expect(done).toBe(c.resolves)
      if (c.resolves) expect(v.listening()).toBe(0)
    })
})

describe('mediaShows', () => {
  const picture = (complete, naturalWidth) => ({ complete, naturalWidth })
  const clip = (videoWidth, error = null) => ({ videoWidth, error })
  it.each([
    ['a picture that loaded', 'image', picture(true, 640), null, true],
    ['a picture still loading', 'image', picture(false, 0), null, false],
    ['a picture that failed', 'image', picture(true, 0), null, false],
    ['no picture element', 'image', null, null, false],
    ['a video with its size', 'video', null, clip(1280), true],
    ['a video in error', 'video', null, clip(1280, { code: 3 }), false],
    ['a video without its size yet', 'video', null, clip(0), false],
    ['a sound', 'audio', picture(true, 640), clip(1280), false],
  ])('%s', (_, kind, img, video, shows) => {
    expect(mediaShows(kind, img, video)).toBe(shows)
  })
})
