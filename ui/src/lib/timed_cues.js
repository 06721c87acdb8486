// Timed cues of a playing item: each fires trigger_cue once per play when the
// media reaches its trigger time.

const JUMP_BACK = 0.3 // seconds; a larger step back re-arms the cues

export function durationKnown(d) {
  return Number.isFinite(d) && d > 0
}

// The overlay record's `cue_triggers` -> cues with their index and fired flag.
export function makeTimedCues(triggers) {
  if (!Array.isArray(triggers)) return []
  return triggers.map((t, index) => ({
    frac: Number.isFinite(t?.frac) ? t.frac : 0,
    hotkey: typeof t?.hotkey === 'string' ? t.hotkey : '',
    hide: t?.hide === true,
    time_on: Number.isFinite(t?.time_on) ? t.time_on : null,
    index,
    fired: false,
  }))
}

// `time_on` when set; else frac × duration (0 while unknown), moved to the
// start of the subtitle cue holding that time.
export function triggerTime(cue, duration, subs = []) {
  if (cue.time_on !== null) return cue.time_on
  const t = durationKnown(duration) ? cue.frac * duration : 0
  for (const s of subs) if (s.start <= t && t <= s.end) return s.start
  return t
}

// Keeps the fired flags of `cues` against the media clock. `fire(cue)` is
// called once for each cue that becomes due.
export class CueClock {
  constructor(cues, fire) {
    this.cues = cues
    this.fire = fire
    this.last = null
  }

  rearm() {
    for (const c of this.cues) c.fired = false
  }

  // A time update of the playing element (or a picture ticker step).
  update(t, duration, subs) {
    if (!Number.isFinite(t)) return
    if (this.last !== null && t < this.last - JUMP_BACK) this.rearm()
    this.last = t
    const known = durationKnown(duration)
    for (const c of this.cues) {
      if (c.fired) continue
      if (c.time_on === null && !known) continue
      if (triggerTime(c, duration, subs) <= t) {
        c.fired = true
        this.fire(c)
      }
    }
  }

  // A seek by the operator: each cue counts as fired exactly when it is due at
  // the new time (only when the duration is known).
  seek(t, duration, subs) {
    this.last = t
    if (!durationKnown(duration)) return
    for (const c of this.cues) c.fired = triggerTime(c, duration, subs) <= t
  }

  reset() {
    this.rearm()
    this.last = null
  }
}
