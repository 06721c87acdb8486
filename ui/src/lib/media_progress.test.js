import { describe, expect, it } from 'vitest'
import { PlayProgress, START_STALL_MS, STALL_MS, judgedDuration, progressFaultText, wavDeclaredSeconds } from './media_progress.js'

// A play as the engine reports it: steps of [what, wall ms, position, extra]:
//   ['begin', ms, t]           the view restarts or seeks the element to t
//   ['at', ms, t, playing?]    a time update (playing unless false)
//   ['loop', ms, t]            a time update of a looping element
//   ['run', from, to, every]   time updates every `every` ms of steady play
//                              from wall `from` to `to`, from the position
//                              the last step left
//   ['ended', ms, t]           the element's end
//   ['check', ms, t, playing?] the view's look at an element that gave no update
// Answers every fault the steps gave.
function play(duration, steps) {
  const p = new PlayProgress()
  const faults = []
  let pos = 0
  let wall = 0
  const seen = (f) => f && faults.push(f)
  for (const [what, ms, t, extra] of steps) {
    if (what === 'begin') p.begin(t, ms)
    else if (what === 'at') seen(p.sample(t, ms, extra !== false, duration))
    else if (what === 'loop') seen(p.sample(t, ms, true, duration, true))
    else if (what === 'ended') seen(p.ended(t, ms, duration))
    else if (what === 'check') seen(p.check(t, ms, extra !== false, duration))
    else if (what === 'run') {
      for (let now = ms; now <= t; now += extra) seen(p.sample(pos + (now - wall) / 1000, now, true, duration))
      pos += (t - wall) / 1000
    }
    if (what !== 'run') pos = t
    wall = what === 'run' ? t : ms
  }
  return faults
}

// Still at 3 s: 4 s while it should play, a pause of 14 s, then 5 s again.
const PAUSED_STILL = [
  ['begin', 0, 0],
  ['run', 250, 3000, 250],
  ['check', 7000, 3],
  ['check', 20000, 3, false],
  ['check', 21000, 3],
  ['check', 26000, 3],
]

describe('PlayProgress: media that play to their end are not faults', () => {
  it.each([
    ['a whole video', 10.008, [['begin', 0, 0], ['run', 250, 9750, 250], ['ended', 10010, 10.008]]],
    [
      'a whole video on a loaded machine (time updates 2 s apart)',
      10,
      [['begin', 0, 0], ['at', 2100, 2], ['at', 4300, 4.1], ['at', 6400, 6.2], ['at', 8500, 8.3], ['ended', 10300, 10]],
    ],
    ['a video of 0.4 s, ended before any time update', 0.4, [['begin', 0, 0], ['ended', 540, 0.4]]],
    [
      'a still video (one frame a second): its position moves with the clock',
      6,
      [['begin', 0, 0], ['run', 1000, 5000, 1000], ['ended', 6100, 6]],
    ],
    [
      'a video paused for 30 s and resumed',
      10,
      [
        ['begin', 0, 0],
        ['run', 250, 3000, 250],
        ['check', 8000, 3, false],
        ['check', 33000, 3, false],
        ['at', 33250, 3.25],
        ['run', 33500, 40000, 250],
        ['ended', 40050, 10],
      ],
    ],
    [
      'a video in a hidden window (paused by the view) for a minute',
      10,
      [['begin', 0, 0], ['run', 250, 2000, 250], ['check', 30000, 2, false], ['check', 62000, 2, false]],
    ],
    [
      'a video still buffering at start for 10 s',
      10,
      [['begin', 0, 0], ['check', 1000, 0], ['check', 5000, 0], ['check', 10000, 0], ['at', 10200, 0.2], ['run', 10400, 19800, 250], ['ended', 20000, 10]],
    ],
    [
      'a loop: wraps after whole laps, time updates 250 ms and 2 s apart',
      10.008,
      [
        ['begin', 0, 0],
        ['run', 250, 9820, 250],
        ['loop', 10340, 0],
        ['run', 10590, 18500, 250],
        ['loop', 20300, 0.3],
      ],
    ],
    [
      'a seek of the view near the end (the "⏭" button)',
      60,
      [['begin', 0, 0], ['run', 250, 2000, 250], ['begin', 2100, 59.9], ['ended', 2250, 60]],
    ],
    [
      'a play again from an ended element (no restart by the view): the step back is a new lap',
      4,
      [['begin', 0, 0], ['run', 250, 3900, 250], ['ended', 4000, 4], ['at', 60000, 0.2], ['run', 60250, 63500, 250], ['ended', 63900, 4]],
    ],
    [
      'a stall in the last second',
      10,
      [['begin', 0, 0], ['run', 250, 9300, 250], ['check', 20000, 9.3], ['check', 40000, 9.3]],
    ],
    ['a position still for 4 s, paused, then still for 5 s more', 10, PAUSED_STILL],
    [
      'a step back of an element that does not loop begins a new play',
      10,
      [['begin', 0, 0], ['run', 250, 4800, 250], ['at', 5020, 0.1], ['run', 5270, 14700, 250], ['ended', 14950, 10]],
    ],
    ['a duration not known', NaN, [['begin', 0, 0], ['run', 250, 3000, 250], ['ended', 3050, 10]]],
  ])('%s', (_, duration, steps) => {
    expect(play(duration, steps)).toEqual([])
  })
})

