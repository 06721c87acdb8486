import { describe, expect, it } from 'vitest'
import { MediaEnd, OwedEnd, mediaErrorLine } from './media_end.js'

describe('MediaEnd', () => {
  it('reports once per play, when the last of video and dubbed audio ends', () => {
    const m = new MediaEnd()
    m.start(['video', 'audio'])
    expect(m.end('video')).toBe(false)
    expect(m.end('audio')).toBe(true)
    expect(m.end('audio')).toBe(false)
    expect(m.end('video')).toBe(false)
  })

  it.each([
    [['video'], ['video'], [true]],
    [['audio'], ['audio'], [true]],
    [['video', 'audio'], ['audio', 'video'], [false, true]],
  ])('play %j, ends %j -> %j', (active, order, reports) => {
    const m = new MediaEnd()
    m.start(active)
    expect(order.map((n) => m.end(n))).toEqual(reports)
  })

  it('a new play reports again; an audio dropped from the play completes it', () => {
    const m = new MediaEnd()
    m.start(['video', 'audio'])
    m.end('video')
    expect(m.setActive('audio', false)).toBe(true)
    m.start(['video', 'audio'])
    expect(m.end('video')).toBe(false)
    expect(m.end('audio')).toBe(true)
  })

  it('an element that plays again after ending is waited for once more', () => {
    const m = new MediaEnd()
    m.start(['video', 'audio'])
    m.end('video')
    m.resumed('video')
    expect(m.end('audio')).toBe(false)
    expect(m.end('video')).toBe(true)
  })
})

describe('MediaEnd with a failed element', () => {
  it('a failed element counts as ended in this play and every later one; a play of none has no end', () => {
    const m = new MediaEnd()
    expect(m.fail('audio')).toBe(false) // before any play
    expect(m.start([])).toBe(false)
    expect(m.start(['video', 'audio'])).toBe(false)
    expect(m.end('video')).toBe(true)
    m.resumed('audio') // a failed element never plays again
    expect(m.start(['video', 'audio'])).toBe(false)
    expect(m.fail('video')).toBe(true)
    expect(m.start(['video'])).toBe(true) // over at once
    expect(m.start(['video', 'audio'])).toBe(true)
    expect(m.setActive('audio', true)).toBe(false) // already reported
  })
})

describe('OwedEnd', () => {
  // A hand-run clock: `run(ms)` fires what is due.
  function clock() {
    let now = 0
    const due = new Map()
    let id = 0
    return {
      timers: { set: (fn, ms) => (due.set(++id, [now + ms, fn]), id), clear: (k) => due.delete(k) },
      run(ms) {
        now += ms
        for (const [k, [at, fn]] of [...due]) if (at <= now) due.delete(k) && fn()
      },
    }
  }

  it('ends a play owed its end after the wait, restarted by each begin, held while held', () => {
    const c = clock()
    let ends = 0
    const o = new OwedEnd(1000, () => ends++, c.timers)
    o.begin(true)
    c.run(600)
    o.begin(true) // the second start of the same show
    c.run(600)
    expect(ends).toBe(0)
    c.run(400)
    expect(ends).toBe(1)
    o.owe()
    o.hold()
    c.run(5000)
    expect(ends).toBe(1)
    o.go()
    c.run(1000)
    expect(ends).toBe(2)
    o.begin(false) // a play that is not over owes nothing
    c.run(5000)
    expect(ends).toBe(2)
  })
})

it.each([
  [{ code: 4, message: 'DEMUXER_ERROR_COULD_NOT_OPEN: open context failed' }, '[媒体错误] 无法播放 /a/b.webm：DEMUXER_ERROR_COULD_NOT_OPEN: open context failed（MEDIA_ERR_SRC_NOT_SUPPORTED）'],
  [{ code: 3, message: '' }, '[媒体错误] 无法播放 /a/b.webm：MEDIA_ERR_DECODE'],
  [null, '[媒体错误] 无法播放 /a/b.webm：code 0'],
])('mediaErrorLine(%j)', (error, line) => {
  expect(mediaErrorLine('/a/b.webm', error)).toBe(line)
})
