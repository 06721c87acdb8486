import { describe, expect, it } from 'vitest'
import { editReporter } from './edit_report.js'

function setup() {
  const target = new EventTarget()
  const said = []
  const owed = []
  const state = { dirty: false }
  const r = editReporter({
    target,
    isDirty: () => state.dirty,
    send: (a) => said.push(a),
    later: (fn) => owed.push(fn),
    trusted: (ev) => ev.type !== 'untrusted' && !ev.synthetic,
  })
  const fire = (type, extra = {}) => target.dispatchEvent(Object.assign(new Event(type), extra))
  const endTask = () => owed.splice(0).forEach((fn) => fn())
  return { r, said, state, fire, endTask }
}

describe('editReporter', () => {
  it('says the state at once, and after the inputs of a task once their handlers ran', () => {
    const { said, state, fire, endTask } = setup()
    expect(said).toEqual([{ dirty: false, seen: 0 }])
    fire('keydown')
    state.dirty = true // the key's own handler edits
    fire('mousedown')
    expect(said).toHaveLength(1)
    endTask()
    expect(said.at(-1)).toEqual({ dirty: true, seen: 2 })
    expect(said).toHaveLength(2)
  })

  it('counts trusted key and button presses and drops only', () => {
    const { said, fire, endTask } = setup()
    for (const type of ['keydown', 'mousedown', 'drop', 'keyup', 'mouseup', 'wheel']) fire(type)
    fire('keydown', { synthetic: true })
    endTask()
    expect(said.at(-1)).toEqual({ dirty: false, seen: 3 })
  })

  it('says a change of the flag without an input, and nothing after stop', () => {
    const { r, said, state, fire, endTask } = setup()
    state.dirty = true
    r.changed()
    expect(said.at(-1)).toEqual({ dirty: true, seen: 0 })
    r.stop()
    fire('keydown')
    endTask()
    expect(said).toHaveLength(2)
  })
})
