// Which parts of the room editor's section list are on the page. The list is a
// column of blocks (a section, or a folded group of sections); a section holds
// a head (header, settings, script, table header), its item rows of one fixed
// height, and a tail (the add buttons). Only the blocks that meet the view are
// built, and in them only the rows that meet it; what is left out is kept as
// gaps of the same height, so the scroll bar and positions stay true.
// Around the focused control the neighbouring rows (and the neighbouring
// blocks' near ends) are always built, so Tab and Shift+Tab find the next
// control on the page wherever the view is.
// What is built is a band of the list that moves with the view: before a
// frame is drawn the band must hold the view and a wheel notch beyond it
// (bandForFrame); the rest of the band, ahead of the view in the direction it
// moves and a little behind, is built a slice at a time while the page is idle
// (bandStep), so a scroll finds its rows already built.
// Pure: every size comes in as an argument (CSS pixels).

export const ROW_ESTIMATE = 28 // an item row before one was measured
export const HEAD_ESTIMATE = 190 // header, settings, script box and table header
export const FOLDED_ESTIMATE = 40 // a folded section or a folded group
export const TAIL_ESTIMATE = 40 // the add buttons under a table
export const NEAR_FOCUS = 2 // rows built on either side of the focused one
export const NEED = 120 // built beyond either edge of the view before a frame: a wheel notch
export const AHEAD = 3 // view heights built ahead of the view in the direction it moves
export const BEHIND = 0.5 // view heights kept built behind it
export const SLACK = 1.5 // view heights kept beyond the band's target before it is cut back, so
// turning the wheel back keeps most of what was built ahead
// View heights the band may reach beyond the view on either side: what the
// idle steps build and keep.
export const KEEP = Math.max(AHEAD, BEHIND + SLACK)
export const CUT_CHUNKS = 4 // an idle step cuts at most this many growth steps' pixels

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

// Bands are { top, bottom } in list pixels, top < bottom; view is the same.
const covers = (band, top, bottom) => band.top <= top && band.bottom >= bottom

// The band to build before the frame that shows `view`: `band` itself when it
// holds the view and NEED beyond either edge, else `band` grown to that (or
// only that, when the two are apart), never more than KEEP view heights
// beyond the view. `band` may be null (nothing built yet).
export function bandForFrame(band, view) {
  const top = view.top - NEED
  const bottom = view.bottom + NEED
  if (band && covers(band, top, bottom)) return band
  if (!band || band.bottom < top || band.top > bottom) return { top, bottom }
  const limit = Math.max(NEED, KEEP * (view.bottom - view.top))
  return { top: Math.max(Math.min(band.top, top), view.top - limit), bottom: Math.min(Math.max(band.bottom, bottom), view.bottom + limit) }
}

// What the band should come to while the page is idle: AHEAD view heights
// beyond the view in the direction of travel (dir >= 0 is down), BEHIND on the
// other side, within the list [0, height]; what one end of the list leaves
// over goes to the other side. Never less than what a frame needs (the list
// may not be laid out yet).
export function bandTarget(view, dir, height) {
  const h = view.bottom - view.top
  let [up, down] = dir >= 0 ? [BEHIND * h, AHEAD * h] : [AHEAD * h, BEHIND * h]
  const overTop = Math.max(0, up - Math.max(0, view.top))
  const overEnd = Math.max(0, down - Math.max(0, height - view.bottom))
  up += overEnd
  down += overTop
  return {
    top: Math.min(view.top - NEED, Math.max(0, view.top - up)),
    bottom: Math.max(view.bottom + NEED, Math.min(height, view.bottom + down)),
  }
}

// One idle step from `band` toward bandTarget: what reaches more than SLACK
// view heights beyond the target is cut first, at most CUT_CHUNKS × `chunk`
// pixels a step; then the side ahead grows by at most `chunk`, then the side
// behind. Answers null when there is nothing to do.
export function bandStep(band, view, dir, height, chunk) {
  const t = bandTarget(view, dir, height)
  const slack = SLACK * (view.bottom - view.top)
  const cut = CUT_CHUNKS * chunk
  if (band.top < t.top - slack) return { top: Math.min(t.top - slack, band.top + cut), bottom: band.bottom }
  if (band.bottom > t.bottom + slack) return { top: band.top, bottom: Math.max(t.bottom + slack, band.bottom - cut) }
  const grow = (side) =>
    side === 'bottom'
      ? band.bottom < t.bottom && { top: band.top, bottom: Math.min(t.bottom, band.bottom + chunk) }
      : band.top > t.top && { top: Math.max(t.top, band.top - chunk), bottom: band.bottom }
  return (dir >= 0 ? grow('bottom') || grow('top') : grow('top') || grow('bottom')) || null
}
