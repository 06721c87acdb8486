import { ref } from 'vue'
import { currentWindow } from '../../lib/bridge.js'
import { resizeRect } from '../../lib/overlay_geometry.js'

const DRAG_START_PX = 5
const MIN_W = 48
const MIN_H = 36

// The operator's hand on the window: a press and a drag of more than 5 px
// moves it (by the desktop's window drag, else by following the pointer), a
// press and release without a drag is a click (`onClick`), a press on a
// transparent pixel and a move over one turn click-through on; the resize
// handles resize it keeping the media's ratio (physical pixels, at least
// 48 × 36 logical), then fit it and save.
// `fit` is the view's `useWindowFit`, `through` its `useClickThrough`;
// `cueAdjust` and `barShown` refs of the view.
export function usePointer({ fit, through, cueAdjust, barShown, onClick }) {
  const resizing = ref(false)
  let press = null // { x, y, dragging, manual: { x, y } | null }
  let resize = null // { dir, start, sx, sy, dpr, ratio }
  const quiet = (p) => Promise.resolve(p).catch(() => {})

  function onPointerMove(e) {
    through.setHover(true)
    if (resize) return
    // The desktop's own window move swallows the release: the press is over.
    if (press && !(e.buttons & 1)) press = null
    if (press && press.manual && e.buttons & 1) {
      // No window manager moves the window: follow the pointer ourselves.
      const dpr = window.devicePixelRatio || fit.geo.scale
      quiet(
        currentWindow.setPosition(
          Math.round(press.manual.x + (e.screenX - press.x) * dpr),
          Math.round(press.manual.y + (e.screenY - press.y) * dpr),
        ),
      )
      return
    }
    if (press && !press.dragging && e.buttons & 1) {
      if (Math.abs(e.screenX - press.x) + Math.abs(e.screenY - press.y) > DRAG_START_PX) {
        const p = press
        p.dragging = true
        fit.geo.saving = true
        currentWindow.startDragging().catch(async () => {
          try {
            const at = await currentWindow.outerPosition()
            if (press === p) p.manual = at
          } catch {
            // the window stays where it is
          }
        })
      }
      return
    }
    if (!e.buttons && !press && !cueAdjust.value && !barShown.value && !e.target?.closest?.('.ov-handle')) {
      if (through.transparentAt(e.clientX, e.clientY)) through.set(true)
    }
  }

  function onPointerDown(e) {
    if (e.button !== 0 || e.target?.closest?.('.ov-bar, .ov-handle, .ov-badge, .ov-peek')) return
    if (through.transparentAt(e.clientX, e.clientY)) {
      through.set(true)
      return
    }
    press = { x: e.screenX, y: e.screenY, dragging: false, manual: null }
    e.currentTarget?.setPointerCapture?.(e.pointerId)
  }

  function onPointerUp(e) {
    if (press && !press.dragging && e.button === 0) onClick()
    press = null
  }

  async function onHandleDown(dir, e) {
    if (e.button !== 0) return
    e.stopPropagation()
    e.target.setPointerCapture?.(e.pointerId)
    resizing.value = true
    const dpr = window.devicePixelRatio || fit.geo.scale
    try {
      const start = await fit.windowRect()
      const m = fit.mediaRatioSize()
      resize = {
        dir,
        start,
        sx: e.screenX * dpr,
        sy: e.screenY * dpr,
        dpr,
        ratio: m ? m[0] / m[1] : start.width / start.height,
      }
    } catch {
      resizing.value = false
    }
  }

  function onHandleMove(e) {
    if (!resize) return
    const dx = e.screenX * resize.dpr - resize.sx
    const dy = e.screenY * resize.dpr - resize.sy
    const scale = fit.geo.scale
    fit.setRect(resizeRect(resize.start, resize.dir, dx, dy, resize.ratio, MIN_W * scale, MIN_H * scale))
  }

  async function onHandleUp() {
    if (!resize) return
    resize = null
    resizing.value = false
    fit.geo.saving = true
    await fit.fitAspect(1)
    fit.saveNow()
  }

  return { resizing, onPointerMove, onPointerDown, onPointerUp, onHandleDown, onHandleMove, onHandleUp }
}
