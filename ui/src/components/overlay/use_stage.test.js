import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { useTimers } from './use_timers.js'
import { useStage } from './use_stage.js'

// The stage is at rest (atRest resolves) only once an entry has played to its
// end, or it was shown at once: the program keeps the picture this one
// replaces until then.
describe('the stage at rest', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  const FADE = { enter_secs: 0.5, enter_actions: ['fadeIn'], exit_secs: 0.5, exit_actions: ['fadeIn'] }

  // A stage with `tpl`, and whether its latest atRest() has resolved.
  function stageWith(tpl) {
    const stage = useStage(() => null, useTimers())
    stage.setTemplate(tpl)
    let rested = false
    const ask = () => {
      rested = false
      stage.atRest().then(() => (rested = true))
    }
    return { stage, ask, rested: () => rested }
  }
  const flush = async (ms = 0) => {
    await nextTick()
    await vi.advanceTimersByTimeAsync(ms)
  }

  it('an entry is at rest after its length, not before', async () => {
    const s = stageWith(FADE)
    s.ask()
    s.stage.enter()
    await flush(490)
    expect(s.rested()).toBe(false)
    await flush(20)
    expect(s.rested()).toBe(true)
  })

  it('before its first entry, while hidden and during an exit it is not at rest', async () => {
    const s = stageWith(FADE)
    s.ask()
    await flush(5000)
    expect(s.rested()).toBe(false)
    s.stage.enter()
    await flush(600)
    expect(s.rested()).toBe(true)
    s.stage.exit()
    s.ask()
    await flush(5000)
    expect(s.rested()).toBe(false)
    s.stage.hide()
    await flush(5000)
    expect(s.rested()).toBe(false)
    s.stage.enter()
    await flush(600)
    expect(s.rested()).toBe(true)
  })

  it('an entry started again counts from its own start; an exit in between voids the first', async () => {
    const s = stageWith(FADE)
    s.ask()
    s.stage.enter()
    await flush(300)
    s.stage.enter()
    await flush(300)
    expect(s.rested()).toBe(false)
    await flush(250)
    expect(s.rested()).toBe(true)
    s.stage.enter()
    s.ask()
    await flush(100)
    s.stage.exit()
    await flush(5000)
    expect(s.rested()).toBe(false)
  })

  it('a stage shown at once, or settled by hand, is at rest; without a template the entry is', async () => {
    const s = stageWith(FADE)
    s.ask()
    s.stage.showNow()
    await flush()
    expect(s.rested()).toBe(true)
    s.stage.enter()
    s.ask()
    s.stage.settle()
    await flush()
    expect(s.rested()).toBe(true)
    const plain = stageWith(null)
    plain.ask()
    plain.stage.enter()
    await flush()
    expect(plain.rested()).toBe(true)
  })
})
