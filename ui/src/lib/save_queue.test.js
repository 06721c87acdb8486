import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createSaveQueue } from './save_queue.js'
import { copyRecord } from './llm_config.js'

// A queue over a plain record, with a save whose answers the test controls.
function fixture({ loaded = true } = {}) {
  const rec = { a: '', b: '', voices: ['old'] }
  const sent = []
  const answers = []
  const save = vi.fn((copy) => {
    sent.push(copy)
    return new Promise((resolve, reject) => answers.push({ resolve, reject }))
  })
  const saved = vi.fn()
  const q = createSaveQueue({
    snapshot: () => copyRecord(rec),
    save,
    apply: (fresh, fields) => {
      const next = copyRecord(fresh)
      for (const f of fields) next[f] = rec[f]
      Object.assign(rec, next)
    },
    onSaved: saved,
  })
  if (loaded) q.loadedWith({ ...rec })
  const edit = (field, value) => {
    rec[field] = value
    return q.touch(field)
  }
  const answerAll = async () => {
    while (answers.length) answers.shift().resolve(null)
    await vi.advanceTimersByTimeAsync(0)
  }
  return { rec, sent, answers, save, saved, q, edit, answerAll }
}

describe('save queue', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('sends one deep copy 250 ms after the last of quick edits', async () => {
    const f = fixture()
    f.edit('a', 'x')
    await vi.advanceTimersByTimeAsync(200)
    f.edit('a', 'xy')
    await vi.advanceTimersByTimeAsync(200)
    f.edit('a', 'xyz')
    await vi.advanceTimersByTimeAsync(249)
    expect(f.sent).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(f.sent).toEqual([{ a: 'xyz', b: '', voices: ['old'] }])
    f.rec.voices.push('later')
    expect(f.sent[0].voices).toEqual(['old'])
    await f.answerAll()
    expect(f.saved).toHaveBeenCalledTimes(1)
  })

  it('sends nothing before the record is loaded, and a failed save is not reported', async () => {
    const f = fixture({ loaded: false })
    expect(f.edit('a', 'x')).toBe(false)
    await f.q.flush()
    f.q.urgent()
    await vi.advanceTimersByTimeAsync(1000)
    expect(f.sent).toHaveLength(0)

    f.q.loadedWith({ a: 'stored', b: 'kept', voices: [] })
    expect(f.rec).toEqual({ a: 'stored', b: 'kept', voices: [] })
    f.edit('a', 'new')
    await vi.advanceTimersByTimeAsync(250)
    expect(f.sent).toEqual([{ a: 'new', b: 'kept', voices: [] }])
    f.answers.shift().reject('disk full')
    await vi.advanceTimersByTimeAsync(0)
    expect(f.saved).not.toHaveBeenCalled()
  })

  it('keeps one save in flight; a save due meanwhile goes after it with the latest record', async () => {
    const f = fixture()
    f.edit('a', '1')
    await vi.advanceTimersByTimeAsync(250)
    f.edit('a', '2')
    await vi.advanceTimersByTimeAsync(250)
    f.edit('b', '3')
    await vi.advanceTimersByTimeAsync(250)
    expect(f.sent).toHaveLength(1)
    f.answers.shift().resolve(null)
    await vi.advanceTimersByTimeAsync(0)
    expect(f.sent).toHaveLength(2)
    expect(f.sent[1]).toMatchObject({ a: '2', b: '3' })
  })

  it('flush sends at once and waits for every save; urgent does not wait for the one in flight', async () => {
    const f = fixture()
    f.edit('a', '1')
    let flushed = false
    f.q.flush().then(() => (flushed = true))
    await vi.advanceTimersByTimeAsync(0)
    expect(f.sent).toHaveLength(1)
    expect(flushed).toBe(false)
    await f.answerAll()
    expect(flushed).toBe(true)

    f.edit('a', '2')
    await vi.advanceTimersByTimeAsync(250)
    f.edit('a', '3')
    f.q.urgent()
    expect(f.sent.map((s) => s.a)).toEqual(['1', '2', '3'])
    await vi.advanceTimersByTimeAsync(1000)
    await f.answerAll()
    expect(f.sent).toHaveLength(3)
  })

  it('holds saves during a command and re-applies the fields touched meanwhile over the fresh record', async () => {
    const f = fixture()
    f.edit('a', 'before')
    const held = f.q.hold()
    await vi.advanceTimersByTimeAsync(0)
    expect(f.sent).toEqual([{ a: 'before', b: '', voices: ['old'] }])
    await f.answerAll()
    await held

    f.edit('b', 'during')
    await vi.advanceTimersByTimeAsync(5000)
    f.q.urgent()
    await f.q.flush()
    expect(f.sent).toHaveLength(1)

    f.q.release({ a: 'before', b: '', voices: ['old', 'cloned'] })
    await vi.advanceTimersByTimeAsync(0)
    expect(f.sent[1]).toEqual({ a: 'before', b: 'during', voices: ['old', 'cloned'] })
    expect(f.rec.voices).toEqual(['old', 'cloned'])
  })

  it.each([
    ['failed command, nothing touched', false, []],
    ['failed command, a field touched', false, [{ a: 'x', b: '', voices: ['old'] }]],
  ])('release without a record: %s', async (_, __, expected) => {
    const f = fixture()
    await f.q.hold()
    if (expected.length) f.edit('a', 'x')
    f.q.release()
    await vi.advanceTimersByTimeAsync(1000)
    expect(f.sent).toEqual(expected)
  })

  it('a failed reload stops saving until a fresh load, which keeps the edits made meanwhile', async () => {
    const f = fixture()
    await f.q.hold()
    f.edit('a', 'typed during the clone')
    f.q.invalidate()
    expect(f.q.loaded).toBe(false)
    expect(f.edit('b', 'ignored')).toBe(false)
    await f.q.flush()
    f.q.urgent()
    await vi.advanceTimersByTimeAsync(1000)
    expect(f.sent).toHaveLength(0)

    f.q.loadedWith({ a: '', b: 'stored', voices: ['old', 'cloned'] })
    await vi.advanceTimersByTimeAsync(0)
    expect(f.sent).toEqual([{ a: 'typed during the clone', b: 'stored', voices: ['old', 'cloned'] }])
  })

  it('two overlapping holds send nothing until both end, and keep the fields of both', async () => {
    const f = fixture()
    await f.q.hold()
    f.edit('a', 'one')
    await f.q.hold()
    f.q.release({ a: '', b: '', voices: ['first'] })
    f.edit('b', 'two')
    await vi.advanceTimersByTimeAsync(1000)
    expect(f.sent).toHaveLength(0)
    f.q.release({ a: '', b: '', voices: ['first', 'second'] })
    await vi.advanceTimersByTimeAsync(0)
    expect(f.sent).toEqual([{ a: 'one', b: 'two', voices: ['first', 'second'] }])
  })
})
