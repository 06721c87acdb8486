// Which parts of the room editor's section list are on the page. The list is a
// column of blocks (a section, or a folded group of sections); a section holds
// a head (header, settings, script, table header), its item rows of one fixed
// height, and a tail (the add buttons). Only the blocks that meet the view are
// built, and in them only the rows that meet it; what is left out is kept as
// gaps of the same height, so the scroll bar and positions stay true.
// Around the focused control the neighbouring rows (and the neighbouring
// blocks' near ends) are always built, so Tab and Shift+Tab find the next
// control on the page wherever the view is.
// Pure: every size comes in as an argument (CSS pixels).

export const ROW_ESTIMATE = 28 // an item row before one was measured
export const HEAD_ESTIMATE = 190 // header, settings, script box and table header
export const FOLDED_ESTIMATE = 40 // a folded section or a folded group
export const TAIL_ESTIMATE = 40 // the add buttons under a table
export const NEAR_FOCUS = 2 // rows built on either side of the focused one

// Blocks: [{ rows, height, head }], rows = item rows its table shows (0 for a
// folded section or group), height = measured whole height or null, head =
// measured distance from the block's top to its first row or null. Answers
// the estimate where nothing was measured.
export function blockHeight(b, rowH) {
  if (b.height != null) return b.height
  if (b.folded) return FOLDED_ESTIMATE
  return headHeight(b) + b.rows * rowH + TAIL_ESTIMATE
}
function headHeight(b) {
  return b.head != null ? b.head : HEAD_ESTIMATE
}

// Adds [from, to) to a sorted list of disjoint ranges, merging neighbours.
function addRange(list, from, to) {
  if (to <= from) return
  list.push([from, to])
  list.sort((a, b) => a[0] - b[0])
  const out = [list[0]]
  for (const r of list.slice(1)) {
    const last = out[out.length - 1]
    if (r[0] <= last[1]) last[1] = Math.max(last[1], r[1])
    else out.push(r)
  }
  list.splice(0, list.length, ...out)
}

// view: { top, bottom } in list coordinates; overscan: pixels built beyond
// either edge; focus: { bi, part: 'head' | 'row' | 'tail', ii } or null.
// Answers { parts, height }: parts in list order, each { gap } (pixels left
// out) or { bi, ranges } (a block to build with its row ranges [from, to)).
export function renderWindow({ blocks, view, overscan, focus, rowH }) {
  const top = view.top - overscan
  const bottom = view.bottom + overscan
  const near = new Map() // block index -> extra ranges
  const want = (bi, from, to) => {
    if (bi < 0 || bi >= blocks.length) return
    const n = blocks[bi].rows
    const list = near.get(bi) || []
    addRange(list, Math.max(0, from), Math.min(n, to))
    near.set(bi, list)
  }
  if (focus && focus.bi >= 0 && focus.bi < blocks.length) {
    const n = blocks[focus.bi].rows
    if (focus.part === 'row') want(focus.bi, focus.ii - NEAR_FOCUS, focus.ii + NEAR_FOCUS + 1)
    else if (focus.part === 'tail') want(focus.bi, n - NEAR_FOCUS - 1, n)
    else want(focus.bi, 0, NEAR_FOCUS + 1)
    // Shift+Tab from a head reaches the block above at its end; Tab from a
    // tail reaches the block below at its start.
    if (focus.bi > 0) want(focus.bi - 1, blocks[focus.bi - 1].rows - NEAR_FOCUS - 1, blocks[focus.bi - 1].rows)
    if (focus.bi + 1 < blocks.length) want(focus.bi + 1, 0, NEAR_FOCUS + 1)
  }
  const parts = []
  let gap = 0
  let y = 0
  blocks.forEach((b, bi) => {
    const h = blockHeight(b, rowH)
    const meets = y < bottom && y + h > top
    if (meets || near.has(bi)) {
      const ranges = (near.get(bi) || []).map((r) => [...r])
      if (meets && b.rows > 0) {
        const first = y + headHeight(b)
        addRange(ranges, Math.max(0, Math.floor((top - first) / rowH)), Math.min(b.rows, Math.ceil((bottom - first) / rowH)))
      }
      if (gap > 0) parts.push({ gap })
      gap = 0
      parts.push({ bi, ranges })
    } else {
      gap += h
    }
    y += h
  })
  if (gap > 0) parts.push({ gap })
  return { parts, height: y }
}

// The rows of one table with the gaps between the ranges built: entries
// { ii } or { gap: rows left out, key }, in order.
export function tableEntries(ranges, rows) {
  const out = []
  let at = 0
  for (const [from, to] of ranges) {
    if (from > at) out.push({ gap: from - at, key: `gap-${from}` })
    for (let ii = from; ii < to; ii++) out.push({ ii })
    at = to
  }
  if (rows > at) out.push({ gap: rows - at, key: 'gap-end' })
  return out
}

// True when two answers of renderWindow build the same rows with the same gaps.
export function sameWindow(a, b) {
  if (!a || !b || a.parts.length !== b.parts.length) return false
  return a.parts.every((p, k) => {
    const q = b.parts[k]
    if (p.gap != null || q.gap != null) return p.gap === q.gap
    return p.bi === q.bi && sameRanges(p.ranges, q.ranges)
  })
}
export function sameRanges(a, b) {
  return a.length === b.length && a.every((r, k) => r[0] === b[k][0] && r[1] === b[k][1])
}