describe('PlayProgress: media that stop long before their duration are faults', () => {
  it.each([
    [
      // What this engine does with a WebM cut at half: plays 4.8 s, then the
      // position jumps to the duration and the element ends.
      'a video cut short: the position jumps to the end',
      10.008,
      [['begin', 0, 0], ['run', 250, 4800, 250], ['ended', 4850, 10.008]],
      { why: 'ended', near: 4.8 },
    ],
    [
      'a video whose body is garbled from 35 %: the jump comes after 3.75 s',
      10.008,
      [['begin', 0, 0], ['run', 250, 3900, 250], ['at', 3915, 10.008], ['ended', 3916, 10.008]],
      { why: 'ended', near: 3.75 },
    ],
    [
      'a video cut at 3 %: one time update, then the end',
      10.008,
      [['begin', 0, 0], ['at', 240, 0.28], ['at', 741, 10.008], ['ended', 741, 10.008]],
      { why: 'ended', near: 0.28 },
    ],
    [
      'a looping video cut short: it starts over from 4.8 s',
      10.008,
      [['begin', 0, 0], ['run', 250, 4800, 250], ['loop', 5020, 0]],
      { why: 'wrap', near: 4.8 },
    ],
    [
      'a video that stands still in the middle while it should play',
      10,
      [['begin', 0, 0], ['run', 250, 3000, 250], ['check', 4000, 3], ['check', 8000, 3], ['check', 3000 + STALL_MS, 3]],
      { why: 'stalled', near: 3 },
    ],
    [
      'a video that never starts, past the start bound',
      10,
      [['begin', 0, 0], ['check', 1000, 0], ['check', 10000, 0], ['check', 1000 + START_STALL_MS, 0]],
      { why: 'stalled', near: 0 },
    ],
    [
      'a stall counted only while it should play: paused time is not part of it',
      10,
      [...PAUSED_STILL, ['check', 21000 + STALL_MS, 3]],
      { why: 'stalled', near: 3 },
    ],
  ])('%s', (_, duration, steps, want) => {
    const faults = play(duration, steps)
    expect(faults).toHaveLength(1)
    expect(faults[0].why).toBe(want.why)
    expect(faults[0].of).toBe(duration)
    expect(faults[0].at).toBeCloseTo(want.near, 1)
  })

  it('each play is judged once; a new play is judged afresh', () => {
    const p = new PlayProgress()
    p.begin(0, 0)
    p.sample(4.8, 4800, true, 10)
    expect(p.ended(10, 4850, 10)).not.toBeNull()
    expect(p.ended(10, 4900, 10)).toBeNull()
    expect(p.check(10, 30000, true, 10)).toBeNull()
    p.begin(0, 60000)
    p.sample(4.8, 64800, true, 10)
    expect(p.ended(10, 64850, 10)?.why).toBe('ended')
  })

  it('names where the play stopped', () => {
    expect(progressFaultText({ why: 'ended', at: 4.84, of: 10.008 })).toBe(
      'the media cannot be decoded: playback ends at 4.8 s of 10.0 s',
    )
    expect(progressFaultText({ why: 'wrap', at: 5, of: 10 })).toContain('starts over at 5.0 s')
    expect(progressFaultText({ why: 'stalled', at: 3, of: 10 })).toContain('stops at 3.0 s')
  })
})

