// Rectangle arithmetic of the overlay window (logical or physical pixels as
// the caller gives them; nothing here rounds unless said).

// The rectangle a media of ratio mw:mh occupies inside w × h (object-fit: contain).
export function containRect(w, h, mw, mh) {
  if (!(mw > 0 && mh > 0 && w > 0 && h > 0)) return { x: 0, y: 0, width: w, height: h }
  const s = Math.min(w / mw, h / mh)
  const width = mw * s
  const height = mh * s
  return { x: (w - width) / 2, y: (h - height) / 2, width, height }
}

// First-size placement: 90 % of the available height, width from the ratio,
// at most 90 % of the available width; centred on the available area.
export function autoSizeRect(avail, mw, mh) {
  let height = avail.height * 0.9
  let width = (height * mw) / mh
  if (width > avail.width * 0.9) {
    width = avail.width * 0.9
    height = (width * mh) / mw
  }
  return { x: avail.x + (avail.width - width) / 2, y: avail.y + (avail.height - height) / 2, width, height }
}

// The largest rectangle of the media's ratio inside `rect`, keeping its
// centre, rounded; null when it is within `tolerance` pixels already.
export function fitKeepingCentre(rect, mw, mh, tolerance = 1) {
  if (!(mw > 0 && mh > 0)) return null
  const inner = containRect(rect.width, rect.height, mw, mh)
  if (Math.abs(inner.width - rect.width) <= tolerance && Math.abs(inner.height - rect.height) <= tolerance) return null
  return {
    x: Math.round(rect.x + inner.x),
    y: Math.round(rect.y + inner.y),
    width: Math.max(1, Math.round(inner.width)),
    height: Math.max(1, Math.round(inner.height)),
  }
}

// A resize drag on handle `dir` ("n" "s" "e" "w" "ne" "nw" "se" "sw") by
// (dx, dy) from `start`, keeping `ratio` (width / height) with a minimum size;
// on a corner the larger relative change decides. West and north handles move
// the window so that the opposite edge stays.
export function resizeRect(start, dir, dx, dy, ratio, minW, minH) {
  const east = dir.includes('e')
  const west = dir.includes('w')
  const north = dir.includes('n')
  const south = dir.includes('s')
  let w = start.width + (east ? dx : west ? -dx : 0)
  let h = start.height + (south ? dy : north ? -dy : 0)
  const horiz = east || west
  const vert = north || south
  let byWidth
  if (horiz && vert) byWidth = Math.abs(w / start.width - 1) >= Math.abs(h / start.height - 1)
  else byWidth = horiz
  if (ratio > 0) {
    if (byWidth) h = w / ratio
    else w = h * ratio
    // Below the minimum (or dragged past the opposite edge): the smallest
    // size of the ratio that meets both minimums.
    if (!(w >= minW && h >= minH)) {
      w = Math.max(minW, minH * ratio)
      h = w / ratio
    }
  } else {
    w = Math.max(minW, w)
    h = Math.max(minH, h)
  }
  w = Math.round(w)
  h = Math.round(h)
  return {
    x: west ? start.x + start.width - w : start.x,
    y: north ? start.y + start.height - h : start.y,
    width: w,
    height: h,
  }
}

export function formatClock(secs) {
  const s = Number.isFinite(secs) && secs > 0 ? Math.floor(secs) : 0
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`
}

export function mediaKind(path) {
  if (!path) return 'none'
  const dot = path.lastIndexOf('.')
  const ext = dot >= 0 ? path.slice(dot + 1).toLowerCase() : ''
  return ['mp4', 'mov', 'avi', 'mkv', 'webm', 'wmv', 'm4v'].includes(ext) ? 'video' : 'image'
}
