import { ref } from 'vue'
import { currentWindow, windowCall } from '../../lib/bridge.js'
import { CursorWatch, cursorInView } from '../../lib/cursor_watch.js'
import { containRect } from '../../lib/overlay_geometry.js'

const CURSOR_POLL_MS = 60

// A 2D context whose pixels script reads (drawn from `el` when given); null
// when none can be made or its pixels cannot be read.
function readableCanvas(width, height, el) {
  try {
    const c = document.createElement('canvas')
    c.width = width
    c.height = height
    const ctx = c.getContext('2d', { willReadFrequently: true })
    if (!ctx) return null
    if (el) ctx.drawImage(el, 0, 0)
    ctx.getImageData(0, 0, 1, 1) // throws when the pixels cannot be read
    return ctx
  } catch {
    return null
  }
}

// The pointer over the window: the hover (which shows the resize handles)
// and clicks going through a picture's transparent pixels. This engine sends
// no leave when the pointer leaves a window, nor any event after a
// click-through or a move by the desktop, so while either holds the global
// cursor is read every 60 ms: outside the window it ends the hover, over an
// opaque pixel it ends the click-through.
// `img` is the picture element (ref), `isPicture()` the media kind test,
// `natural` the media's size, `geo.scale` the window's scale factor and
// `onLeft()` what else a leave ends (the control bar).
export function useClickThrough({ img, isPicture, natural, geo, onLeft }) {
  const hovering = ref(false)
  let clickThrough = false
  // The picture's pixels for the click-through test: made when the pointer
  // first needs them (a picture's full-size copy, 8 MB at 1920 × 1080, is not
  // held by windows the pointer never visits), dropped while hidden.
  // undefined: not made yet; null: cannot be read.
  let hitCanvas

  function hitPixels() {
    if (hitCanvas === undefined) {
      const el = img.value
      if (!el || !el.naturalWidth) return null
      hitCanvas = readableCanvas(el.naturalWidth, el.naturalHeight, el)
    }
    return hitCanvas
  }

  // True when (x, y) in the view (CSS pixels) shows nothing of the picture.
  function transparentAt(x, y) {
    if (!isPicture() || !hitPixels()) return false
    const r = containRect(window.innerWidth, window.innerHeight, natural.w, natural.h)
    if (x < r.x || y < r.y || x >= r.x + r.width || y >= r.y + r.height) return true
    const px = Math.floor(((x - r.x) / r.width) * natural.w)
    const py = Math.floor(((y - r.y) / r.height) * natural.h)
    try {
      return hitCanvas.getImageData(px, py, 1, 1).data[3] === 0
    } catch {
      return false
    }
  }

  function set(on) {
    if (clickThrough === on) return
    clickThrough = on
    Promise.resolve(currentWindow.setIgnoreCursorEvents(on)).catch(() => {})
    cursorWatch.need('click-through', on)
  }

  const cursorWatch = new CursorWatch({
    every: CURSOR_POLL_MS,
    read: async () => {
      const [cursor, origin] = await Promise.all([windowCall('cursorPosition'), currentWindow.outerPosition()])
      return { cursor, origin }
    },
    onSample: (sample) => {
      const p = cursorInView(sample, geo.scale, window.innerWidth, window.innerHeight)
      if (!p.inside) leave()
      else if (clickThrough && !transparentAt(p.x, p.y)) set(false)
    },
  })

  function setHover(on) {
    hovering.value = on
    cursorWatch.need('hover', on)
  }

  // The pointer left the window (or the window can no longer be under it).
  function leave() {
    setHover(false)
    onLeft()
  }

  return {
    hovering,
    transparentAt,
    set,
    setHover,
    leave,
    // A new picture, or a hidden window: the copy is made again when needed.
    dropPixels: () => (hitCanvas = undefined),
    stop: () => cursorWatch.stop(),
  }
}
