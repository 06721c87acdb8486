// One media_ended per play. A video with a companion audio has two elements
// that end at different times; the end counts when the last element that is
// playing has ended. Elements: "video", "audio".
//
// An element whose media cannot be played (its "error" event) ends where it
// failed, and counts as ended in every later play of the view: the engine
// refuses to load its source again, so it would never give an end of its own.
export class MediaEnd {
  constructor() {
    this.active = new Set()
    this.ended = new Set()
    this.failed = new Set()
    this.reported = false
    this.playing = false // no play has started yet: nothing to report
  }

  // A new play (entry with restart, rewind, seek): `names` are the elements
  // that play in it. True when the play is over at once (every element in it
  // has failed before) and not yet reported: the caller reports it.
  start(names) {
    this.active = new Set(names)
    this.ended = new Set(names.filter((n) => this.failed.has(n)))
    this.reported = false
    this.playing = true
    return this.check()
  }

  // An element stops or starts taking part (audio muted off, paused by the
  // sound flag). True when the play is now over and not yet reported.
  setActive(name, on) {
    if (on) {
      this.active.add(name)
      if (!this.failed.has(name)) {
        this.ended.delete(name)
        return false
      }
      this.ended.add(name)
      return this.check()
    }
    this.active.delete(name)
    return this.check()
  }

  // The element continued playing after it had ended (seek back, replay).
  resumed(name) {
    if (this.failed.has(name)) return
    this.ended.delete(name)
    if (this.ended.size === 0) this.reported = false
  }

  // An element's "ended" event. True when this completes the play.
  end(name) {
    this.ended.add(name)
    return this.check()
  }

  // An element's "error" event: it has ended for good. True when this
  // completes the play.
  fail(name) {
    this.failed.add(name)
    return this.end(name)
  }

  hasFailed(name) {
    return this.failed.has(name)
  }

  check() {
    // A play of no element (a picture whose audio is off) has no end of its own.
    if (!this.playing || this.reported || this.active.size === 0) return false
    for (const n of this.active) if (!this.ended.has(n)) return false
    this.reported = true
    return true
  }
}

// The end of a play that its elements' failures have ended. No element will
// give an end, so the play ends by itself `ms` after it began or failed, while
// it is not held (paused, hidden). The wait merges the two starts of one show
// (the return to visibility and the entry event each restart the media) into
// one end, and keeps an item that fails at every show from stepping auto-play
// on faster than its shortest cycle. `timers` is { set(fn, ms), clear(id) }.
export class OwedEnd {
  constructor(ms, onEnd, timers) {
    this.ms = ms
    this.onEnd = onEnd
    this.timers = timers
    this.owed = false
    this.held = false
    this.timer = 0
  }

  // A new play: its end is owed when it is over at once (MediaEnd.start).
  begin(over) {
    this.owed = over
    this.arm()
  }

  // The play was ended by a failure.
  owe() {
    this.begin(true)
  }

  hold() {
    this.held = true
    this.arm()
  }

  go() {
    this.held = false
    this.arm()
  }

  arm() {
    if (this.timer) this.timers.clear(this.timer)
    this.timer = 0
    if (!this.owed || this.held) return
    this.timer = this.timers.set(() => {
      this.timer = 0
      this.owed = false
      this.onEnd()
    }, this.ms)
  }
}

const MEDIA_ERROR_NAMES = {
  1: 'MEDIA_ERR_ABORTED',
  2: 'MEDIA_ERR_NETWORK',
  3: 'MEDIA_ERR_DECODE',
  4: 'MEDIA_ERR_SRC_NOT_SUPPORTED',
}

// The diagnostics line of a media element that failed: the file and what the
// engine said (its message, e.g. "DEMUXER_ERROR_COULD_NOT_OPEN: ...", and the
// error code's name).
export function mediaErrorLine(path, error) {
  const code = Number(error?.code) || 0
  const name = MEDIA_ERROR_NAMES[code] || `code ${code}`
  const message = typeof error?.message === 'string' ? error.message.trim() : ''
  return `[媒体错误] 无法播放 ${path}：${message ? `${message}（${name}）` : name}`
}
