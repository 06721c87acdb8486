import { describe, expect, it } from 'vitest'
import { CueClock, makeTimedCues, triggerTime } from './timed_cues.js'

const SUBS = [
  { start: 4, end: 6, text: 'middle sentence' },
  { start: 8, end: 9, text: 'late' },
]

function fixture(triggers, subs = SUBS) {
  const fired = []
  const cues = makeTimedCues(triggers)
  const clock = new CueClock(cues, (c) => fired.push(c.index))
  return { fired, cues, clock, subs }
}

describe('triggerTime', () => {
  it.each([
    [{ frac: 0.5 }, 10, 4], // inside a sentence: its start
    [{ frac: 0.7 }, 10, 7], // between sentences: as computed
    [{ frac: 0.5 }, NaN, 0], // duration unknown
    [{ frac: 0.5, time_on: 2.5 }, 10, 2.5], // time_on wins, never snapped
    [{ frac: 0.5, time_on: 5 }, 10, 5],
  ])('%j over %s s -> %s', (trigger, duration, at) => {
    const [cue] = makeTimedCues([trigger])
    expect(triggerTime(cue, duration, SUBS)).toBe(at)
  })
})

describe('CueClock', () => {
  it('fires each cue once per play, at the start of the sentence holding it', () => {
    const f = fixture([{ frac: 0.5, hotkey: 'a' }])
    f.clock.update(3.9, 10, f.subs)
    expect(f.fired).toEqual([])
    f.clock.update(4.0, 10, f.subs)
    f.clock.update(4.2, 10, f.subs)
    f.clock.update(9.9, 10, f.subs)
    expect(f.fired).toEqual([0])
  })

  it('skips cues without time_on while the duration is unknown, but not those with one', () => {
    const f = fixture([{ frac: 0 }, { frac: 0.9, time_on: 1 }])
    f.clock.update(2, NaN, f.subs)
    expect(f.fired).toEqual([1])
    f.clock.update(2.1, 10, f.subs)
    expect(f.fired).toEqual([1, 0])
  })

  it('re-arms after a jump back of more than 0.3 s, not after a smaller one', () => {
    const f = fixture([{ frac: 0, time_on: 1 }])
    f.clock.update(1.2, 10, f.subs)
    f.clock.update(0.95, 10, f.subs) // back 0.25 s: still fired
    f.clock.update(1.3, 10, f.subs)
    expect(f.fired).toEqual([0])
    f.clock.update(0.5, 10, f.subs) // back 0.8 s: re-armed
    expect(f.fired).toEqual([0])
    f.clock.update(1.0, 10, f.subs)
    expect(f.fired).toEqual([0, 0])
  })

  it('a seek marks exactly the cues due at the new time as fired, without firing them', () => {
    const f = fixture([{ frac: 0, time_on: 2 }, { frac: 0, time_on: 5 }, { frac: 0, time_on: 7 }])
    f.clock.update(6, 10, f.subs)
    expect(f.fired).toEqual([0, 1])
    f.clock.seek(3, 10, f.subs) // backwards: the cue at 5 fires again later
    expect(f.cues.map((c) => c.fired)).toEqual([true, false, false])
    f.clock.update(5.1, 10, f.subs)
    expect(f.fired).toEqual([0, 1, 1])
    f.clock.seek(8, 10, f.subs) // forwards past 7: marked, never fired
    f.clock.update(8.1, 10, f.subs)
    expect(f.fired).toEqual([0, 1, 1])
  })

  it('rearm (entry, rewind) lets every cue fire again', () => {
    const f = fixture([{ frac: 0, time_on: 0 }])
    f.clock.update(0.1, 10, f.subs)
    f.clock.rearm()
    f.clock.update(0.2, 10, f.subs)
    expect(f.fired).toEqual([0, 0])
  })

  it('keeps hide only when exactly true and numbers the cues by position', () => {
    expect(makeTimedCues([{ hide: 'yes', hotkey: 'k' }, { hide: true }]).map((c) => [c.index, c.hide])).toEqual([
      [0, false],
      [1, true],
    ])
    expect(makeTimedCues(null)).toEqual([])
  })
})
