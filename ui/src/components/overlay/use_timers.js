// The timeouts of one view, so that its unmount clears every one still set.
export function useTimers() {
  const timers = new Set()
  // Runs fn once after ms; answers the id for cancel.
  function later(fn, ms) {
    const id = setTimeout(() => {
      timers.delete(id)
      fn()
    }, ms)
    timers.add(id)
    return id
  }
  // Clears the timeout (0 and spent ids are fine); answers 0, for `t = cancel(t)`.
  function cancel(id) {
    if (id) {
      clearTimeout(id)
      timers.delete(id)
    }
    return 0
  }
  function clearAll() {
    for (const id of timers) clearTimeout(id)
    timers.clear()
  }
  return { later, cancel, clearAll }
}
