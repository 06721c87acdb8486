// Where the global cursor is relative to a window, read by polling: a window
// that lets clicks through receives no pointer events, and this web engine
// sends no pointer event when the pointer leaves the window nor when a move of
// the window by the desktop ends outside it. While any reason needs it, the
// watch reads the cursor every `every` ms (one read at a time; a read that
// fails or answers no point is skipped) and hands each sample to `onSample`.
//
// `read()` resolves with { cursor: {x, y}, origin: {x, y} }: the global cursor
// and the window's outer position, physical pixels.
export class CursorWatch {
  constructor({ read, onSample, every = 60 }) {
    this.read = read
    this.onSample = onSample
    this.every = every
    this.reasons = new Set()
    this.timer = 0
    this.reading = false
  }

  need(reason, on) {
    if (on) this.reasons.add(reason)
    else this.reasons.delete(reason)
    if (this.reasons.size > 0 && !this.timer) this.timer = setInterval(() => this.tick(), this.every)
    if (this.reasons.size === 0) this.stop()
  }

  stop() {
    this.reasons.clear()
    if (this.timer) clearInterval(this.timer)
    this.timer = 0
  }

  async tick() {
    if (this.reading) return
    this.reading = true
    let sample = null
    try {
      sample = await this.read()
    } catch {
      sample = null
    }
    this.reading = false
    if (this.timer && isPoint(sample?.cursor) && isPoint(sample?.origin)) this.onSample(sample)
  }
}

const isPoint = (p) => !!p && Number.isFinite(p.x) && Number.isFinite(p.y)

// The cursor in the view's CSS pixels (physical divided by `scale`) and
// whether it lies within the view's `width` × `height`.
export function cursorInView({ cursor, origin }, scale, width, height) {
  const x = (cursor.x - origin.x) / scale
  const y = (cursor.y - origin.y) / scale
  return { x, y, inside: x >= 0 && y >= 0 && x < width && y < height }
}
