// The editor's word to the shell on its unsaved edits (window op editState),
// so that the program's quit asks the page only when it may hold some. Said
// at once, whenever the dirty flag changes, and after each input event the
// page handled — trusted key and button presses and drops, the events the
// shell counts as passed to the page — with the count of those events, once
// the event's own handlers have run (the end of its task).
export const COUNTED_INPUTS = ['keydown', 'mousedown', 'drop']

export function editReporter({
  target,
  isDirty,
  send,
  later = (fn) => setTimeout(fn, 0),
  trusted = (ev) => ev.isTrusted,
}) {
  let seen = 0
  let owed = false
  const say = () => send({ dirty: !!isDirty(), seen })
  const onInput = (ev) => {
    if (!trusted(ev)) return
    seen += 1
    if (owed) return
    owed = true
    later(() => {
      owed = false
      say()
    })
  }
  for (const name of COUNTED_INPUTS) target.addEventListener(name, onInput, true)
  say()
  return {
    changed: say,
    stop() {
      for (const name of COUNTED_INPUTS) target.removeEventListener(name, onInput, true)
    },
  }
}
