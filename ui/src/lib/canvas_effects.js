// Drawn entry/exit effects: a canvas over the media holder draws the media
// (a video from its current frame) with an effect value v (0 hidden, 1 whole)
// on each display frame while the effect runs.

const TABLE = 4096
const clamp01 = (x) => Math.max(0, Math.min(1, x))

// Fresh random tables of one run.
export function makeTables(rand = Math.random) {
  const t = { angle: [], dist: [], rot: [], thr: [] }
  for (let k = 0; k < TABLE; k++) {
    t.angle.push(rand() * Math.PI * 2)
    t.dist.push(0.3 + rand() * 0.95)
    t.rot.push((rand() * 2 - 1) * 1.1 * Math.PI)
    t.thr.push(rand())
  }
  return t
}

// Columns as given, rows = columns × height / width rounded, at least 1.
export function gridOf(cols, w, h) {
  return { cols, rows: Math.max(1, Math.round((cols * h) / w)) }
}

export function canvasEffectLength(secs) {
  return Math.max(0.08, Number(secs) || 0)
}

function cells(cols, w, h, fn) {
  const g = gridOf(cols, w, h)
  const cw = w / g.cols
  const ch = h / g.rows
  let k = 0
  for (let r = 0; r < g.rows; r++)
    for (let c = 0; c < g.cols; c++, k++) fn({ k: k % TABLE, c, r, x: c * cw, y: r * ch, cw, ch, checker: (c + r) % 2 })
}

function piece(ctx, src, sw, sh, w, h, cell, dx, dy, dw, dh) {
  const fx = sw / w
  const fy = sh / h
  ctx.drawImage(src, cell.x * fx, cell.y * fy, cell.cw * fx, cell.ch * fy, dx, dy, dw, dh)
}

let scratch = null

