// The pointer layer's drawing logic: each polled record (get_pointer_state)
// becomes drawing operations on the persistent layer plus what the visible
// canvas shows on top of it. Pure; the view owns the canvases.

export const SHAPES = ['line', 'arrow', 'rect', 'ellipse']
export const ARROW_PATH = 'M3 2 L3 18 L7.5 13.8 L10.3 19.6 L12.6 18.5 L9.8 12.9 L16 12.7 Z'

export function penLook(rec) {
  return {
    color: rec.color || '#ff3b30',
    width: rec.width || 3,
    arrowColor: rec.arrow_color || '#ffffff',
    arrowSize: rec.arrow_size || 68,
    tool: rec.tool || 'pen',
  }
}

// Stroke of a freehand segment for a tool.
export function segmentStyle(tool, color, width) {
  switch (tool) {
    case 'highlighter':
      return { color, alpha: 0.4, width: Math.max(2.5 * width, 9), cap: 'round', dash: [], erase: false }
    case 'dashed': {
      const d = 2.5 * width + 2
      return { color, alpha: 1, width, cap: 'butt', dash: [d, d], erase: false }
    }
    case 'eraser':
      return { color, alpha: 1, width: Math.max(4 * width, 16), cap: 'round', dash: [], erase: true }
    default:
      return { color, alpha: 1, width, cap: 'round', dash: [], erase: false }
  }
}

// The two strokes of an arrow head at B, pointing back towards A at ±π/7.
export function arrowHead(a, b, width) {
  const len = Math.max(3.2 * width, 14)
  const ang = Math.atan2(a.y - b.y, a.x - b.x)
  return [-1, 1].map((sign) => ({
    x: b.x + Math.cos(ang + (sign * Math.PI) / 7) * len,
    y: b.y + Math.sin(ang + (sign * Math.PI) / 7) * len,
  }))
}

export function textFont(width) {
  const size = Math.max(18, 4 * width)
  return { size, font: `600 ${size}px -apple-system, "PingFang SC", system-ui, sans-serif` }
}

export class PointerModel {
  constructor() {
    this.lastClear = 0
    this.lastCommit = 0
    this.stroke = null // { shape, start, last }
    this.penDown = false
  }

  // Resize: canvases are rebuilt empty and any stroke ends.
  resized() {
    this.stroke = null
  }

  // One poll answer for a window of w × h CSS pixels. Returns
  // { wipe, ops (persistent layer, in order), preview, caret, marker }.
  apply(rec, w, h) {
    const out = { wipe: false, ops: [], preview: null, caret: null, marker: null }
    if (rec.clear_gen !== this.lastClear) {
      this.lastClear = rec.clear_gen
      this.stroke = null
      out.wipe = true
    }
    if (!rec.visible) {
      this.penDown = false
      this.stroke = null
      return out
    }
    const look = penLook(rec)
    const p = { x: rec.x * w, y: rec.y * h }
    if (rec.text_commit_gen !== this.lastCommit) {
      this.lastCommit = rec.text_commit_gen
      if (rec.text)
        out.ops.push({ op: 'text', text: rec.text, x: rec.text_x * w, y: rec.text_y * h, color: look.color, width: look.width })
    }
    if (rec.draw && look.tool !== 'text' && look.tool !== 'none') {
      if (!this.stroke) this.stroke = { shape: SHAPES.includes(look.tool) ? look.tool : null, start: p, last: p }
      if (!this.stroke.shape)
        out.ops.push({ op: 'segment', from: this.stroke.last, to: p, style: segmentStyle(look.tool, look.color, look.width) })
      this.stroke.last = p
      this.penDown = true
    } else {
      if (this.stroke && this.stroke.shape)
        out.ops.push({ op: 'shape', shape: this.stroke.shape, a: this.stroke.start, b: this.stroke.last, color: look.color, width: look.width })
      this.stroke = null
      this.penDown = false
    }
    if (this.stroke && this.stroke.shape)
      out.preview = { op: 'shape', shape: this.stroke.shape, a: this.stroke.start, b: p, color: look.color, width: look.width }
    if (rec.text_editing)
      out.caret = { op: 'text', text: `${rec.text}▏`, x: rec.text_x * w, y: rec.text_y * h, color: look.color, width: look.width }
    if (!rec.real_control)
      out.marker = this.penDown
        ? { kind: 'dot', x: p.x, y: p.y, size: Math.max(2 * look.width, 12), color: look.color }
        : { kind: 'arrow', x: p.x, y: p.y, size: look.arrowSize, color: look.arrowColor }
    return out
  }
}

// Draws one operation on a 2D context (CSS pixels).
export function drawOp(ctx, op) {
  ctx.save()
  ctx.lineCap = 'round'
  ctx.lineJoin = 'round'
  if (op.op === 'segment') {
    const s = op.style
    ctx.globalCompositeOperation = s.erase ? 'destination-out' : 'source-over'
    ctx.globalAlpha = s.alpha
    ctx.strokeStyle = s.erase ? '#000' : s.color
    ctx.lineWidth = s.width
    ctx.lineCap = s.cap
    ctx.setLineDash(s.dash)
    ctx.beginPath()
    ctx.moveTo(op.from.x, op.from.y)
    ctx.lineTo(op.to.x, op.to.y)
    ctx.stroke()
  } else if (op.op === 'shape') {
    ctx.strokeStyle = op.color
    ctx.lineWidth = op.width
    const { a, b } = op
    ctx.beginPath()
    if (op.shape === 'line' || op.shape === 'arrow') {
      ctx.moveTo(a.x, a.y)
      ctx.lineTo(b.x, b.y)
      if (op.shape === 'arrow')
        for (const q of arrowHead(a, b, op.width)) {
          ctx.moveTo(b.x, b.y)
          ctx.lineTo(q.x, q.y)
        }
    } else if (op.shape === 'rect') {
      ctx.rect(Math.min(a.x, b.x), Math.min(a.y, b.y), Math.abs(b.x - a.x), Math.abs(b.y - a.y))
    } else if (op.shape === 'ellipse') {
      const rx = Math.abs(b.x - a.x) / 2
      const ry = Math.abs(b.y - a.y) / 2
      ctx.ellipse((a.x + b.x) / 2, (a.y + b.y) / 2, rx, ry, 0, 0, Math.PI * 2)
    }
    ctx.stroke()
  } else if (op.op === 'text') {
    const { size, font } = textFont(op.width)
    ctx.font = font
    ctx.textBaseline = 'top'
    ctx.lineJoin = 'round'
    ctx.lineWidth = Math.max(2.5, size / 9)
    ctx.strokeStyle = 'rgba(0,0,0,0.6)'
    ctx.fillStyle = op.color
    op.text.split(/\r?\n/).forEach((line, n) => {
      const y = op.y + n * size * 1.28
      ctx.strokeText(line, op.x, y)
      ctx.fillText(line, op.x, y)
    })
  }
  ctx.restore()
}
