// Whether a playing media element makes its way to its end.
//
// This engine plays a WebM, MKV or MP3 whose body is cut short or garbled
// up to where its data stops decoding, then takes that point for the end of
// the stream: the position jumps to the duration (a looping element jumps
// back to 0) and `ended` comes, with no `error`. The picture holds the last
// frame decoded. So what the element played is told by how far its position
// went by real progress, judged against the duration its header gave: a
// position step larger than the wall time it took (plus SLACK_S) is a jump,
// not progress. A play whose progress stops more than SHORT_BY_S before the
// duration (at its end, at a loop's wrap, or held still while it should
// move) is a media that cannot be decoded.
//
// What must not count: a pause, a hidden window, a seek of the view's own
// (`begin`), a loop's wrap after a whole lap, a start that is still buffering
// (START_STALL_MS), a media shorter than SHORT_BY_S, a still picture in a
// video (its position moves with the clock, as any video's does).
//
// Positions and durations are seconds, `now` is milliseconds of any steady
// clock. One object per element; each play is judged once.

export const SLACK_S = 0.5
export const SHORT_BY_S = 1
// How long a position may stand still while the element should move: after
// the play has moved, and before its first step (a loaded machine may take
// seconds to bring up a first frame).
export const STALL_MS = 6000
export const START_STALL_MS = 15000
// A step back larger than this without a seek of the view's own is a wrap.
const WRAP_S = 0.5
// A step smaller than this is no progress (rounding of the position).
const MOVED_S = 0.01

export class PlayProgress {
  constructor() {
    this.anchor = null // { t, now }: the latest position reached by real progress
    this.lastT = 0 // the latest position seen
    this.reached = 0 // how far real progress took the play
    this.moved = false // the play has made progress
    this.stillSince = null // since when it stands still while it should move
    this.judged = false
  }

  // A play begins at `t`: the view restarted or sought the element.
  begin(t, now) {
    this.anchor = { t, now }
    this.lastT = t
    this.reached = t
    this.moved = false
    this.stillSince = null
    this.judged = false
  }

  // A position of the element. `playing`: it should move now (not paused by
  // anyone, not seeking, not ended, its page shown); `looping`: it starts
  // over at its end. Answers a fault (below) when this position shows a
  // loop's wrap after a lap cut short, else null. A step back of an element
  // that does not loop (a play again after its end) begins a new play.
  sample(t, now, playing, duration, looping = false) {
    if (!this.anchor) this.begin(t, now)
    const { t: t0, now: now0 } = this.anchor
    const wall = Math.max(0, now - now0) / 1000
    // Where real progress could have taken the play by now.
    const bound = t0 + wall + SLACK_S
    let fault = null
    if (t < this.lastT - WRAP_S) {
      // The lap went on from t0 for the wall time the new lap has not used.
      const lapEnd = Number.isFinite(duration) ? duration : t0
      this.reached = Math.max(this.reached, Math.min(lapEnd, t0 + Math.max(0, wall - t) + SLACK_S))
      if (looping) fault = this.judge(duration, 'wrap')
      this.begin(t, now)
    } else if (t <= bound) {
      this.reached = Math.max(this.reached, t)
      if (t - t0 > MOVED_S) {
        this.moved = true
        this.stillSince = null
      }
      this.anchor = { t, now }
    } else {
      // A jump is not progress: the play got no further than the bound.
      this.reached = Math.max(this.reached, bound)
    }
    this.lastT = t
    if (!playing) this.stillSince = null
    else if (this.stillSince === null) this.stillSince = now
    return fault
  }

  // The element's `ended` at position `t`: a fault when real progress
  // stopped long before the duration.
  ended(t, now, duration) {
    this.sample(t, now, false, duration)
    return this.judge(duration, 'ended')
  }

  // A look at an element that gives no positions of its own (a stall):
  // `t` is its position now. A fault when it has stood still, while it
  // should move, longer than the stall bound, short of its end.
  check(t, now, playing, duration, looping = false) {
    const wrapped = this.sample(t, now, playing, duration, looping)
    if (wrapped) return wrapped
    if (!playing || this.stillSince === null || this.judged) return null
    const bound = this.moved ? STALL_MS : START_STALL_MS
    if (now - this.stillSince < bound) return null
    return this.judge(duration, 'stalled')
  }

  // { why: 'ended' | 'wrap' | 'stalled', at, of }: the play stopped at `at`
  // (the last position real progress was seen at) of `of` seconds; null when
  // it went (near enough) to its end or the duration is not known.
  judge(duration, why) {
    if (this.judged || !(Number.isFinite(duration) && duration > 0)) return null
    if (duration - this.reached <= SHORT_BY_S) return null
    this.judged = true
    return { why, at: this.anchor.t, of: duration }
  }
}

const WHY = {
  ended: 'ends',
  wrap: 'starts over',
  stalled: 'stops',
}

// The engine's words for a fault, as the diagnostics line names them.
export function progressFaultText(fault) {
  return `the media cannot be decoded: playback ${WHY[fault.why]} at ${fault.at.toFixed(1)} s of ${fault.of.toFixed(1)} s`
}

// The duration a WAV file's header declares, in seconds, from its first
// bytes `head` (Uint8Array): the data chunk's size over the format's byte
// rate. null when it is not a RIFF WAVE, its format's byte rate is not exact
// (compressed), its data size is unknown (0, or the "as long as the stream"
// sizes a writer leaves when it cannot go back), or its chunks end before
// `data`. This engine's demuxer takes the file's own length for a WAV whose
// body is cut short (the play ends where the bytes do, with no error and no
// jump), so the declared duration is what such a play is judged against.
const WAV_EXACT_FORMATS = new Set([1, 3, 6, 7, 0xfffe]) // PCM, float, A-law, mu-law, extensible
const WAV_UNKNOWN_SIZE = 0x7fff0000
export function wavDeclaredSeconds(head) {
  if (!head || head.length < 12) return null
  const v = new DataView(head.buffer, head.byteOffset, head.byteLength)
  const tag = (at) => String.fromCharCode(head[at], head[at + 1], head[at + 2], head[at + 3])
  if (tag(0) !== 'RIFF' || tag(8) !== 'WAVE') return null
  let byteRate = 0
  for (let at = 12; at + 8 <= head.length; ) {
    const id = tag(at)
    const size = v.getUint32(at + 4, true)
    if (id === 'fmt ') {
      if (at + 16 > head.length || size < 12) return null
      if (!WAV_EXACT_FORMATS.has(v.getUint16(at + 8, true))) return null
      byteRate = v.getUint32(at + 16, true)
    } else if (id === 'data') {
      if (!(byteRate > 0) || size === 0 || size >= WAV_UNKNOWN_SIZE) return null
      return size / byteRate
    }
    at += 8 + size + (size & 1)
  }
  return null
}

// The duration `el` is judged against: its own, or a longer one its file's
// header declares (`declared`, seconds; 0 when none). Unknown while the
// element does not know its own.
export function judgedDuration(elementDuration, declared) {
  const d = Number(elementDuration)
  if (!(Number.isFinite(d) && d > 0)) return d
  return declared > d ? declared : d
}