// Draws `effect` at value v on ctx (CSS pixels w × h). `src` is the media
// element; sw/sh its natural size.
export function drawEffect(ctx, effect, src, sw, sh, w, h, v, t) {
  const whole = () => ctx.drawImage(src, 0, 0, sw, sh, 0, 0, w, h)
  ctx.save()
  switch (effect) {
    case 'cvBlinds': {
      const n = 14
      const bh = h / n
      for (let k = 0; k < n; k++) {
        const cell = { x: 0, y: k * bh, cw: w, ch: bh }
        const dh = bh * v
        piece(ctx, src, sw, sh, w, h, cell, 0, k * bh + (bh - dh) / 2, w, dh)
      }
      break
    }
    case 'cvAccordion': {
      const n = 12
      const bw = w / n
      for (let k = 0; k < n; k++) {
        const cell = { x: k * bw, y: 0, cw: bw, ch: h }
        const dw = bw * v
        piece(ctx, src, sw, sh, w, h, cell, k * bw + (bw - dw) / 2, 0, dw, h)
      }
      break
    }
    case 'cvParticles':
    case 'cvShatter': {
      const shatter = effect === 'cvShatter'
      const [fx, fy] = shatter ? [0.6, 0.45] : [0.55, 0.55]
      ctx.globalAlpha = clamp01((shatter ? 1.3 : 1.25) * v)
      cells(shatter ? 6 : 22, w, h, (cell) => {
        const d = t.dist[cell.k] * (1 - v)
        const ox = Math.cos(t.angle[cell.k]) * d * fx * w
        const oy = Math.sin(t.angle[cell.k]) * d * (shatter ? fy : fx) * h + (1 - v) * (1 - v) * h * 0.35
        const s = shatter ? 0.4 + 0.6 * v : 0.2 + 0.8 * v
        ctx.save()
        ctx.translate(cell.x + cell.cw / 2 + ox, cell.y + cell.ch / 2 + oy)
        if (shatter) ctx.rotate(t.rot[cell.k] * (1 - v))
        piece(ctx, src, sw, sh, w, h, cell, (-cell.cw * s) / 2, (-cell.ch * s) / 2, cell.cw * s, cell.ch * s)
        ctx.restore()
      })
      break
    }
    case 'cvMosaic':
      cells(18, w, h, (cell) => {
        if (t.thr[cell.k] <= v) piece(ctx, src, sw, sh, w, h, cell, cell.x, cell.y, cell.cw, cell.ch)
      })
      break
    case 'cvSpiral': {
      const cx = w / 2
      const cy = h / 2
      ctx.beginPath()
      ctx.moveTo(cx, cy)
      ctx.arc(cx, cy, Math.hypot(w, h), -Math.PI / 2, -Math.PI / 2 + 2 * Math.PI * v)
      ctx.closePath()
      ctx.clip()
      ctx.translate(cx, cy)
      ctx.rotate((1 - v) * 0.7)
      const s = 0.82 + 0.18 * v
      ctx.scale(s, s)
      ctx.drawImage(src, 0, 0, sw, sh, -cx, -cy, w, h)
      break
    }
    case 'cvColumns': {
      const n = 18
      const cw = w / n
      for (let k = 0; k < n; k++) {
        const share = clamp01(1.8 * v - (0.8 * k) / n)
        if (share <= 0) continue
        piece(ctx, src, sw, sh, w, h, { x: k * cw, y: 0, cw, ch: h * share }, k * cw, 0, cw, h * share)
      }
      break
    }
    case 'cvRows': {
      const n = 12
      const rh = h / n
      ctx.globalAlpha = clamp01(1.2 * v)
      for (let k = 0; k < n; k++) {
        const dx = (k % 2 ? -1 : 1) * (1 - v) * w
        piece(ctx, src, sw, sh, w, h, { x: 0, y: k * rh, cw: w, ch: rh }, dx, k * rh, w, rh)
      }
      break
    }
    case 'cvChecker':
      cells(12, w, h, (cell) => {
        const delay = cell.checker ? 0.35 : 0
        const g = clamp01((v - delay) / 0.65)
        if (g <= 0) return
        const cx = cell.x + cell.cw / 2
        const cy = cell.y + cell.ch / 2
        const sub = { x: cx - (cell.cw * g) / 2, y: cy - (cell.ch * g) / 2, cw: cell.cw * g, ch: cell.ch * g }
        piece(ctx, src, sw, sh, w, h, sub, sub.x, sub.y, sub.cw, sub.ch)
      })
      break
    case 'cvPixelate': {
      const pw = Math.max(3, Math.round(3 + (w / 5) * v * v))
      const ph = Math.max(1, Math.round((pw * h) / w))
      if (!scratch) scratch = document.createElement('canvas')
      scratch.width = pw
      scratch.height = ph
      const sctx = scratch.getContext('2d')
      sctx.clearRect(0, 0, pw, ph)
      sctx.drawImage(src, 0, 0, sw, sh, 0, 0, pw, ph)
      ctx.imageSmoothingEnabled = false
      ctx.globalAlpha = Math.min(1, 0.3 + v)
      ctx.drawImage(scratch, 0, 0, pw, ph, 0, 0, w, h)
      break
    }
    case 'cvRipple': {
      const n = 40
      const bh = h / n
      ctx.globalAlpha = clamp01(1.3 * v)
      for (let k = 0; k < n; k++) {
        const dx = Math.sin((k / n) * 6 * Math.PI + (1 - v) * 4 * Math.PI) * (1 - v) * h * 0.12
        piece(ctx, src, sw, sh, w, h, { x: 0, y: k * bh, cw: w, ch: bh }, dx, k * bh, w, bh)
      }
      break
    }
    case 'cvSpotlight': {
      const rw = v * (w + 0.6 * h) - 0.3 * h
      ctx.beginPath()
      if (rw > 0) ctx.rect(0, 0, rw, h)
      ctx.moveTo(rw + 0.55 * h, h / 2)
      ctx.arc(rw, h / 2, 0.55 * h, 0, Math.PI * 2)
      ctx.clip()
      whole()
      break
    }
    case 'cvStar': {
      const R = Math.hypot(w, h) * 1.25 * v
      const rot = (1 - v) * 0.5
      ctx.beginPath()
      for (let k = 0; k < 10; k++) {
        const r = k % 2 ? R / 2 : R
        const a = -Math.PI / 2 + rot + (k * Math.PI) / 5
        const x = w / 2 + Math.cos(a) * r
        const y = h / 2 + Math.sin(a) * r
        if (k === 0) ctx.moveTo(x, y)
        else ctx.lineTo(x, y)
      }
      ctx.closePath()
      ctx.clip()
      whole()
      break
    }
    case 'cvSwirlIn': {
      const cx = w / 2
      const cy = h / 2
      ctx.globalAlpha = clamp01(1.3 * v)
      cells(16, w, h, (cell) => {
        const ang = (1 - v) * 1.5 * Math.PI * t.dist[cell.k]
        const px = cell.x + cell.cw / 2 - cx
        const py = cell.y + cell.ch / 2 - cy
        const k = 0.2 + 0.8 * v
        const rx = (px * Math.cos(ang) - py * Math.sin(ang)) * k
        const ry = (px * Math.sin(ang) + py * Math.cos(ang)) * k
        const s = 0.3 + 0.7 * v
        ctx.save()
        ctx.translate(cx + rx, cy + ry)
        ctx.rotate(ang / 2)
        piece(ctx, src, sw, sh, w, h, cell, (-cell.cw * s) / 2, (-cell.ch * s) / 2, cell.cw * s, cell.ch * s)
        ctx.restore()
      })
      break
    }
    case 'cvFlipGrid':
      cells(10, w, h, (cell) => {
        const g = clamp01((v - t.thr[cell.k] * 0.5) / 0.5)
        if (g <= 0) return
        const dw = cell.cw * g
        piece(ctx, src, sw, sh, w, h, cell, cell.x + (cell.cw - dw) / 2, cell.y, dw, cell.ch)
      })
      break
    default:
      whole()
  }
  ctx.restore()
}

