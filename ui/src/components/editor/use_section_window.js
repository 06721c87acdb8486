// The room editor's rendered window over its section list (lib/render_window.js
// decides; this measures and listens). Sizes are measured from the page as it
// is drawn: each built block's height and the height of its part above the
// item rows, and the item row height; blocks never built yet are estimated.
// The window follows the scroll position, the window size and the focused
// control: what a frame needs is built before it is drawn, what lies ahead of
// the scroll is built in idle slices of the main thread (render_window.js's
// band), each slice with its style and layout done in it, so the frame after
// a wheel notch has nothing new to build. Main thread only; every listener
// and idle callback is removed on unmount.

import { computed, nextTick, onBeforeUnmount, onMounted, ref, shallowRef, toRaw, watch } from 'vue'
import { ROW_ESTIMATE, bandForFrame, bandStep, renderWindow, sameRanges, sameWindow } from '../../lib/render_window.js'

const SLICE_MAX_ROWS = 4 // item rows' height one idle slice adds to the band at most
const SLICE_SPARE_MS = 2 // left of an idle period after a slice's expected cost
const FIRST_MS_PER_ROW = 3 // a slice's cost per row's height before one was timed
const LONG_IDLE_MS = 40 // an idle period this long has no frame waiting on it
const IDLE_FALLBACK_MS = 50 // without requestIdleCallback: the wait before a slice
const FALLBACK_BUDGET_MS = 50 // and the time it may take (a browser's longest idle period)

// Runs fn(deadline) when the page is idle; answers a cancel function.
function whenIdle(fn) {
  if (typeof requestIdleCallback === 'function') {
    const id = requestIdleCallback(fn)
    return () => cancelIdleCallback(id)
  }
  const id = setTimeout(() => {
    const end = performance.now() + FALLBACK_BUDGET_MS
    fn({ timeRemaining: () => Math.max(0, end - performance.now()) })
  }, IDLE_FALLBACK_MS)
  return () => clearTimeout(id)
}

// The key of a row of visibleRows(): a section by its index, a folded group
// by its first section.
export const rowKey = (row) => (row.kind === 'folded' ? 'g:' + row.run.start : String(row.si))

