import { describe, expect, it } from 'vitest'
import { MediaEnd } from './media_end.js'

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