// Starts `effect` on `canvas` over the media element. `done` runs when the
// effect has finished (never after cancel). Returns the cancel function.
// Sizes below 2 CSS pixels skip the effect (done at once).
export function runCanvasEffect(canvas, media, effect, entering, secs, width, height, done, rand = Math.random) {
  if (!(width >= 2 && height >= 2) || !canvas || !media) {
    done?.()
    return () => {}
  }
  const dpr = Math.min(2, window.devicePixelRatio || 1)
  canvas.width = Math.round(width * dpr)
  canvas.height = Math.round(height * dpr)
  canvas.style.width = `${width}px`
  canvas.style.height = `${height}px`
  canvas.style.display = 'block'
  const ctx = canvas.getContext('2d')
  if (!ctx) {
    canvas.style.display = 'none'
    done?.()
    return () => {}
  }
  const tables = makeTables(rand)
  const length = canvasEffectLength(secs) * 1000
  let start = null
  let raf = 0
  let cancelled = false
  const frame = (now) => {
    if (cancelled) return
    if (start === null) start = now
    const p = Math.min(1, (now - start) / length)
    const v = entering ? p : 1 - p
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0)
    ctx.clearRect(0, 0, width, height)
    // The natural size is read on every frame: a picture or video that is
    // still loading when the run starts has none yet.
    const sw = media.videoWidth || media.naturalWidth || width
    const sh = media.videoHeight || media.naturalHeight || height
    try {
      drawEffect(ctx, effect, media, sw, sh, width, height, v, tables)
    } catch {
      // an undrawable frame (media not decoded yet) leaves the canvas empty
    }
    if (p >= 1) {
      canvas.style.display = 'none'
      done?.()
      return
    }
    raf = requestAnimationFrame(frame)
  }
  raf = requestAnimationFrame(frame)
  return () => {
    cancelled = true
    cancelAnimationFrame(raf)
    canvas.style.display = 'none'
  }
}

// One canvas effect at a time over a media holder, shared by every view that
// plays entries and exits. `setHidden(true)` hides the holder while an effect
// draws; `setHidden(false)` shows it again when an entry ends, on stop() and
// whenever the effect is skipped (no effect, no media or canvas, a holder
// below 2 px, no 2D context). After stop() no frame callback of the run is left.
export function canvasEffectRunner(setHidden, rand = Math.random) {
  let cancel = null
  let runs = 0
  const stop = () => {
    const c = cancel
    cancel = null
    if (c) c()
    setHidden(false)
  }
  // Stops the current run, then draws `effect` (null: none) from `media` on
  // `canvas` at width × height CSS pixels. True while the effect runs.
  const start = (canvas, media, effect, entering, secs, width, height) => {
    stop()
    if (!effect) return false
    const id = ++runs
    let ended = false
    setHidden(true)
    const c = runCanvasEffect(
      canvas, media, effect, entering, secs, width, height,
      () => {
        ended = true
        if (runs !== id) return
        cancel = null
        if (entering) setHidden(false)
      },
      rand,
    )
    if (ended) {
      setHidden(false) // skipped before the first frame: nothing was drawn
      return false
    }
    cancel = c
    return true
  }
  // As start, with the canvas as large as `holder`'s layout box. The layout
  // size, not the on-screen one: an entry starts while the stage around the
  // holder is still scaled down at its anchor.
  const startOver = (holder, canvas, media, effect, entering, secs) => {
    const width = holder ? holder.offsetWidth || 0 : 0
    const height = holder ? holder.offsetHeight || 0 : 0
    return start(canvas, media, effect, entering, secs, width, height)
  }
  return { start, startOver, stop }
}