// A WAV file's head: RIFF, the chunks `[id, body bytes]` in order, where a
// `data` chunk is given by its declared size alone (no body follows).
function wavHead(chunks, riff = 'RIFF') {
  const parts = []
  for (const [id, body] of chunks) {
    const head = new Uint8Array(8)
    const v = new DataView(head.buffer)
    for (let k = 0; k < 4; k++) head[k] = id.charCodeAt(k)
    v.setUint32(4, typeof body === 'number' ? body : body.length, true)
    parts.push(head)
    if (typeof body !== 'number') parts.push(body, new Uint8Array(body.length & 1))
  }
  const all = new Uint8Array(12 + parts.reduce((n, p) => n + p.length, 0))
  for (let k = 0; k < 4; k++) all[k] = riff.charCodeAt(k)
  all.set([87, 65, 86, 69], 8) // WAVE
  let at = 12
  for (const p of parts) {
    all.set(p, at)
    at += p.length
  }
  return all
}
// A format chunk: tag, channels, rate, bits.
function fmt(tag, channels, rate, bits) {
  const b = new Uint8Array(16)
  const v = new DataView(b.buffer)
  v.setUint16(0, tag, true)
  v.setUint16(2, channels, true)
  v.setUint32(4, rate, true)
  v.setUint32(8, (rate * channels * bits) / 8, true)
  v.setUint16(12, (channels * bits) / 8, true)
  v.setUint16(14, bits, true)
  return b
}
const PCM = fmt(1, 1, 44100, 16) // 88200 bytes a second

describe('the duration a WAV header declares', () => {
  it.each([
    ['PCM: data size over byte rate', wavHead([['fmt ', PCM], ['data', 352800]]), 4],
    ['chunks before the data (LIST, an odd one padded)', wavHead([['fmt ', PCM], ['LIST', new Uint8Array(26)], ['junk', new Uint8Array(3)], ['data', 176400]]), 2],
    ['float stereo', wavHead([['fmt ', fmt(3, 2, 48000, 32)], ['data', 384000 * 3]]), 3],
    ['a size left unknown by a writer that cannot go back (0xFFFFFFFF)', wavHead([['fmt ', PCM], ['data', 0xffffffff]]), null],
    ['a size left unknown (0)', wavHead([['fmt ', PCM], ['data', 0]]), null],
    ['a compressed format (its byte rate is an average)', wavHead([['fmt ', fmt(0x55, 1, 44100, 16)], ['data', 352800]]), null],
    ['no format before the data', wavHead([['data', 352800]]), null],
    ['the head ends before the data chunk', wavHead([['fmt ', PCM], ['LIST', new Uint8Array(26)]]), null],
    ['RF64 (sizes elsewhere)', wavHead([['fmt ', PCM], ['data', 0xffffffff]], 'RF64'), null],
    ['not a WAV', new Uint8Array([0x49, 0x44, 0x33, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0]), null],
    ['nothing read', null, null],
  ])('%s', (_, head, seconds) => {
    const got = wavDeclaredSeconds(head)
    if (seconds === null) expect(got).toBeNull()
    else expect(got).toBeCloseTo(seconds, 6)
  })

  // The engine takes a WAV cut short for a whole one as long as its bytes:
  // judged against its own duration the play is whole, against the declared
  // one it stopped half-way.
  it('a WAV cut short to half its declared length is judged a play that stopped short; a whole one is not', () => {
    const cut = play(judgedDuration(2, 4), [['begin', 0, 0], ['run', 250, 2000, 250], ['ended', 2050, 2]])
    expect(cut).toEqual([{ why: 'ended', at: 2, of: 4 }])
    expect(play(judgedDuration(2, 0), [['begin', 0, 0], ['run', 250, 2000, 250], ['ended', 2050, 2]])).toEqual([])
    expect(play(judgedDuration(4, 4), [['begin', 0, 0], ['run', 250, 4000, 250], ['ended', 4050, 4]])).toEqual([])
    // A declared duration shorter than the element's own never shortens it;
    // one the element does not know yet stays unknown.
    expect(judgedDuration(4, 2)).toBe(4)
    expect(judgedDuration(NaN, 4)).toBeNaN()
  })
})
