// The one road by which the settings view writes its record: every edit goes
// through touch(field), and the queue decides when the whole record is sent.
//
// Contract:
// - Nothing is sent before the record was loaded (loadedWith). Until then, and
//   after invalidate(), touch() does nothing and answers false: the view's
//   defaults must never replace what the core stored.
// - A save goes `delayMs` after the last touch; a new touch restarts the wait.
// - At most one save is in flight; a save that falls due meanwhile is sent
//   when the running one has answered, with the record as it is then.
// - flush() sends a pending save at once and resolves when nothing is
//   pending or in flight (or when the queue is held or not loaded).
// - urgent() is for a page that is being hidden or unloaded: the pending save
//   is sent at once even beside one in flight. The bridge's transport keeps
//   calls in order and the core runs the command on its main thread, so the
//   later save still lands last.
// - hold() flushes and then keeps every save back while a command that
//   changes the stored record itself runs; the fields touched meanwhile are
//   remembered. release(fresh) lays those fields of the local record over the
//   core's fresh record (through `apply`) and, when the last hold ends, sends
//   the result at once. release() without a record (the command failed and
//   changed nothing) just lets the kept-back save go.
// - invalidate() ends a hold whose reload failed: the local record is stale,
//   so nothing is sent until loadedWith() brings a fresh one; the remembered
//   fields are re-applied then.
//
// `snapshot()` answers a deep copy of the local record; `save(copy)` answers a
// promise; `apply(fresh, fields)` replaces the local record by `fresh` with
// `fields` taken from the local one; `onSaved()` runs after each successful
// save, `onFailed(error)` after each refused one (the core kept its record: the
// view says so; the next edit sends the whole record again). Single-threaded
// view code.

export const SAVE_DELAY_MS = 250

export function createSaveQueue({ snapshot, save, apply, onSaved = () => {}, onFailed = () => {}, delayMs = SAVE_DELAY_MS }) {
  let loaded = false
  let pending = false // a change not yet sent
  let due = false // the pending change should go as soon as it can
  let timer = null
  let inFlight = null
  let holds = 0
  const kept = new Set() // fields touched while held or while stale

  function clearTimer() {
    if (timer !== null) clearTimeout(timer)
    timer = null
  }

  function send() {
    pending = false
    due = false
    let call
    try {
      call = Promise.resolve(save(snapshot())) // synchronously: urgent() runs while the page unloads
    } catch (e) {
      call = Promise.reject(e)
    }
    const p = call
      .then(
        () => onSaved(),
        (e) => onFailed(e),
      )
      .finally(() => {
        if (inFlight === p) inFlight = null
        pump()
      })
    inFlight = p
    return p
  }

  function pump() {
    if (!loaded || holds > 0 || !pending || !due || inFlight) return
    send()
  }

  function touch(field) {
    if (!loaded) return false
    pending = true
    if (holds > 0) {
      kept.add(field)
      return true
    }
    clearTimer()
    timer = setTimeout(() => {
      timer = null
      due = true
      pump()
    }, delayMs)
    return true
  }

  async function flush() {
    clearTimer()
    if (pending) due = true
    pump()
    while (inFlight) await inFlight
  }

  function urgent() {
    clearTimer()
    if (!loaded || holds > 0 || !pending) return
    send()
  }

  function takeKept() {
    const fields = [...kept]
    kept.clear()
    return fields
  }

  function loadedWith(fresh) {
    const fields = holds > 0 ? [...kept] : takeKept()
    apply(fresh, fields)
    loaded = true
    if (fields.length > 0 && holds === 0) {
      pending = true
      due = true
      pump()
    }
  }

  async function hold() {
    await flush()
    holds += 1
  }

  function release(fresh) {
    if (holds === 0) return
    if (fresh !== undefined) {
      apply(fresh, [...kept])
      loaded = true
    }
    holds -= 1
    if (holds > 0) return
    if (takeKept().length > 0) pending = true
    if (pending) {
      due = true
      pump()
    }
  }

  function invalidate() {
    if (holds > 0) holds -= 1
    clearTimer()
    loaded = false
    pending = false
    due = false
  }

  return {
    touch,
    flush,
    urgent,
    loadedWith,
    hold,
    release,
    invalidate,
    get loaded() {
      return loaded
    },
    get held() {
      return holds > 0
    },
  }
}
