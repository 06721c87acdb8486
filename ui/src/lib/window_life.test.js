import { describe, expect, it } from 'vitest'
import { WindowLife } from './window_life.js'

function life() {
  const asked = []
  const l = new WindowLife({
    hideFor: (gen) => asked.push(['hideFor', gen]),
    exitBegun: (gen, ms) => asked.push(['exitBegun', gen, ms]),
  })
  return { l, asked }
}

describe('WindowLife', () => {
  it.each([
    // words heard in order -> [gen, stage, showing] after them
    [[], [0, 'shown', true]],
    [[{ gen: 1, stage: 'mapping' }], [1, 'mapping', true]],
    [[{ gen: 1, stage: 'mapping' }, { gen: 2, stage: 'hidden' }], [2, 'hidden', false]],
    // an answer to windowLife older than an event already heard changes nothing
    [[{ gen: 3, stage: 'exiting' }, { gen: 2, stage: 'shown' }], [3, 'exiting', false]],
    [[{ gen: 3, stage: 'exiting' }, { gen: 4, stage: 'shown' }], [4, 'shown', true]],
    // words that are not a life
    [[null, { gen: 'x', stage: 'shown' }, { gen: 5, stage: 'gone' }], [0, 'shown', true]],
  ])('after %j: %j', (words, [gen, stage, showing]) => {
    const { l } = life()
    for (const w of words) l.heard(w)
    expect([l.gen, l.stage, l.showing]).toEqual([gen, stage, showing])
  })

  it("the program's exit is reported with its length and its end names its generation", () => {
    const { l, asked } = life()
    l.heard({ gen: 4, stage: 'shown' })
    expect(l.exitHeard(5)).toBe(5)
    expect(l.showing).toBe(false)
    const gen = l.exitStarts(440.4)
    l.heard({ gen: 6, stage: 'shown' }) // a show while it plays
    l.hide(gen)
    expect(asked).toEqual([
      ['exitBegun', 5, 440],
      ['hideFor', 5],
    ])
  })

  it("the page's own exit and hide name the show they end, and report no exit", () => {
    const { l, asked } = life()
    l.heard({ gen: 7, stage: 'shown' })
    const gen = l.exitStarts(500)
    l.hide()
    l.hide(gen)
    expect(asked).toEqual([
      ['hideFor', 7],
      ['hideFor', 7],
    ])
  })

  it('an exit without a generation stands for the one held', () => {
    const { l } = life()
    l.heard({ gen: 2, stage: 'shown' })
    expect(l.exitHeard(null)).toBe(2)
    expect(l.stage).toBe('exiting')
  })
})
