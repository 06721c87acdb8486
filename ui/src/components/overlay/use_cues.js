import { CueClock, makeTimedCues } from '../../lib/timed_cues.js'

// The item's timed cues (the markers of its dubbing text): each fires
// `trigger_cue` once per play when the media's clock reaches it. A picture
// without audio playing has a clock of its own (the ticker: 0.1 s every
// 100 ms while it plays and the view is up); a picture's audio, while it
// plays, is its clock instead (`setPictureTime` follows it), never both.
//
// `item` is the view's address ({ s, i }); `call(name, args)` a command whose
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
  // The round of the markers asked for at this show (0: none awaited), and
  // the last time heard meanwhile.
  let asked = 0
  let awaited = 0
  let heldAt = null

  function fire(c) {
    call('trigger_cue', { hotkey: c.hotkey, hide: c.hide === true, fromS: item.s, fromI: item.i, cueIndex: c.index })
  }

  // The record's `cue_triggers`: all of them not fired yet.
  function take(triggers) {
    cues = makeTimedCues(triggers)
    clock = new CueClock(cues, fire)
  }

  // The media's clock stands at t seconds.
  function update(t) {
    if (!clock || !shown()) return
    if (awaited) {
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

  // A show after the page's first: the markers of the item's text as saved
  // now (the operator may have edited them since this page started), from
  // `ask()` (resolves with the item's overlay record). No marker fires until
  // the answer is here; those due by then fire when it comes. A failed or
  // empty answer keeps the markers there are; a later show's answer wins.
  function refresh(ask) {
    const round = ++asked
    awaited = round
    heldAt = null
    let answer
    try {
      answer = Promise.resolve(ask())
    } catch {
      answer = Promise.resolve(null)
    }
    answer
      .catch(() => null)
      .then((rec) => {
        if (round !== asked) return
        awaited = 0
        if (rec && typeof rec === 'object') {
          take(rec.cue_triggers)
          if (!ticker) startTicker()
        }
        const t = heldAt
        heldAt = null
        if (t !== null) update(t)
      })
  }

  return {
    take,
    update,
    refresh,
    startTicker,
    stopTicker,
    rearm: () => clock?.rearm(),
    seek: (t) => clock?.seek(t, duration.value, subs.value),
    setPictureTime: (t) => (pictureTime = t),
  }
}
