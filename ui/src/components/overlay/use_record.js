// The item's overlay record at each show after the page's first. A page
// lives across many shows of its item (its window is hidden and shown again)
// while the operator edits the item's text, subtitles, template or the room's
// subtitle settings: each show plays the record as saved at that show.
//
// The program sends the record as saved now just before it shows an existing
// window ("velmora://overlay-record": `given`); the show takes it as it starts
// (`atShow`), before its entry runs, so even the first frame is the saved
// one. A show that starts without one (the record still on its way, or a
// show the program does not announce, as the return after an insert) asks
// for it (`ask()` resolves with the record) and does not wait: `hold()` runs
// meanwhile (no marker fires, no subtitle line shows), and `release()` once the
// record or the answer is here, whichever comes first. A failed or empty
// answer keeps what the page has; the answer of an older show never replaces
// the record of a newer one. `apply(rec)` takes a record's fields.
export function useRecord({ ask, apply, hold, release }) {
  let next = null // given for a show that has not started yet
  let shows = 0
  let waiting = 0 // the show whose record is awaited (0: none)

  const isRecord = (rec) => !!rec && typeof rec === 'object'

  function settle(show, rec) {
    if (show !== waiting) return
    waiting = 0
    if (isRecord(rec)) apply(rec)
    release()
  }

  function given(rec) {
    if (!isRecord(rec)) return
    if (waiting) settle(waiting, rec)
    else next = rec
  }

  function atShow() {
    const show = ++shows
    if (next) {
      const rec = next
      next = null
      apply(rec)
      if (waiting) {
        waiting = 0
        release()
      }
      return
    }
    const wasWaiting = waiting !== 0
    waiting = show
    if (!wasWaiting) hold()
    let answer
    try {
      answer = Promise.resolve(ask())
    } catch {
      answer = Promise.resolve(null)
    }
    answer.catch(() => null).then((rec) => settle(show, rec))
  }

  return {
    given,
    atShow,
    // A record was given that no show has taken yet.
    pending: () => next !== null,
  }
}