// rows: computed visibleRows; sections: the editor's section list (getter);
// scroller, list: template refs of the scrolling element and of the element
// holding the blocks (its offset inside the scroller is where the list starts).
export function useSectionWindow({ rows, sections, scroller, list }) {
  const measured = new WeakMap() // section object -> { height, head, rows }
  const tick = ref(0) // bumped when a measurement changed
  const rowH = ref(ROW_ESTIMATE)
  const view = shallowRef({ top: 0, bottom: typeof window !== 'undefined' && window.innerHeight ? window.innerHeight : 800 })
  const band = shallowRef(bandForFrame(null, view.value)) // the part of the list built
  let dir = 1 // the way the list last scrolled: 1 down, -1 up
  let scrolled = 0 // the scroller's scrollTop then
  let cancelIdle = null // the idle slice asked for, if any
  let unmounted = false
  const focus = shallowRef(null) // { key, part, ii } of the focused control
  const observed = new Set()
  let observer = null

  const sectionOf = (row) => sections()[row.kind === 'folded' ? row.run.start : row.si]

  const blocks = computed(() => {
    void tick.value
    return rows.value.map((row) => {
      const sec = sectionOf(row)
      const m = sec ? measured.get(toRaw(sec)) : null
      const folded = row.kind === 'folded'
      const n = folded || !sec || sec.collapsed ? 0 : (sec.items || []).length
      // A height measured with another row count or fold state is stale.
      const fresh = m && m.rows === n && m.folded === folded
      return { folded: folded || !!(sec && sec.collapsed), rows: n, height: fresh ? m.height : null, head: m && !folded ? m.head : null }
    })
  })

  let last = null
  const win = computed(() => {
    const f = focus.value
    const bi = f ? rows.value.findIndex((r) => rowKey(r) === f.key) : -1
    const next = renderWindow({
      blocks: blocks.value,
      view: band.value,
      overscan: 0,
      focus: bi >= 0 ? { bi, part: f.part, ii: f.ii } : null,
      rowH: rowH.value,
    })
    const keys = rows.value.map(rowKey)
    if (last && sameWindow(next, last) && last.keys.join() === keys.join()) return last
    // Ranges that did not change keep their array, so their section is not
    // rendered again.
    const before = new Map((last ? last.parts : []).filter((p) => p.gap == null).map((p) => [last.keys[p.bi], p.ranges]))
    let gapNo = 0
    for (const p of next.parts) {
      if (p.gap != null) {
        p.key = 'gap:' + gapNo++
        continue
      }
      p.key = keys[p.bi]
      const old = before.get(p.key)
      if (old && sameRanges(old, p.ranges)) p.ranges = old
    }
    next.keys = keys
    last = next
    return next
  })

  function updateView() {
    const sc = scroller.value
    const el = list.value
    if (!sc || !el) return
    const height = sc.clientHeight || window.innerHeight || 800
    const top = sc.scrollTop - el.offsetTop
    const v = view.value
    if (v.top !== top || v.bottom !== top + height) {
      if (sc.scrollTop !== scrolled) dir = sc.scrollTop > scrolled ? 1 : -1
      scrolled = sc.scrollTop
      view.value = { top, bottom: top + height }
      band.value = bandForFrame(band.value, view.value)
    }
    buildAhead()
  }

  // Asks for the next idle slice unless one is asked for already.
  function buildAhead() {
    if (!cancelIdle && !unmounted) cancelIdle = whenIdle(slices)
  }
  // Idle slices: each grows (or cuts back) the band by what the idle period
  // has room for at the cost per pixel of the slices so far (one row's height
  // at least, SLICE_MAX_ROWS at most), lets the view render it and lays the
  // page out at once. A period too short for one row waits for the next,
  // unless no frame is waiting on it.
  let msPerPx = FIRST_MS_PER_ROW / ROW_ESTIMATE
  async function slices(deadline) {
    cancelIdle = null
    for (;;) {
      if (unmounted) return
      const room = deadline.timeRemaining() - SLICE_SPARE_MS
      let px = Math.min(SLICE_MAX_ROWS * rowH.value, room / msPerPx)
      if (px < rowH.value) {
        if (room < LONG_IDLE_MS) break
        px = rowH.value // nothing else is waiting: one row, however dear
      }
      const t0 = performance.now()
      const next = bandStep(band.value, view.value, dir, win.value.height, px)
      if (!next) return
      const grew = Math.max(0, band.value.top - next.top) + Math.max(0, next.bottom - band.value.bottom)
      band.value = next
      await nextTick()
      if (list.value) void list.value.offsetHeight // this slice's style and layout, here rather than in the next frame
      // A cut, or a growth over a stretch of gap (under a millisecond), says
      // nothing of what a row costs.
      const took = performance.now() - t0
      if (grew > 0 && took >= 1) msPerPx = msPerPx * 0.5 + (took / grew) * 0.5
    }
    buildAhead()
  }

  // Records the drawn sizes of the built blocks; answers whether any changed.
  function measure(elements) {
    let changed = false
    for (const el of elements) {
      if (!el.isConnected) continue
      const row = rows.value.find((r) => rowKey(r) === el.dataset.key)
      const sec = row && sectionOf(row)
      if (!sec) continue
      const top = el.getBoundingClientRect().top
      const body = el.querySelector('tbody')
      const folded = row.kind === 'folded'
      const n = folded || sec.collapsed ? 0 : (sec.items || []).length
      const m = { height: el.offsetHeight, head: body ? body.getBoundingClientRect().top - top : null, rows: n, folded }
      const old = measured.get(toRaw(sec))
      if (!old || Math.abs(old.height - m.height) >= 1 || old.rows !== m.rows || old.folded !== m.folded || (m.head != null && Math.abs((old.head ?? -1) - m.head) >= 1)) {
        measured.set(toRaw(sec), m)
        changed = true
      }
      const tr = el.querySelector('tr.item-row')
      if (tr) {
        const h = tr.getBoundingClientRect().height
        if (h > 0 && Math.abs(h - rowH.value) >= 0.5) {
          rowH.value = h
          changed = true
        }
      }
    }
    if (changed) tick.value++
    updateView()
  }

  // Observes the blocks on the page now; forgets those gone.
  function observeBlocks() {
    const el = list.value
    if (!el || !observer) return
    for (const b of observed)
      if (!b.isConnected) {
        observer.unobserve(b)
        observed.delete(b)
      }
    for (const b of el.querySelectorAll(':scope > .block'))
      if (!observed.has(b)) {
        observed.add(b)
        observer.observe(b)
      }
  }

  function onFocusIn(ev) {
    const block = ev.target.closest && ev.target.closest('.block')
    if (!block) return
    const tr = ev.target.closest('tr.item-row')
    const part = tr ? 'row' : ev.target.closest('.sec-tail') ? 'tail' : 'head'
    const next = { key: block.dataset.key, part, ii: tr ? Number(tr.dataset.ii) : 0 }
    const f = focus.value
    if (!f || f.key !== next.key || f.part !== next.part || f.ii !== next.ii) focus.value = next
  }
  // Focus moving within the list is followed by its focusin; focus that went
  // elsewhere lets its rows go. Without a new target the window went to the
  // background (its active element stays, and so do its rows) or the element
  // was taken away: looked at once the focus has settled.
  function onFocusOut(ev) {
    const el = list.value
    const to = ev.relatedTarget
    if (!el || (to && el.contains(to))) return
    if (to) {
      focus.value = null
      return
    }
    setTimeout(() => {
      if (focus.value && !el.contains(document.activeElement)) focus.value = null
    }, 0)
  }

  onMounted(() => {
    if (typeof ResizeObserver === 'function')
      observer = new ResizeObserver((entries) => measure(entries.map((e) => e.target)))
    window.addEventListener('resize', updateView)
    updateView()
    observeBlocks()
  })
  watch(win, observeBlocks, { flush: 'post' })
  onBeforeUnmount(() => {
    unmounted = true
    if (cancelIdle) cancelIdle()
    cancelIdle = null
    window.removeEventListener('resize', updateView)
    if (observer) observer.disconnect()
    observed.clear()
  })

  return { win, rowH, onScroll: updateView, onFocusIn, onFocusOut }
}
