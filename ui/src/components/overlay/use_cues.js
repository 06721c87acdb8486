import { itemClaim } from '../../lib/claims.js'
import { CueClock, makeTimedCues } from '../../lib/timed_cues.js'

// The item's timed cues (the markers of its dubbing text): each fires
// `trigger_cue` once per play when the media's clock reaches it. A picture
// without audio playing has a clock of its own (the ticker: 0.1 s every
// 100 ms while it plays and the view is up); a picture's audio, while it
// plays, is its clock instead (`setPictureTime` follows it), never both.
//
// `item` is the view's address ({ s, i } and the claim of its record, see
// lib/claims.js: a cue from a view whose item moved is dropped by the core);
// `call(name, args)` a command whose
// error is ignored; `duration` and `subs` the media's length and subtitle
// cues (refs); `isPicture()`, `paused()`, `pageHidden()` and `audioIsClock()`
// the view's state; `shown()` is true once an entry has run on this page.
// Nothing fires before that: a page made while its window is hidden cues
// nothing by itself, whatever its media do meanwhile.
export function useCues({ item, call, duration, subs, isPicture, paused, pageHidden, audioIsClock, shown }) {
  let cues = []
  let clock = null
  let ticker = 0
  let pictureTime = 0
  // While the record of this show is awaited (`hold`), no marker fires: the
  // last time heard meanwhile is kept, and `release` plays it.
  let holding = false
  let heldAt = null

  function fire(c) {
    call('trigger_cue', { hotkey: c.hotkey, hide: c.hide === true, fromS: item.s, fromI: item.i, cueIndex: c.index,
      ...itemClaim(item) })
  }

  // The record's `cue_triggers`: all of them not fired yet.
  function take(triggers) {
    cues = makeTimedCues(triggers)
    clock = new CueClock(cues, fire)
  }

  // The media's clock stands at t seconds.
  function update(t) {
    if (!clock || !shown()) return
    if (holding) {
      heldAt = t
      return
    }
    clock.update(t, duration.value, subs.value)
  }

  const hasTimeOn = () => cues.some((c) => c.time_on !== null)

  function startTicker() {
    stopTicker()
    if (!isPicture() || !hasTimeOn()) return
    pictureTime = 0
    ticker = setInterval(() => {
      if (paused() || pageHidden() || audioIsClock()) return
      pictureTime += 0.1
      update(pictureTime)
    }, 100)
  }
  function stopTicker() {
    if (ticker) clearInterval(ticker)
    ticker = 0
  }

  // The markers of the item's text as saved now (the operator may have
  // edited them since this page started): taken at a show, or once the
  // record awaited for a show that began is here.
  function retake(triggers) {
    take(triggers)
    if (!ticker) startTicker()
  }

  function hold() {
    holding = true
    heldAt = null
  }
  // The markers due by the last time heard while held fire now.
  function release() {
    holding = false
    const t = heldAt
    heldAt = null
    if (t !== null) update(t)
  }

  return {
    take,
    retake,
    hold,
    release,
    update,
    startTicker,
    stopTicker,
    rearm: () => clock?.rearm(),
    seek: (t) => clock?.seek(t, duration.value, subs.value),
    setPictureTime: (t) => (pictureTime = t),
  }
}
