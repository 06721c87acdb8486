import { describe, expect, it } from 'vitest'
import {
  ANCHORS,
  ANCHOR_LABELS,
  EFFECTS,
  EFFECT_VALUES,
  anchorOffset,
  canvasEffectOf,
  drawValue,
  entryParams,
  exitParams,
  keyframeActions,
  previewOffset,
  seededRandom,
} from './anim_effects.js'
import { canvasEffectLength, gridOf } from './canvas_effects.js'

// A source that gives the listed values in turn.
const seq = (...v) => {
  let k = 0
  return () => v[k++ % v.length]
}

describe('value draws', () => {
  it.each([
    // value, max, random, default, rand -> result
    [0.8, 2, true, 0.5, 0.5, 1.4],
    [0.8, 2, false, 0.5, 0.5, 0.8],
    [0.8, 0.6, true, 0.5, 0.9, 0.8], // max not larger: the number
    [0, 2, true, 0.5, 0, 0.5], // missing number takes the default, then draws
    [undefined, undefined, true, 0.5, 0.7, 0.5],
  ])('%s..%s random=%s', (v, max, random, dflt, r, want) => {
    expect(drawValue(v, max, random, dflt, () => r)).toBeCloseTo(want)
  })
})

describe('entryParams', () => {
  it('uses the defaults and floors (centre, scale 0.02, 0.5 s) for an empty template', () => {
    expect(entryParams({}, seq(0))).toEqual({ from: 'center', scale: 0.02, secs: 0.5, actions: [], fade: false })
  })

  it('never goes below 0.05 s and 0.01 scale', () => {
    const p = entryParams({ enter_secs: 0.01, enter_scale: 0.001 }, seq(0))
    expect([p.secs, p.scale]).toEqual([0.05, 0.01])
  })

  it('random effect from an empty list draws from the whole vocabulary, canvas effects included', () => {
    const last = entryParams({ enter_rand_fx: true, enter_actions: [] }, seq(0.99999))
    expect(last.actions).toEqual([EFFECT_VALUES[EFFECT_VALUES.length - 1]])
    expect(canvasEffectOf(last.actions)).toBe('cvFlipGrid')
    const first = entryParams({ enter_rand_fx: true }, seq(0))
    expect(first.actions).toEqual(['fadeIn'])
    expect(first.fade).toBe(true)
  })

  it('random anchor may draw origin and centre, each of the ten', () => {
    const rand = seededRandom(7)
    const seen = new Set()
    for (let k = 0; k < 400; k++) seen.add(entryParams({ enter_rand_from: true }, rand).from)
    expect([...seen].sort()).toEqual([...ANCHORS].sort())
  })

  it('is reproducible with a seeded source', () => {
    const tpl = { enter_rand_fx: true, enter_rand_from: true, enter_rand_secs: true, enter_secs: 0.3, enter_secs_max: 1.2 }
    const a = [1, 2, 3].map(() => entryParams(tpl, seededRandom(42)))
    expect(a[1]).toEqual(a[0])
    const p = a[0]
    expect(p.secs).toBeGreaterThanOrEqual(0.3)
    expect(p.secs).toBeLessThanOrEqual(1.2)
  })
})

describe('exitParams', () => {
  it('mirror returns to the anchor and scale of the last entry, also when drawn at random', () => {
    const tpl = { enter_rand_from: true, enter_rand_scale: true, enter_scale: 0.1, enter_scale_max: 0.9, exit_actions: ['mirror'] }
    const entry = entryParams({ ...tpl, enter_actions: ['zoomIn', 'fadeIn'] }, seededRandom(3))
    const exit = exitParams(tpl, entry, seededRandom(9))
    expect(exit).toMatchObject({ to: entry.from, scale: entry.scale, actions: entry.actions, fade: true, mirror: true })
  })

  it('mirror without a last entry uses enter_from / enter_scale, dropping "mirror"', () => {
    const exit = exitParams({ enter_from: 'left', enter_scale: 0.3, enter_actions: ['mirror', 'pop'], exit_actions: ['mirror'] }, null, seq(0))
    expect(exit).toMatchObject({ to: 'left', scale: 0.3, actions: ['pop'], fade: false, mirror: true, secs: 0.5 })
  })

  it('plain exit: defaults to origin, draws from the list without "mirror"', () => {
    const exit = exitParams({ exit_actions: ['mirror', 'fadeIn'], exit_rand_fx: false }, null, seq(0))
    expect(exit.mirror).toBe(true)
    const plain = exitParams({ exit_actions: ['fadeIn', 'cvStar'] }, null, seq(0))
    expect(plain).toEqual({ to: 'origin', scale: 0.02, secs: 0.5, actions: ['fadeIn', 'cvStar'], fade: true, mirror: false })
  })
})

describe('anchors and effect kinds', () => {
  it.each([
    ['left', ['-100vw', '0']],
    ['br', ['100vw', '100vh']],
    ['origin', ['0', '0']],
    ['center', ['0', '0']],
    ['bogus', ['0', '0']],
  ])('%s', (a, off) => expect(anchorOffset(a)).toEqual(off))

  it.each([
    ['tl', [-130, -130]],
    ['right', [130, 0]],
    ['bottom', [0, 130]],
    ['center', [0, 0]],
    ['bogus', [0, 0]],
  ])('the editor preview starts %s off its box as the stage does', (a, off) => expect(previewOffset(a)).toEqual(off))

  it('every anchor has an editor label; every effect value is one label', () => {
    expect(ANCHORS.every((a) => typeof ANCHOR_LABELS[a] === 'string')).toBe(true)
    expect(new Set(EFFECTS.map(([v]) => v)).size).toBe(EFFECTS.length)
  })

  it('splits actions into keyframe animations and the first canvas effect', () => {
    const actions = ['fadeIn', 'bounce', 'cvBlinds', 'cvStar', 'pulse']
    expect(keyframeActions(actions)).toEqual(['bounce', 'pulse'])
    expect(canvasEffectOf(actions)).toBe('cvBlinds')
    expect(canvasEffectOf(['pulse'])).toBe(null)
  })

  it('canvas runs last at least 80 ms; grid rows follow the aspect ratio', () => {
    expect(canvasEffectLength(0.02)).toBe(0.08)
    expect(canvasEffectLength(0.6)).toBe(0.6)
    expect(gridOf(22, 1920, 1080)).toEqual({ cols: 22, rows: 12 })
    expect(gridOf(6, 1000, 10)).toEqual({ cols: 6, rows: 1 })
  })
})
