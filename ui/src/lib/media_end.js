// One media_ended per play. A video with a companion audio has two elements
// that end at different times; the end counts when the last element that is
// playing has ended. Elements: "video", "audio".
export class MediaEnd {
  constructor() {
    this.active = new Set()
    this.ended = new Set()
    this.reported = false
  }

  // A new play (entry with restart, rewind, seek): `names` are the elements
  // that play in it.
  start(names) {
    this.active = new Set(names)
    this.ended.clear()
    this.reported = false
  }

  // An element stops or starts taking part (audio muted off, paused by the
  // sound flag). True when the play is now over and not yet reported.
  setActive(name, on) {
    if (on) {
      this.active.add(name)
      this.ended.delete(name)
      return false
    }
    this.active.delete(name)
    return this.check()
  }

  // The element continued playing after it had ended (seek back, replay).
  resumed(name) {
    this.ended.delete(name)
    if (this.ended.size === 0) this.reported = false
  }

  // An element's "ended" event. True when this completes the play.
  end(name) {
    this.ended.add(name)
    return this.check()
  }

  check() {
    if (this.reported || this.ended.size === 0) return false
    for (const n of this.active) if (!this.ended.has(n)) return false
    this.reported = true
    return true
  }
}
