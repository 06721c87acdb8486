import { describe, expect, it } from 'vitest'
import {
  AHEAD, BEHIND, CUT_CHUNKS, FOLDED_ESTIMATE, HEAD_ESTIMATE, KEEP, NEED, SLACK, TAIL_ESTIMATE,
  bandForFrame, bandStep, bandTarget, blockHeight, renderWindow, sameWindow, tableEntries,
} from './render_window.js'

// Measured sections of 40 rows of 20 px: head 100, tail 20, so 920 px each.
const sections = (n, rows = 40) => Array.from({ length: n }, () => ({ rows, height: 100 + rows * 20 + 20, head: 100 }))
const win = (blocks, top, bottom, focus = null, overscan = 0) => renderWindow({ blocks, view: { top, bottom }, overscan, focus, rowH: 20 })
const built = (w) => w.parts.filter((p) => p.gap == null).map((p) => [p.bi, p.ranges])

describe('the rendered window', () => {
  it.each([
    ['the top of the list: the first section, its rows in view', 0, 400, [[0, [[0, 15]]]]],
    ['the middle of section 2: only that section and those rows', 2 * 920 + 100 + 200, 2 * 920 + 100 + 400, [[2, [[10, 20]]]]],
    ['across a boundary: the end of one and the head of the next', 920 + 880, 920 + 960, [[1, [[39, 40]]], [2, []]]],
    ['past the end: nothing but one gap', 100000, 100400, []],
  ])('%s', (_, top, bottom, want) => {
    expect(built(win(sections(5), top, bottom))).toEqual(want)
  })

  it('keeps the whole list height in gaps around what it builds', () => {
    const w = win(sections(5), 2 * 920 + 300, 2 * 920 + 500)
    const gaps = w.parts.filter((p) => p.gap != null).map((p) => p.gap)
    expect(gaps).toEqual([2 * 920, 2 * 920])
    expect(w.height).toBe(5 * 920)
  })

  it('builds the overscan beyond either edge', () => {
    expect(built(win(sections(3), 920 + 300, 920 + 400, null, 100))).toEqual([[1, [[5, 20]]]])
  })

  it.each([
    ['a focused row far from the view keeps it and two rows each side', { bi: 3, part: 'row', ii: 20 }, [[2, [[37, 40]]], [3, [[18, 23]]], [4, [[0, 3]]]]],
    ['a focused head keeps its first rows and the block above at its end', { bi: 3, part: 'head', ii: 0 }, [[2, [[37, 40]]], [3, [[0, 3]]], [4, [[0, 3]]]]],
    ['a focused tail keeps its last rows and the block below at its start', { bi: 3, part: 'tail', ii: 0 }, [[2, [[37, 40]]], [3, [[37, 40]]], [4, [[0, 3]]]]],
    ['a focused row at the first row of a section', { bi: 0, part: 'row', ii: 0 }, [[0, [[0, 15]]], [1, [[0, 3]]]]],
  ])('%s', (_, focus, want) => {
    expect(built(win(sections(5), 0, 400, focus)).filter(([bi]) => bi !== 0 || focus.bi === 0)).toEqual(want)
  })

  it('merges the focus rows with the rows in view', () => {
    expect(built(win(sections(2), 0, 400, { bi: 0, part: 'row', ii: 15 }))).toEqual([[0, [[0, 18]]], [1, [[0, 3]]]])
  })

  it('estimates what was never measured: folded blocks small, sections by their row count', () => {
    expect(blockHeight({ folded: true, rows: 0, height: null, head: null }, 26)).toBe(FOLDED_ESTIMATE)
    expect(blockHeight({ rows: 10, height: null, head: null }, 26)).toBe(HEAD_ESTIMATE + 260 + TAIL_ESTIMATE)
    expect(blockHeight({ rows: 10, height: null, head: 50 }, 26)).toBe(50 + 260 + TAIL_ESTIMATE)
  })

  it('a folded group in view is built with no rows', () => {
    const blocks = [{ folded: true, rows: 0, height: 40, head: null }, ...sections(1)]
    expect(built(win(blocks, 0, 100))).toEqual([[0, []], [1, []]])
  })
})

describe('table entries and sameness', () => {
  it('puts gaps of left-out rows between the ranges built', () => {
    expect(tableEntries([[2, 4], [6, 7]], 9)).toEqual([
      { gap: 2, key: 'gap-2' }, { ii: 2 }, { ii: 3 }, { gap: 2, key: 'gap-6' }, { ii: 6 }, { gap: 2, key: 'gap-end' },
    ])
    expect(tableEntries([], 0)).toEqual([])
  })

  it('two windows building the same rows are the same, wherever the view is inside them', () => {
    const blocks = sections(3)
    expect(sameWindow(win(blocks, 0, 401), win(blocks, 5, 405))).toBe(true)
    expect(sameWindow(win(blocks, 0, 400), win(blocks, 0, 500))).toBe(false)
  })
})

