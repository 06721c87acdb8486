import { computed, reactive } from 'vue'
import { currentWindow } from '../../lib/bridge.js'
import { autoSizeRect, containRect, fitKeepingCentre } from '../../lib/overlay_geometry.js'
import { itemClaim, roomClaim } from '../../lib/claims.js'

const MOVE_SAVE_MS = 300
const RESIZE_SAVE_MS = 250
// How long the wait for frames at a new size may hold a bound window's map.
const FIT_FRAME_WAIT_MS = 120

// The window's place and size: its first fit to the media, its fit to the
// media's ratio after a resize, and the saves of the geometry the operator
// gave it (debounced: 300 ms after the last move, 250 ms after the last
// resize). Rectangles are physical pixels unless said; `geo.scale` is the
// window's scale factor and `geo.saving` the save-geometry flag (set by a
// drag, a resize or a cue adjust, never cleared).
// `item` is the view's address ({ s, i }, with the claim its record gave:
// lib/claims.js); `cueAdjust` the key of the cue
// whose place is adjusted (ref; empty: none); `call(name, args)` a command
// whose error is ignored; `timers` the view's `useTimers`.
export function useWindowFit({ item, cueAdjust, call, timers }) {
  const natural = reactive({ w: 0, h: 0 })
  const viewSize = reactive({ w: window.innerWidth, h: window.innerHeight })
  const geo = { scale: 1, saving: false, hasSize: false }
  let autoSized = false
  let moveSaveTimer = 0
  let resizeSaveTimer = 0
  const quiet = (p) => Promise.resolve(p).catch(() => {})

  async function windowRect() {
    const [pos, size] = await Promise.all([currentWindow.outerPosition(), currentWindow.innerSize()])
    return { x: pos.x, y: pos.y, width: size.width, height: size.height }
  }

  // Position and size in one step, or the window would show a frame at the
  // new size in the old place.
  async function setRect(r) {
    await quiet(
      currentWindow.setRect(
        Math.round(r.x),
        Math.round(r.y),
        Math.max(1, Math.round(r.width)),
        Math.max(1, Math.round(r.height)),
      ),
    )
  }

  // [w, h] of the media once known, else null.
  function mediaRatioSize() {
    return natural.w > 0 && natural.h > 0 ? [natural.w, natural.h] : null
  }

  // Shrinks the window to the media's ratio, keeping its centre.
  async function fitAspect(tolerance) {
    const m = mediaRatioSize()
    if (!m) return
    try {
      const r = await windowRect()
      const fit = fitKeepingCentre(r, m[0], m[1], tolerance * geo.scale)
      if (fit) await setRect(fit)
    } catch {
      // a window that cannot be measured stays as it is
    }
  }

  async function saveNow() {
    try {
      const r = await windowRect()
      const x = Math.round(r.x / geo.scale)
      const y = Math.round(r.y / geo.scale)
      const w = Math.round(r.width / geo.scale)
      const h = Math.round(r.height / geo.scale)
      if (cueAdjust.value) call('set_cue_geometry_one', { cueKey: cueAdjust.value, x, y, w, h, ...roomClaim(item.room) })
      else call('set_item_geometry', { s: item.s, i: item.i, x, y, w, h, ...itemClaim(item) })
    } catch {
      // nothing saved when the window cannot be measured
    }
  }

  // The window takes the media's size (w × h): fitted to the screen when it has
  // no size of its own yet, else shrunk to the media's ratio. Answers the
  // rectangle set, or null when the window was left as it was. Only the first
  // size of the media does this.
  async function onMediaSize(w, h) {
    if (!(w > 0 && h > 0)) return null
    const first = natural.w === 0
    natural.w = w
    natural.h = h
    if (!first) return null
    const scale = geo.scale
    try {
      const size = await currentWindow.innerSize()
      const lw = size.width / scale
      const lh = size.height / scale
      let r = null
      if (lw < 60 || lh < 60 || (!geo.hasSize && !autoSized)) {
        autoSized = true
        const sc = window.screen
        const avail = {
          x: sc.availLeft ?? 0,
          y: sc.availTop ?? 0,
          width: sc.availWidth || w,
          height: sc.availHeight || h,
        }
        const a = autoSizeRect(avail, w, h)
        r = { x: a.x * scale, y: a.y * scale, width: a.width * scale, height: a.height * scale }
      } else {
        r = fitKeepingCentre(await windowRect(), w, h, scale)
      }
      if (r) await setRect(r)
      return r
    } catch {
      await quiet(currentWindow.setSize(Math.round(w * scale), Math.round(h * scale)))
      return null
    }
  }

  // Resolves once the page has drawn a frame at the rectangle `r` (null: at
  // the size it has): its view has taken that size, then two frames. Bounded,
  // so a page that draws no frames (off screen) holds nothing.
  function framesDrawnAt(r) {
    return new Promise((resolve) => {
      const bound = setTimeout(done, FIT_FRAME_WAIT_MS)
      function done() {
        clearTimeout(bound)
        window.removeEventListener('resize', sized)
        resolve()
      }
      const atSize = () =>
        !r ||
        (Math.abs(window.innerWidth * geo.scale - r.width) <= 1 &&
          Math.abs(window.innerHeight * geo.scale - r.height) <= 1)
      function sized() {
        if (!atSize()) return
        window.removeEventListener('resize', sized)
        requestAnimationFrame(() => requestAnimationFrame(done))
      }
      window.addEventListener('resize', sized)
      sized()
    })
  }

  // The program's "velmora://window-moved".
  function onMoved() {
    if (!geo.saving) return
    moveSaveTimer = timers.cancel(moveSaveTimer)
    moveSaveTimer = timers.later(() => {
      moveSaveTimer = 0
      saveNow()
    }, MOVE_SAVE_MS)
  }

  // The program's "velmora://window-resized"; `byHand` while a handle is
  // dragged (the fit waits for its release). `settle()` stops the effects.
  function onResized(byHand, settle) {
    if (!geo.saving) return
    settle()
    if (!byHand) fitAspect(2)
    resizeSaveTimer = timers.cancel(resizeSaveTimer)
    resizeSaveTimer = timers.later(async () => {
      resizeSaveTimer = 0
      await fitAspect(1)
      saveNow()
    }, RESIZE_SAVE_MS)
  }

  // The view's own size (CSS pixels) follows the window.
  function onViewResize() {
    viewSize.w = window.innerWidth
    viewSize.h = window.innerHeight
  }

  // Where the media stands in the view (CSS pixels), as style.
  const mediaBox = computed(() => {
    const r = containRect(viewSize.w, viewSize.h, natural.w, natural.h)
    return { left: `${r.x}px`, top: `${r.y}px`, width: `${r.width}px`, height: `${r.height}px` }
  })

  return {
    geo,
    natural,
    windowRect,
    setRect,
    mediaRatioSize,
    fitAspect,
    saveNow,
    onMediaSize,
    framesDrawnAt,
    onMoved,
    onResized,
    onViewResize,
    mediaBox,
  }
}
