import { describe, expect, it } from 'vitest'
import { FOLDED_ESTIMATE, HEAD_ESTIMATE, TAIL_ESTIMATE, blockHeight, renderWindow, sameWindow, tableEntries } from './render_window.js'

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