// A view of 600 px over a list of 20,000 px.
describe('the band built around the view', () => {
  const H = 600
  const LIST = 20000
  const view = (top) => ({ top, bottom: top + H })

  it.each([
    ['nothing built yet: the view and a notch either side', null, 1000, { top: 1000 - NEED, bottom: 1000 + H + NEED }],
    ['a band holding the view and a notch is kept as it is', { top: 500, bottom: 2500 }, 1000, 'same'],
    ['a notch past its end: grown by what the frame needs', { top: 500, bottom: 1700 }, 1200, { top: 500, bottom: 1200 + H + NEED }],
    ['a jump away from it: only what the frame needs', { top: 0, bottom: 2000 }, 9000, { top: 9000 - NEED, bottom: 9000 + H + NEED }],
    ['grown, but never more than it keeps beyond the view', { top: 0, bottom: 3000 }, 2900, { top: 2900 - KEEP * H, bottom: 2900 + H + NEED }],
  ])('before a frame, %s', (_, band, top, want) => {
    const got = bandForFrame(band, view(top))
    if (want === 'same') expect(got).toBe(band)
    else expect(got).toEqual(want)
  })

  it.each([
    ['scrolling down: two views ahead, half behind', 5000, 1, LIST, { top: 5000 - BEHIND * H, bottom: 5000 + H + AHEAD * H }],
    ['scrolling up: two views above, half below', 5000, -1, LIST, { top: 5000 - AHEAD * H, bottom: 5000 + H + BEHIND * H }],
    ['at the top going up: what is missing above goes below', 0, -1, LIST, { top: -NEED, bottom: H + BEHIND * H + AHEAD * H }],
    ['at the end going down: what is missing below goes above', LIST - H, 1, LIST, { top: LIST - H - BEHIND * H - AHEAD * H, bottom: LIST + NEED }],
    ['a list not laid out yet: still what a frame needs', 0, 1, 0, { top: -NEED, bottom: H + NEED }],
  ])('the idle target, %s', (_, top, dir, height, want) => {
    expect(bandTarget(view(top), dir, height)).toEqual(want)
  })

  // Idle steps until none is left, each checked against the step before.
  function settle(band, v, dir, chunk = 50) {
    const steps = []
    for (let next; (next = bandStep(band, v, dir, LIST, chunk)); band = next) {
      const grew = Math.max(band.top - next.top, next.bottom - band.bottom)
      const cut = Math.max(next.top - band.top, band.bottom - next.bottom)
      expect(grew <= chunk && cut <= CUT_CHUNKS * chunk).toBe(true)
      expect(next.top <= v.top - NEED && next.bottom >= v.bottom + NEED).toBe(true)
      steps.push(next)
      expect(steps.length).toBeLessThan(1000)
    }
    return { band, steps }
  }

  it('grows a chunk a step, the side ahead first, up to the target', () => {
    const v = view(5000)
    const { band, steps } = settle(bandForFrame(null, v), v, 1)
    expect(band).toEqual(bandTarget(v, 1, LIST))
    const firstUp = steps.findIndex((b) => b.top < v.top - NEED)
    expect(steps[firstUp - 1].bottom).toBe(band.bottom)
  })

  it('keeps what is within a view of the target, and cuts what lies further a few chunks a step', () => {
    // Built while scrolling down, then turned up by a notch: what was built
    // below stays as far as the slack reaches.
    const down = settle(bandForFrame(null, view(5000)), view(5000), 1).band
    const up = view(5000 - 120)
    const turned = settle(bandForFrame(down, up), up, -1).band
    const kept = bandTarget(up, -1, LIST).bottom + SLACK * H
    expect(kept).toBeLessThan(down.bottom)
    expect(turned).toEqual({ top: bandTarget(up, -1, LIST).top, bottom: kept })
    // Far up: everything below the target and its slack goes.
    const far = view(5000 - 900)
    const { band, steps } = settle(bandForFrame(turned, far), far, -1)
    expect(band.bottom).toBe(bandTarget(far, -1, LIST).bottom + SLACK * H)
    expect(steps.filter((b, k) => b.bottom < (k ? steps[k - 1] : turned).bottom).length).toBeGreaterThan(1)
  })

  it('a wheel faster than the idle steps still finds the view built before every frame', () => {
    let band = null
    for (let top = 0, k = 0; top < 15000; top += 120, k++) {
      band = bandForFrame(band, view(top))
      expect(band.top <= top - NEED && band.bottom >= top + H + NEED).toBe(true)
      expect(band.bottom - band.top).toBeLessThanOrEqual(H + 2 * KEEP * H)
      // One idle step every third notch.
      if (k % 3 === 0) band = bandStep(band, view(top), 1, LIST, 50) || band
    }
  })
})
