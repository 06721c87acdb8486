import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { deflateSync } from 'node:zlib'

const handlers = new Map()
// Every check of a PNG's image data begun (its promise), so that a case waits
// for the check itself, however long the runtime takes to inflate the data.
const pngChecks = vi.hoisted(() => [])
vi.mock('../lib/png_check.js', async (importOriginal) => {
  const real = await importOriginal()
  return {
    ...real,
    pngDataFault: (bytes) => {
      const check = real.pngDataFault(bytes)
      pngChecks.push(check)
      return check
    },
  }
})
vi.mock('../lib/bridge.js', () => ({
  invoke: vi.fn(),
  listen: vi.fn((name, fn) => {
    handlers.set(name, fn)
    return () => handlers.delete(name)
  }),
  emit: vi.fn(() => Promise.resolve(null)),
  windowCall: vi.fn(() => Promise.resolve(null)),
  convertFileSrc: (p) => `app://asset/${encodeURIComponent(p)}`,
  currentWindow: {
    hide: vi.fn(() => Promise.resolve(null)),
    startDragging: vi.fn(() => Promise.resolve(null)),
    outerPosition: vi.fn(() => Promise.resolve({ x: 200, y: 100 })),
    innerSize: vi.fn(() => Promise.resolve({ width: 800, height: 600 })),
    scaleFactor: vi.fn(() => Promise.resolve(2)),
    setPosition: vi.fn(() => Promise.resolve(null)),
    setSize: vi.fn(() => Promise.resolve(null)),
    setRect: vi.fn(() => Promise.resolve(null)),
    setIgnoreCursorEvents: vi.fn(() => Promise.resolve(null)),
  },
}))

import { currentWindow, invoke, windowCall } from '../lib/bridge.js'
import Overlay from './Overlay.vue'

const SRT = '1\n00:00:04,000 --> 00:00:06,000\n中间那句\n\n2\n00:00:08,000 --> 00:00:09,000\n后面\n'

function record(over = {}) {
  return {
    image: '', video: '/ws/房间/节/clip.mp4', audio: '/ws/房间/节/clip.mp3', muted: false, sound_auto: true,
    loop_play: false, restart_on_show: true, has_size: true, anim: null, subtitle: false, srt: '',
    sub_style: null, sub_screen: false, cue_triggers: [], sfx_in: '', sfx_out: '', sfx_out_ms: 0,
    disappear_on_end: false, img_stay_secs: 3, cue_adjust: null, peek: false, ...over,
  }
}

// Mounts the view on item (1, 2) with the record; `calls(name)` lists the args
// of every call of one command.
async function fixture(rec) {
  invoke.mockImplementation((name) => Promise.resolve(name === 'get_item_overlay' ? rec : null))
  const w = mount(Overlay, { props: { search: '?view=overlay&s=1&i=2' }, attachTo: document.body })
  mounted.push(w)
  await flushPromises()
  await vi.advanceTimersByTimeAsync(20)
  const calls = (name) => invoke.mock.calls.filter(([n]) => n === name).map(([, a]) => a)
  const media = (sel) => {
    const el = w.find(sel).element
    let t = 0
    Object.defineProperty(el, 'duration', { configurable: true, get: () => 10 })
    Object.defineProperty(el, 'currentTime', { configurable: true, get: () => t, set: (v) => (t = v) })
    let paused = el.paused
    Object.defineProperty(el, 'paused', { configurable: true, get: () => paused })
    el.play = vi.fn(() => {
      paused = false
      return Promise.resolve()
    })
    el.pause = vi.fn(() => (paused = true))
    return {
      el,
      at: (v) => {
        t = v
        el.dispatchEvent(new Event('timeupdate'))
      },
      end: () => el.dispatchEvent(new Event('ended')),
      // The engine refuses the file (what a corrupt .webm gives).
      fail: () => {
        Object.defineProperty(el, 'error', {
          configurable: true,
          get: () => ({ code: 4, message: 'DEMUXER_ERROR_COULD_NOT_OPEN: FFmpegDemuxer: open context failed' }),
        })
        el.dispatchEvent(new Event('error'))
      },
    }
  }
  return { w, calls, media, event: (name, payload) => handlers.get(name)(payload) }
}

// Stubs the clock of a view's media element (`name`: "video" or "audio"):
// { el, at(t): a time update at t, end(), fail(): the engine refuses the file }.
function fixtureMedia(w, name) {
  const el = w.find(name).element
  let t = 0
  Object.defineProperty(el, 'duration', { configurable: true, get: () => 10 })
  Object.defineProperty(el, 'currentTime', { configurable: true, get: () => t, set: (v) => (t = v) })
  el.play = vi.fn(() => Promise.resolve())
  el.pause = vi.fn()
  return {
    el,
    at: (v) => {
      t = v
      el.dispatchEvent(new Event('timeupdate'))
    },
    fail: () => {
      Object.defineProperty(el, 'error', { configurable: true, get: () => ({ code: 3, message: 'PIPELINE_ERROR_DECODE' }) })
      el.dispatchEvent(new Event('error'))
    },
  }
}

// The page's own hides of its window (window op hideFor, for the generation it saw).
const selfHides = () => windowCall.mock.calls.filter(([op]) => op === 'hideFor').map(([, a]) => a)

// The core hides (true) or shows (false) the window: the document's visibility changes.
function setHidden(on) {
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => on })
  document.dispatchEvent(new Event('visibilitychange'))
}

// Views still mounted at the end of a case (they listen to the document).
const mounted = []

// Each case starts on fake timers, with no listeners and fresh mocks.
function freshView() {
  vi.useFakeTimers()
  handlers.clear()
  invoke.mockReset()
  windowCall.mockReset()
  windowCall.mockImplementation(() => Promise.resolve(null))
  for (const fn of Object.values(currentWindow)) fn.mockClear()
}
function leaveView() {
  for (const w of mounted.splice(0)) {
    try {
      w.unmount()
    } catch {
      // unmounted by the case itself
    }
  }
  vi.useRealTimers()
  delete document.hidden
  document.body.innerHTML = ''
}

describe('Overlay', () => {
  beforeEach(freshView)
  afterEach(leaveView)

  it('asks for its own record and stays inert without media', async () => {
    const f = await fixture(record({ video: '', audio: '' }))
    expect(invoke).toHaveBeenCalledWith('get_item_overlay', { s: 1, i: 2 })
    // Only the window's life is heard: each show is said painted at once.
    expect([...handlers.keys()]).toEqual(['velmora://window-life'])
    expect(f.w.find('video').exists()).toBe(false)
  })

  it('a spare page starts from its binding: the record and scale given with it, else asked for', async () => {
    const bind = async (payload) => {
      invoke.mockImplementation((name) => Promise.resolve(name === 'get_item_overlay' ? record({ video: '/ws/b.mp4' }) : null))
      const w = mount(Overlay, { props: { search: '?view=spare-overlay' }, attachTo: document.body })
      await flushPromises()
      handlers.get('velmora://window-bound')(payload)
      await flushPromises()
      await vi.advanceTimersByTimeAsync(20)
      return w
    }
    // Given: no round trip for either, the given record drawn.
    let w = await bind({ label: 'overlay-3-4', search: '?view=overlay&s=3&i=4', scale: 1.5, data: record({ video: '/ws/a.mp4' }) })
    expect(invoke).not.toHaveBeenCalledWith('get_item_overlay', expect.anything())
    expect(currentWindow.scaleFactor).not.toHaveBeenCalled()
    expect(w.find('video').attributes('src')).toBe(`app://asset/${encodeURIComponent('/ws/a.mp4')}`)
    w.unmount()
    handlers.clear()
    // Not given (a binding sent late): asked for, for the bound item.
    w = await bind({ label: 'overlay-3-4', search: '?view=overlay&s=3&i=4' })
    expect(invoke).toHaveBeenCalledWith('get_item_overlay', { s: 3, i: 4 })
    expect(currentWindow.scaleFactor).toHaveBeenCalled()
    expect(w.find('video').attributes('src')).toBe(`app://asset/${encodeURIComponent('/ws/b.mp4')}`)
    w.unmount()
  })

  it('a video with a dubbed audio reports media_ended once, when the longer one ends', async () => {
    const f = await fixture(record())
    const video = f.media('video')
    const audio = f.media('audio')
    video.end()
    await flushPromises()
    expect(f.calls('media_ended')).toEqual([])
    audio.end()
    video.end()
    await flushPromises()
    expect(f.calls('media_ended')).toEqual([{ s: 1, i: 2 }])
    f.event('velmora://overlay-enter', true) // next play
    audio.end()
    video.end()
    await flushPromises()
    expect(f.calls('media_ended')).toHaveLength(2)
  })

  it('with the sound off only the video counts; peek and loop never report', async () => {
    const f = await fixture(record({ sound_auto: false }))
    f.media('video').end()
    await flushPromises()
    expect(f.calls('media_ended')).toHaveLength(1)

    const looped = await fixture(record({ loop_play: true }))
    looped.media('video').end()
    looped.media('audio').end()
    const peeked = await fixture(record({ peek: true, audio: '' }))
    peeked.media('video').end()
    await flushPromises()
    expect(invoke.mock.calls.filter(([n]) => n === 'media_ended')).toHaveLength(1)
  })

  it('fires a timed cue once at the start of the sentence covering its share, again after a jump back', async () => {
    const f = await fixture(record({ audio: '', subtitle: true, srt: SRT, cue_triggers: [{ frac: 0.5, hotkey: '拉起A', hide: false }] }))
    const v = f.media('video')
    v.at(3.9)
    await flushPromises()
    expect(f.calls('trigger_cue')).toEqual([])
    v.at(4.0)
    v.at(4.5)
    v.at(5.4)
    await flushPromises()
    expect(f.calls('trigger_cue')).toEqual([{ hotkey: '拉起A', hide: false, fromS: 1, fromI: 2, cueIndex: 0 }])
    v.at(1)
    v.at(4.2)
    await flushPromises()
    expect(f.calls('trigger_cue')).toHaveLength(2)
    const diag = f.calls('diag_push')
    expect(diag).toHaveLength(1)
    expect(diag[0].msg).toMatch(/^\[字幕诊断\] 媒体时长=10.00s 字幕末句结束=9.00s 比值=0.9000/)
  })

  it('sends the claim of its record with every report about its item', async () => {
    const claim = { room: '直播间1', sec_path: '节', item_key: '节/clip.mp4' }
    const f = await fixture(record({
      ...claim, audio: '', subtitle: true, srt: SRT, sub_screen: true, disappear_on_end: true,
      cue_triggers: [{ frac: 0.5, hotkey: 'k', hide: false }],
    }))
    const v = f.media('video')
    v.at(4.1)
    v.at(5.4)
    v.at(8.5)
    v.end()
    await flushPromises()
    for (const name of ['trigger_cue', 'set_screen_subtitle', 'media_ended', 'overlay_hidden']) {
      expect(f.calls(name).length, name).toBeGreaterThan(0)
      for (const args of f.calls(name)) expect(args, name).toMatchObject(claim)
    }
  })

  it('sends each change of the line to the screen subtitle, and clears it when hiding itself', async () => {
    const style = { font_size: 30 }
    const f = await fixture(record({ audio: '', subtitle: true, srt: SRT, sub_screen: true, sub_style: style, disappear_on_end: true }))
    const v = f.media('video')
    v.at(4.1)
    v.at(4.5)
    v.at(7)
    await flushPromises()
    expect(f.calls('set_screen_subtitle').map((a) => a.text)).toEqual(['中间那句', ''])
    expect(f.calls('set_screen_subtitle')[0]).toMatchObject({ s: 1, i: 2, style: { font_size: 30 } })
    expect(f.w.find('.ov-sub').exists()).toBe(false)
    v.at(8.5)
    v.end()
    await flushPromises()
    expect(f.calls('overlay_hidden')).toEqual([{ s: 1, i: 2 }])
    expect(f.calls('set_screen_subtitle').at(-1).text).toBe('')
    expect(selfHides().length).toBeGreaterThan(0)
  })

  it('a drag saves the item geometry once, 300 ms after the last move, in logical pixels', async () => {
    const f = await fixture(record({ audio: '' }))
    f.event('velmora://window-moved') // before any drag: not saved
    await vi.advanceTimersByTimeAsync(400)
    expect(f.calls('set_item_geometry')).toEqual([])
    const root = f.w.find('.ov-root')
    await root.trigger('pointerdown', { button: 0, screenX: 10, screenY: 10 })
    await root.trigger('pointermove', { buttons: 1, screenX: 14, screenY: 13 })
    expect(currentWindow.startDragging).toHaveBeenCalledTimes(1)
    for (let k = 0; k < 5; k++) {
      f.event('velmora://window-moved')
      await vi.advanceTimersByTimeAsync(200)
    }
    expect(f.calls('set_item_geometry')).toEqual([])
    await vi.advanceTimersByTimeAsync(150)
    expect(f.calls('set_item_geometry')).toEqual([{ s: 1, i: 2, x: 100, y: 50, w: 400, h: 300 }])
  })

  it('while a cue is adjusted the geometry goes to that cue', async () => {
    const f = await fixture(record({ audio: '', cue_adjust: 'sec::节/3' }))
    f.event('velmora://window-moved')
    await vi.advanceTimersByTimeAsync(350)
    expect(f.calls('set_cue_geometry_one')).toEqual([{ cueKey: 'sec::节/3', x: 100, y: 50, w: 400, h: 300 }])
    expect(f.calls('set_item_geometry')).toEqual([])
  })

  it('a picture with audio keeps one cue clock: the audio while it plays, else the ticker from the same time', async () => {
    const picture = {
      video: '',
      image: '/ws/p.png',
      cue_triggers: [
        { frac: 0, hotkey: 'k', hide: false, time_on: 5 },
        { frac: 0, hotkey: 'late', hide: false, time_on: 10.5 },
      ],
    }
    // Sound on: the audio's time alone decides; the ticker running beside it
    // neither re-arms a fired cue nor undoes a seek forward past one.
    const f = await fixture(record(picture))
    const audio = f.media('audio')
    expect(audio.el.paused).toBe(false) // started with the view
    audio.at(6)
    await vi.advanceTimersByTimeAsync(500) // the audio stalls meanwhile
    audio.at(6.1)
    await flushPromises()
    expect(f.calls('trigger_cue')).toHaveLength(1)
    audio.at(1) // jump back: armed again
    await vi.advanceTimersByTimeAsync(300)
    const root = f.w.find('.ov-root')
    await root.trigger('pointerdown', { button: 0, screenX: 10, screenY: 10 })
    await root.trigger('pointerup', { button: 0 })
    const slider = f.w.find('input[type=range]')
    slider.element.value = '8'
    await slider.trigger('input')
    await vi.advanceTimersByTimeAsync(300)
    audio.at(8.1)
    await flushPromises()
    expect(f.calls('trigger_cue')).toHaveLength(1)
    // The audio is over, the picture stays: the ticker goes on from 10 s.
    audio.at(10)
    audio.el.pause()
    audio.end()
    await vi.advanceTimersByTimeAsync(400)
    expect(f.calls('trigger_cue')).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(200)
    expect(f.calls('trigger_cue').map((a) => a.hotkey)).toEqual(['k', 'late'])
    f.w.unmount()
    invoke.mockClear()

    // Sound off: the audio stays still and the ticker counts.
    const quiet = await fixture(record({ ...picture, sound_auto: false }))
    quiet.media('audio').at(0)
    await vi.advanceTimersByTimeAsync(4800)
    expect(quiet.calls('trigger_cue')).toEqual([])
    await vi.advanceTimersByTimeAsync(400)
    expect(quiet.calls('trigger_cue')).toEqual([{ hotkey: 'k', hide: false, fromS: 1, fromI: 2, cueIndex: 0 }])
  })

  it('a picture with disappear_on_end stays its time when its audio is off, and waits for the audio when it sounds', async () => {
    const picture = { video: '', image: '/ws/p.png', disappear_on_end: true, img_stay_secs: 2 }
    const silent = await fixture(record({ ...picture, sound_auto: false }))
    await vi.advanceTimersByTimeAsync(1900)
    expect(silent.calls('overlay_hidden')).toEqual([])
    await vi.advanceTimersByTimeAsync(200)
    expect(silent.calls('overlay_hidden')).toEqual([{ s: 1, i: 2 }])
    silent.w.unmount()
    invoke.mockClear()

    // Switched on from the remote page: the audio plays and its end hides the item.
    const f = await fixture(record({ ...picture, sound_auto: false }))
    const audio = f.media('audio')
    f.event('velmora://overlay-sound', true)
    expect(audio.el.play).toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(3000)
    expect(f.calls('overlay_hidden')).toEqual([])
    audio.end()
    await flushPromises()
    expect(f.calls('media_ended')).toEqual([{ s: 1, i: 2 }])
    expect(f.calls('overlay_hidden')).toEqual([{ s: 1, i: 2 }])
  })

  it('a peek that starts after the picture stay was armed is not cut short by it', async () => {
    const f = await fixture(record({ video: '', audio: '', image: '/ws/p.png', disappear_on_end: true, img_stay_secs: 1 }))
    f.event('velmora://peek-on')
    await vi.advanceTimersByTimeAsync(2500)
    expect(f.calls('overlay_hidden')).toEqual([])
    expect(selfHides()).toEqual([])
  })

  it.each([
    ['without audio', { audio: '' }],
    ['whose audio is off', { sound_auto: false }],
  ])('a peek of a picture %s ends after 3 s with peek-finish and no media report', async (_, over) => {
    const { emit } = await import('../lib/bridge.js')
    emit.mockClear()
    const f = await fixture(record({ video: '', image: '/ws/a.png', peek: true, ...over }))
    await vi.advanceTimersByTimeAsync(2900)
    expect(emit).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(200)
    expect(emit).toHaveBeenCalledWith('velmora://peek-finish')
    expect(f.calls('media_ended')).toEqual([])
  })
})

describe('Overlay media that cannot be played', () => {
  beforeEach(freshView)
  afterEach(leaveView)

  const ERROR_LINE =
    '[媒体错误] 无法播放 /ws/房间/节/clip.webm：DEMUXER_ERROR_COULD_NOT_OPEN: FFmpegDemuxer: open context failed（MEDIA_ERR_SRC_NOT_SUPPORTED）'

  it('a picture that cannot be decoded gets one diagnostics line and ends like a failed video; one with sound ends with it', async () => {
    for (const [audio, ends] of [['', 1], ['/ws/房间/节/a.mp3', 0]]) {
      invoke.mockClear()
      const f = await fixture(record({ video: '', image: '/ws/房间/节/empty.png', audio }))
      const img = f.w.find('img').element
      img.dispatchEvent(new Event('error'))
      img.dispatchEvent(new Event('error'))
      await flushPromises()
      expect(f.calls('diag_push')).toEqual([
        { msg: '[媒体错误] 无法播放 /ws/房间/节/empty.png：the picture cannot be decoded（MEDIA_ERR_SRC_NOT_SUPPORTED）' },
      ])
      await vi.advanceTimersByTimeAsync(1000)
      expect(f.calls('media_ended')).toHaveLength(ends)
      f.w.unmount()
    }
  })

  // Nothing of such an item is on screen: it must not stay called shown.
  it('a picture that cannot be shown hides its item when nothing else of it plays', async () => {
    const CASES = [
      { what: 'a picture alone', over: {}, hides: 1 },
      { what: 'a picture with its sound', over: { audio: '/ws/房间/节/a.mp3' }, hides: 0 },
      // Hidden through its end already, once.
      { what: 'a picture that disappears at its end', over: { disappear_on_end: true }, hides: 1 },
    ]
    for (const c of CASES) {
      invoke.mockClear()
      windowCall.mockClear()
      const f = await fixture(record({ video: '', image: '/ws/房间/节/改名了.png', audio: '', ...c.over }))
      const img = f.w.find('img').element
      img.dispatchEvent(new Event('error'))
      await flushPromises()
      await vi.advanceTimersByTimeAsync(1000)
      expect(f.calls('overlay_hidden'), c.what).toHaveLength(c.hides)
      expect(selfHides(), c.what).toHaveLength(c.hides)
      f.w.unmount()
    }
  })

  // Nothing of such an item is on screen or heard: whatever kind of medium
  // failed, and whenever, the item is not called shown past the end its
  // failure gives the play (the end is reported first, so auto-play steps
  // on). One whose sound still plays stays.
  const FAILING = [
    { kind: 'a video alone', over: { video: '/ws/房间/节/坏.webm', audio: '' }, fail: ['video'], hides: 1 },
    { kind: 'a video whose sound is off', over: { video: '/ws/房间/节/坏.webm', sound_auto: false }, fail: ['video'], hides: 1 },
    { kind: 'a video and its sound', over: { video: '/ws/房间/节/坏.webm' }, fail: ['video', 'audio'], hides: 1 },
    { kind: 'a sound alone', over: { video: '', image: '', audio: '/ws/房间/节/坏.mp3' }, fail: ['audio'], hides: 1 },
    { kind: 'a picture and its sound', over: { video: '', image: '/ws/房间/节/坏.png', audio: '/ws/房间/节/坏.mp3' }, fail: ['img', 'audio'], hides: 1 },
    { kind: 'an animation alone', over: { video: '', image: '/ws/房间/节/动图.gif', audio: '' }, fail: ['img'], hides: 1 },
    { kind: 'a video whose sound plays on', over: { video: '/ws/房间/节/坏.webm' }, fail: ['video'], hides: 0 },
  ]
  const MOMENTS = ['before its first frame', 'after some frames', 'on a reused window', 'on a spare window before its map']
  it.each(MOMENTS.flatMap((moment) => FAILING.map((c) => [c.kind, moment, c])))(
    '%s that fails %s is not called shown past its end',
    async (_, moment, c) => {
      const rec = record(c.over)
      let f
      if (moment === 'on a spare window before its map') {
        invoke.mockImplementation(() => Promise.resolve(null))
        const w = mount(Overlay, { props: { search: '?view=spare-overlay' }, attachTo: document.body })
        mounted.push(w)
        await flushPromises()
        handlers.get('velmora://window-bound')({ label: 'overlay-1-2', search: '?view=overlay&s=1&i=2', scale: 1, shown: false, data: rec })
        await flushPromises()
        await vi.advanceTimersByTimeAsync(20)
        f = { w, event: (name, payload) => handlers.get(name)(payload) }
      } else {
        f = await fixture(rec)
      }
      const calls = (name) => invoke.mock.calls.filter(([n]) => n === name).map(([, a]) => a)
      const els = Object.fromEntries(['video', 'audio'].filter((n) => f.w.find(n).exists()).map((n) => [n, fixtureMedia(f.w, n)]))
      if (moment === 'on a reused window') {
        // Its first show plays whole; the file fails at the next show.
        for (const el of Object.values(els)) el.at(2)
        await vi.advanceTimersByTimeAsync(1500)
        setHidden(true)
        setHidden(false)
        f.event('velmora://overlay-enter', rec.sound_auto)
        await flushPromises()
      }
      if (moment === 'after some frames') {
        for (const el of Object.values(els)) el.at(1)
        await vi.advanceTimersByTimeAsync(300)
        for (const el of Object.values(els)) el.at(1.3)
      }
      for (const what of c.fail) {
        if (what === 'img') {
          const img = f.w.find('img').element
          if (moment === 'after some frames') img.dispatchEvent(new Event('load'))
          img.dispatchEvent(new Event('error'))
        } else els[what].fail()
      }
      await flushPromises()
      expect(calls('diag_push'), 'one line per failed file').toHaveLength(c.fail.length)
      if (moment === 'on a spare window before its map') {
        // Off screen nothing is shown, so nothing is hidden; the show starts at the map.
        await vi.advanceTimersByTimeAsync(2000)
        expect(calls('overlay_hidden')).toEqual([])
        f.event('velmora://window-mapped', null)
        await flushPromises()
      }
      await vi.advanceTimersByTimeAsync(900)
      expect(calls('overlay_hidden'), 'not before the end its failure gives').toEqual([])
      await vi.advanceTimersByTimeAsync(200)
      expect(calls('overlay_hidden')).toHaveLength(c.hides)
      expect(selfHides()).toHaveLength(c.hides)
      if (c.hides) {
        const order = invoke.mock.calls.map(([n]) => n).filter((n) => n === 'media_ended' || n === 'overlay_hidden')
        expect(order.slice(-2)).toEqual(['media_ended', 'overlay_hidden'])
      }
    },
  )

  // A PNG whose header reads gives the element its size and a load, and then
  // draws nothing: its image data tells.
  it('a PNG that loads but whose image data does not decode is a media error too; a whole one is not', async () => {
    // A 2 × 1 RGBA PNG with the given compressed image data (checksums are
    // not what the check goes by).
    const png = (idat) => {
      const chunk = (type, data) => {
        const head = new Uint8Array(8)
        new DataView(head.buffer).setUint32(0, data.length)
        head.set([...type].map((c) => c.charCodeAt(0)), 4)
        return [...head, ...data, 0, 0, 0, 0]
      }
      return new Uint8Array([
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a,
        ...chunk('IHDR', [0, 0, 0, 2, 0, 0, 0, 1, 8, 6, 0, 0, 0]),
        ...chunk('IDAT', idat),
        ...chunk('IEND', []),
      ])
    }
    const WHOLE = png([...deflateSync(new Uint8Array(9))])
    const GARBLED = png([0x78, 0x9c, 0x07, 0x11, 0x22, 0x33, 0x44, 0x55])
    const LINE = '[媒体错误] 无法播放 /ws/房间/节/p.png：the picture cannot be decoded'
    const CASES = [
      {
        what: 'garbled image data',
        bytes: GARBLED,
        diag: [`${LINE}: the image data does not decompress（MEDIA_ERR_DECODE）`],
        ends: 1,
      },
      { what: 'whole', bytes: WHOLE, diag: [], ends: 0 },
    ]
    for (const c of CASES) {
      invoke.mockClear()
      vi.stubGlobal('XMLHttpRequest', class {
        open(method, url) { this.url = url }
        send() {
          this.response = c.bytes.slice().buffer
          Promise.resolve().then(() => this.onload())
        }
      })
      const f = await fixture(record({ video: '', image: '/ws/房间/节/p.png', audio: '', disappear_on_end: false }))
      f.w.find('img').element.dispatchEvent(new Event('load'))
      // The check waits for the window's first frames, then inflates on the
      // runtime's own loop, not the fake timers: the case waits for it.
      pngChecks.length = 0
      await vi.advanceTimersByTimeAsync(1000)
      expect(pngChecks, c.what).toHaveLength(1)
      await pngChecks[0]
      await flushPromises()
      expect(f.calls('diag_push').map((a) => a.msg), c.what).toEqual(c.diag)
      await vi.advanceTimersByTimeAsync(1000)
      expect(f.calls('media_ended'), c.what).toHaveLength(c.ends)
      f.w.unmount()
      vi.unstubAllGlobals()
    }
  })

  it('a video that fails ends the item as its end would, once per show, and again at every later show, with its line', async () => {
    const f = await fixture(record({ video: '/ws/房间/节/clip.webm', audio: '', loop_play: true }))
    f.media('video').fail()
    await flushPromises()
    expect(f.calls('diag_push')).toEqual([{ msg: ERROR_LINE }])
    await vi.advanceTimersByTimeAsync(1000)
    expect(f.calls('media_ended')).toEqual([{ s: 1, i: 2 }])
    // Shown again from hidden: the return to visibility and the entry event
    // both restart the play, which ends once, with one line.
    setHidden(true)
    setHidden(false)
    await vi.advanceTimersByTimeAsync(300)
    f.event('velmora://overlay-enter', true)
    await vi.advanceTimersByTimeAsync(1000)
    expect(f.calls('media_ended')).toHaveLength(2)
    // Shown again while visible (a step to the same item).
    f.event('velmora://overlay-enter', true)
    await vi.advanceTimersByTimeAsync(1000)
    expect(f.calls('media_ended')).toHaveLength(3)
    // A hard pause holds the end until the resume.
    f.event('velmora://overlay-enter', true)
    f.event('velmora://overlay-pause')
    await vi.advanceTimersByTimeAsync(5000)
    expect(f.calls('media_ended')).toHaveLength(3)
    f.event('velmora://overlay-resume')
    await vi.advanceTimersByTimeAsync(1000)
    expect(f.calls('media_ended')).toHaveLength(4)
    expect(f.calls('diag_push')).toEqual(Array(4).fill({ msg: ERROR_LINE }))
  })

  // What cannot be shown is judged at every show of a window the program
  // shows again (the page stays, its elements keep what they loaded): a
  // picture whose frames the engine's decoder refuses (read and decoded once
  // per page), and a video the engine refuses.
  it.each([
    ['a picture whose frames do not decode', 'picture'],
    ['a video the engine refuses', 'video'],
  ])('%s: one line and an end at every show, however the show comes', async (_, what) => {
    const PATH = what === 'picture' ? '/ws/房间/节/p.jpg' : '/ws/房间/节/clip.webm'
    const LINE =
      what === 'picture'
        ? '[媒体错误] 无法播放 /ws/房间/节/p.jpg：the picture cannot be decoded: EncodingError: Failed to decode frame at index 0（MEDIA_ERR_DECODE）'
        : ERROR_LINE
    const reads = []
    vi.stubGlobal('XMLHttpRequest', class {
      open(method, url) { reads.push(url) }
      send() {
        this.response = new Uint8Array([0xff, 0xd8, 0xff]).buffer
        Promise.resolve().then(() => this.onload())
      }
    })
    vi.stubGlobal('ImageDecoder', class {
      static isTypeSupported() { return Promise.resolve(true) }
      constructor() { this.tracks = { ready: Promise.resolve(), selectedTrack: { frameCount: 1 } } }
      decode() { return Promise.reject(Object.assign(new Error('Failed to decode frame at index 0'), { name: 'EncodingError' })) }
      close() {}
    })
    const f = await fixture(record({ video: what === 'video' ? PATH : '', image: what === 'picture' ? PATH : '', audio: '' }))
    if (what === 'picture') {
      f.w.find('img').element.dispatchEvent(new Event('load'))
      await vi.advanceTimersByTimeAsync(1000) // the check waits for the window's first frames
    } else f.media('video').fail()
    await flushPromises()
    expect(f.calls('diag_push')).toEqual([{ msg: LINE }])
    await vi.advanceTimersByTimeAsync(1000)
    expect(f.calls('media_ended')).toHaveLength(1)

    // Shown again from hidden: the return to visibility, then the entry event.
    setHidden(true)
    setHidden(false)
    await vi.advanceTimersByTimeAsync(300)
    f.event('velmora://overlay-enter', true)
    await vi.advanceTimersByTimeAsync(1000)
    expect(f.calls('media_ended')).toHaveLength(2)
    // The entry event before the window is back: the end waits for it.
    setHidden(true)
    f.event('velmora://overlay-enter', true)
    await vi.advanceTimersByTimeAsync(900)
    expect(f.calls('media_ended')).toHaveLength(2)
    setHidden(false)
    await vi.advanceTimersByTimeAsync(1000)
    expect(f.calls('media_ended')).toHaveLength(3)
    // Shown again while on screen (a step to the same item).
    f.event('velmora://overlay-enter', true)
    await vi.advanceTimersByTimeAsync(1000)
    expect(f.calls('media_ended')).toHaveLength(4)
    expect(f.calls('diag_push')).toEqual(Array(4).fill({ msg: LINE }))
    expect(reads).toHaveLength(what === 'picture' ? 1 : 0)
    vi.unstubAllGlobals()
  })

  it('a picture whose frames decode is never reported, at any show', async () => {
    vi.stubGlobal('XMLHttpRequest', class {
      open() {}
      send() {
        this.response = new Uint8Array([0xff, 0xd8, 0xff]).buffer
        Promise.resolve().then(() => this.onload())
      }
    })
    vi.stubGlobal('ImageDecoder', class {
      static isTypeSupported() { return Promise.resolve(true) }
      constructor() { this.tracks = { ready: Promise.resolve(), selectedTrack: { frameCount: 3 } } }
      decode() { return Promise.resolve({ image: { close() {} }, complete: true }) }
      close() {}
    })
    const f = await fixture(record({ video: '', image: '/ws/房间/节/p.gif', audio: '' }))
    f.w.find('img').element.dispatchEvent(new Event('load'))
    await vi.advanceTimersByTimeAsync(1000)
    await flushPromises()
    setHidden(true)
    setHidden(false)
    f.event('velmora://overlay-enter', true)
    await vi.advanceTimersByTimeAsync(5000)
    expect(f.calls('diag_push')).toEqual([])
    expect(f.calls('media_ended')).toEqual([])
    vi.unstubAllGlobals()
  })

  // A video's position as the engine moves it: `run(v, from, to)` gives a
  // time update every 250 ms of the clock from position `from` to `to`.
  async function run(v, from, to) {
    for (let t = from + 0.25; t <= to + 1e-9; t += 0.25) {
      await vi.advanceTimersByTimeAsync(250)
      v.at(t)
    }
  }
  function playing(f) {
    const v = f.media('video')
    Object.defineProperty(v.el, 'readyState', { configurable: true, get: () => 4 })
    v.el.play()
    return v
  }
  const SHORT = (how) => `[媒体错误] 无法播放 /ws/房间/节/clip.webm：the media cannot be decoded: playback ${how}（MEDIA_ERR_DECODE）`

  it('a video whose play ends long before its duration (the engine jumps to its end) is a media error, at every play', async () => {
    const f = await fixture(record({ video: '/ws/房间/节/clip.webm', audio: '' }))
    const v = playing(f)
    await run(v, 0, 4.75)
    v.at(10)
    v.end()
    await flushPromises()
    expect(f.calls('diag_push')).toEqual([{ msg: SHORT('ends at 4.8 s of 10.0 s') }])
    expect(f.calls('media_ended')).toEqual([{ s: 1, i: 2 }])
    // The next show plays it again and judges it again.
    f.event('velmora://overlay-enter', true)
    await run(v, 0, 3)
    v.at(10)
    v.end()
    await flushPromises()
    expect(f.calls('diag_push').map((a) => a.msg)).toEqual([SHORT('ends at 4.8 s of 10.0 s'), SHORT('ends at 3.0 s of 10.0 s')])
    expect(f.calls('media_ended')).toHaveLength(2)
  })

  it.each([
    ['a looping video that starts over early', { loop_play: true }, async (v) => {
      await run(v, 0, 4.75)
      await vi.advanceTimersByTimeAsync(200)
      v.at(0)
    }, 'starts over at 4.8 s of 10.0 s'],
    ['a video that stands still in the middle', {}, async (v) => {
      await run(v, 0, 3)
      await vi.advanceTimersByTimeAsync(7000)
    }, 'stops at 3.0 s of 10.0 s'],
  ])('%s is a media error: paused, and the item ends a second later', async (_, over, go, how) => {
    const f = await fixture(record({ video: '/ws/房间/节/clip.webm', audio: '', ...over }))
    const v = playing(f)
    await go(v)
    await flushPromises()
    expect(f.calls('diag_push')).toEqual([{ msg: SHORT(how) }])
    expect(v.el.pause).toHaveBeenCalled()
    expect(f.calls('media_ended')).toEqual([])
    await vi.advanceTimersByTimeAsync(1000)
    expect(f.calls('media_ended')).toEqual([{ s: 1, i: 2 }])
  })

  it('a video that plays whole is never reported: to its end, looping, paused a while and resumed, hidden', async () => {
    const f = await fixture(record({ video: '/ws/房间/节/clip.webm', audio: '' }))
    const v = playing(f)
    await run(v, 0, 3)
    f.event('velmora://overlay-pause')
    await vi.advanceTimersByTimeAsync(30000)
    f.event('velmora://overlay-resume')
    await run(v, 3, 9.75)
    v.at(10)
    v.end()
    await flushPromises()
    expect(f.calls('media_ended')).toEqual([{ s: 1, i: 2 }])
    // Hidden for a minute, then shown again and played through.
    setHidden(true)
    await vi.advanceTimersByTimeAsync(60000)
    setHidden(false)
    v.el.play()
    await run(v, 0, 9.75)
    v.at(10)
    v.end()
    await flushPromises()
    expect(f.calls('media_ended')).toHaveLength(2)

    const looped = await fixture(record({ video: '/ws/房间/节/clip.webm', audio: '', loop_play: true }))
    const lv = playing(looped)
    for (let lap = 0; lap < 3; lap++) {
      await run(lv, 0, 9.75)
      await vi.advanceTimersByTimeAsync(250)
      lv.at(0)
    }
    await flushPromises()
    expect(invoke.mock.calls.filter(([n]) => n === 'diag_push')).toEqual([])
  })

  // A WAV whose body is cut short plays to where its bytes stop as if that
  // were its end: the element's own duration is that short one. What its
  // header declares is read from the file (its head only) and the play is
  // judged against it.
  it.each([
    ['a WAV cut short to half its declared length', 10, ['[媒体错误] 无法播放 /ws/房间/节/v.wav：the media cannot be decoded: playback ends at 5.0 s of 10.0 s（MEDIA_ERR_DECODE）']],
    ['a whole WAV', 5, []],
    ['a WAV whose header leaves its size unknown', 0xffffffff / 88200, []],
  ])('%s: a line when its play stops short of its declared duration', async (_, declared, diag) => {
    const head = new Uint8Array(44)
    const v = new DataView(head.buffer)
    head.set([82, 73, 70, 70], 0) // RIFF
    head.set([87, 65, 86, 69, 102, 109, 116, 32], 8) // WAVEfmt_
    v.setUint32(16, 16, true)
    v.setUint16(20, 1, true)
    v.setUint16(22, 1, true)
    v.setUint32(24, 44100, true)
    v.setUint32(28, 88200, true)
    head.set([100, 97, 116, 97], 36) // data
    v.setUint32(40, Math.round(declared * 88200), true)
    const asked = []
    vi.stubGlobal('XMLHttpRequest', class {
      open(method, url) { this.url = url }
      setRequestHeader(name, value) { asked.push([name, value]) }
      send() {
        this.response = head.slice().buffer
        Promise.resolve().then(() => this.onload())
      }
    })
    const f = await fixture(record({ video: '', image: '', audio: '/ws/房间/节/v.wav' }))
    const a = f.media('audio')
    Object.defineProperty(a.el, 'duration', { configurable: true, get: () => 5 })
    Object.defineProperty(a.el, 'readyState', { configurable: true, get: () => 4 })
    a.el.play()
    await run(a, 0, 5)
    a.end()
    await flushPromises()
    expect(f.calls('diag_push').map((c) => c.msg)).toEqual(diag)
    expect(asked).toEqual([['Range', 'bytes=0-65535']])
    await vi.advanceTimersByTimeAsync(1000)
    expect(f.calls('media_ended')).toEqual([{ s: 1, i: 2 }])
    vi.unstubAllGlobals()
  })

  it.each([
    ['a picture whose audio fails hides itself with disappear_on_end', { video: '', image: '/ws/p.png', disappear_on_end: true }, 'audio', true],
    ['a dubbed video whose audio fails ends with its video', {}, 'audio', false],
  ])('%s', async (_, over, failing, hides) => {
    const f = await fixture(record(over))
    f.media(failing).fail()
    await vi.advanceTimersByTimeAsync(1000)
    if (hides) {
      expect(f.calls('media_ended')).toEqual([{ s: 1, i: 2 }])
      expect(f.calls('overlay_hidden')).toEqual([{ s: 1, i: 2 }])
      expect(selfHides().length).toBeGreaterThan(0)
    } else {
      expect(f.calls('media_ended')).toEqual([])
      f.media('video').end()
      await flushPromises()
      expect(f.calls('media_ended')).toEqual([{ s: 1, i: 2 }])
    }
    expect(f.calls('diag_push')[0].msg).toContain('clip.mp3')
  })

  it('the sound switched on for an audio that failed ends the play at once', async () => {
    const f = await fixture(record({ video: '', image: '/ws/p.png', sound_auto: false }))
    f.media('audio').fail()
    await vi.advanceTimersByTimeAsync(2000)
    expect(f.calls('media_ended')).toEqual([]) // the audio was not part of the play
    f.event('velmora://overlay-sound', true)
    expect(f.calls('media_ended')).toEqual([{ s: 1, i: 2 }])
  })
})

describe('Overlay window and pointer', () => {
  beforeEach(freshView)
  afterEach(leaveView)

  it('a double click hides the window, then reports overlay_hidden', async () => {
    const f = await fixture(record())
    const video = f.media('video')
    const audio = f.media('audio')
    await f.w.find('.ov-root').trigger('dblclick')
    await flushPromises()
    expect(video.el.pause).toHaveBeenCalled()
    expect(audio.el.pause).toHaveBeenCalled()
    expect(currentWindow.hide).toHaveBeenCalledTimes(1)
    expect(f.calls('overlay_hidden')).toEqual([{ s: 1, i: 2 }])
    expect(currentWindow.hide.mock.invocationCallOrder[0]).toBeLessThan(
      invoke.mock.invocationCallOrder[invoke.mock.calls.findIndex(([n]) => n === 'overlay_hidden')],
    )
  })

  it('the first media size places the window in one step: 90 % of the screen without a saved size, the ratio kept with one', async () => {
    const metadata = (f, w, h) => {
      const v = f.w.find('video').element
      Object.defineProperty(v, 'videoWidth', { configurable: true, get: () => w })
      Object.defineProperty(v, 'videoHeight', { configurable: true, get: () => h })
      v.dispatchEvent(new Event('loadedmetadata'))
      return flushPromises()
    }
    // No saved size: 90 % of the 1024 × 768 screen's height, narrowed to
    // 90 % of its width, centred; physical pixels at scale 2.
    let f = await fixture(record({ audio: '', has_size: false }))
    await metadata(f, 1600, 900)
    expect(currentWindow.setRect.mock.calls).toEqual([[102, 250, 1843, 1037]])
    await metadata(f, 1600, 900) // only the first size places the window
    expect(currentWindow.setRect).toHaveBeenCalledTimes(1)
    f.w.unmount()
    currentWindow.setRect.mockClear()
    // A saved 800 × 600 window is shrunk to 16:9 about its centre.
    f = await fixture(record({ audio: '' }))
    await metadata(f, 1600, 900)
    expect(currentWindow.setRect.mock.calls).toEqual([[200, 175, 800, 450]])
    expect(currentWindow.setSize).not.toHaveBeenCalled()
    expect(currentWindow.setPosition).not.toHaveBeenCalled()
  })

  it('a hidden window pauses its media; shown again it restarts them from the beginning', async () => {
    const f = await fixture(record())
    const video = f.media('video')
    const audio = f.media('audio')
    video.at(5)
    audio.el.currentTime = 5
    setHidden(true)
    expect(video.el.pause).toHaveBeenCalled()
    expect(audio.el.pause).toHaveBeenCalled()
    expect(video.el.paused).toBe(true)
    video.el.play.mockClear()
    audio.el.play.mockClear()
    setHidden(false)
    expect(video.el.currentTime).toBe(0)
    expect(audio.el.currentTime).toBe(0)
    expect(video.el.play).toHaveBeenCalled()
    expect(audio.el.play).toHaveBeenCalled()
  })

  it('clicks go through transparent pixels of a picture until the cursor is over an opaque one', async () => {
    // A 100 × 100 picture whose left half is transparent, drawn at 768 × 768
    // from x = 128 in the 1024 × 768 view.
    const getContext = vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue({
      drawImage() {},
      getImageData: (x) => ({ data: [0, 0, 0, x < 50 ? 0 : 255] }),
    })
    const copies = () => getContext.mock.calls.filter(([, o]) => o?.willReadFrequently).length
    let cursor = { x: 0, y: 0 }
    windowCall.mockImplementation((op) => Promise.resolve(op === 'cursorPosition' ? cursor : null))
    const f = await fixture(record({ video: '', audio: '', image: '/ws/p.png' }))
    const img = f.w.find('img').element
    Object.defineProperty(img, 'naturalWidth', { get: () => 100 })
    Object.defineProperty(img, 'naturalHeight', { get: () => 100 })
    img.dispatchEvent(new Event('load'))
    await flushPromises()
    const root = f.w.find('.ov-root')
    const throughs = () => currentWindow.setIgnoreCursorEvents.mock.calls.map(([on]) => on)
    // The picture's pixels are copied when the pointer first needs them.
    expect(copies()).toBe(0)

    await root.trigger('pointermove', { clientX: 800, clientY: 300 }) // opaque
    expect(throughs()).toEqual([])
    expect(copies()).toBe(1)
    await root.trigger('pointermove', { clientX: 300, clientY: 300 }) // a transparent pixel
    expect(throughs()).toEqual([true])
    // The cursor, read every 60 ms (physical, window at 200,100, scale 2):
    // outside the picture it stays on; over an opaque pixel it ends.
    cursor = { x: 200 + 2 * 60, y: 100 + 2 * 300 }
    await vi.advanceTimersByTimeAsync(200)
    expect(throughs()).toEqual([true])
    cursor = { x: 200 + 2 * 800, y: 100 + 2 * 300 }
    await vi.advanceTimersByTimeAsync(100)
    expect(throughs()).toEqual([true, false])
    // A press on a transparent point lets that click through.
    await root.trigger('pointerdown', { button: 0, clientX: 20, clientY: 20 })
    expect(throughs()).toEqual([true, false, true])
    expect(copies()).toBe(1)
    // A hidden window lets its copy go; shown again, the pointer makes a new one.
    setHidden(true)
    setHidden(false)
    await flushPromises()
    expect(copies()).toBe(1)
    await root.trigger('pointermove', { clientX: 300, clientY: 300 })
    expect(copies()).toBe(2)
    getContext.mockRestore()
  })

  it.each([
    ['a mouseleave (this engine sends no pointerleave)', async (f) => f.w.find('.ov-root').trigger('mouseleave')],
    ['a cursor read outside the window', async () => {
      windowCall.mockImplementation((op) => Promise.resolve(op === 'cursorPosition' ? { x: 5000, y: 5000 } : null))
      await vi.advanceTimersByTimeAsync(100)
    }],
    ['a hidden window', async () => setHidden(true)],
  ])('the resize handles and the control bar go with the pointer: %s', async (_, leave) => {
    windowCall.mockImplementation((op) => Promise.resolve(op === 'cursorPosition' ? { x: 300, y: 200 } : null))
    const f = await fixture(record({ audio: '' }))
    const root = f.w.find('.ov-root')
    await root.trigger('pointermove', { clientX: 50, clientY: 50 })
    await root.trigger('pointerdown', { button: 0, screenX: 50, screenY: 50 })
    await root.trigger('pointerup', { button: 0 })
    await vi.advanceTimersByTimeAsync(200) // cursor reads inside the window change nothing
    expect(f.w.find('.ov-handles').exists()).toBe(true)
    expect(f.w.find('.ov-bar').exists()).toBe(true)
    await leave(f)
    await flushPromises()
    expect(f.w.find('.ov-handles').exists()).toBe(false)
    expect(f.w.find('.ov-bar').exists()).toBe(false)
    // Nor do they come back with the next show.
    setHidden(true)
    setHidden(false)
    f.event('velmora://overlay-enter', true)
    await flushPromises()
    expect(f.w.find('.ov-handles').exists()).toBe(false)
  })
})

describe('Overlay entry and exit', () => {
  beforeEach(freshView)
  afterEach(leaveView)

  const ZOOM = { enter_actions: ['zoomIn'], enter_secs: 0.4, exit_actions: ['mirror'], exit_secs: 0.4 }

  // A browser starts a keyframe animation anew only when a style pass has seen
  // its name gone: the exit's reversed names and a repeated entry must each
  // follow a layout forced while the holder had no animation.
  it('the exit plays the entry effects in reverse from their end, a new entry plays them again', async () => {
    const f = await fixture(record({ audio: '', anim: ZOOM }))
    const holder = f.w.find('.ov-holder').element
    const layouts = []
    Object.defineProperty(holder, 'offsetWidth', {
      configurable: true,
      get: () => {
        layouts.push(holder.style.animation)
        return 320
      },
    })
    expect(holder.style.animation).toContain('velmora-zoomIn')
    f.event('velmora://overlay-exit')
    await flushPromises()
    expect(layouts.at(-1)).toBe('')
    expect(holder.style.animation).toMatch(/velmora-zoomIn 0\.4s ease 0s 1 reverse both/)
    layouts.length = 0
    f.event('velmora://overlay-enter', true)
    await flushPromises()
    expect(layouts.at(-1)).toBe('')
    expect(holder.style.animation).toContain('velmora-zoomIn')
    expect(holder.style.animation).not.toContain('reverse')
  })

  it('a page that loads after its window was told to exit runs no entry and ends the window at once', async () => {
    windowCall.mockImplementation((op) => Promise.resolve(op === 'windowLife' ? { gen: 3, stage: 'exiting' } : null))
    const f = await fixture(record({ audio: '', anim: ZOOM }))
    await vi.advanceTimersByTimeAsync(100)
    expect(selfHides()).toEqual([{ gen: 3 }])
    expect(f.w.find('.ov-holder').element.style.animation).toBe('')
  })

  it('an exit right after an entry wins over the entry still waiting for its render', async () => {
    const f = await fixture(record({ audio: '', anim: ZOOM }))
    const stage = f.w.find('.ov-stage').element
    f.event('velmora://overlay-enter', true)
    f.event('velmora://overlay-exit')
    await flushPromises()
    expect(stage.style.transition).toContain('ease-in')
    expect(stage.style.transform).toBe('translate(0, 0) scale(0.02)') // the mirrored centre anchor
    expect(f.w.find('.ov-holder').element.style.animation).toContain('reverse')
    await vi.advanceTimersByTimeAsync(450)
    expect(selfHides()).toHaveLength(1)
  })
})

// Sound files load through XMLHttpRequest and decode in an AudioContext: both
// stand-ins let a test decide when a sound is decoded and count its plays.
function stubAudioContext(played) {
  vi.stubGlobal('AudioContext', class {
    get destination() { return {} }
    decodeAudioData(data) { return Promise.resolve({ data }) }
    createBufferSource() { return { connect() {}, start: () => played(Date.now()) } }
    close() { return Promise.resolve() }
  })
}

describe('Overlay entry and exit sounds', () => {
  let loads, started
  beforeEach(() => {
    freshView()
    loads = []
    started = []
    vi.stubGlobal('XMLHttpRequest', class {
      open(method, url) { this.url = url }
      send() { loads.push(this) }
    })
    stubAudioContext((t) => started.push(t))
  })
  afterEach(() => {
    vi.unstubAllGlobals()
    leaveView()
  })

  const decoded = async () => {
    const x = loads.find((l) => l.url.includes('in.wav'))
    x.response = new ArrayBuffer(8)
    x.onload()
    await flushPromises()
  }

  it.each([
    // exit animation (s), exit sound (ms), when the sound starts, when the window hides (ms after the exit)
    [0.4, 1500, 0, 1540],
    [2, 500, 1500, 2040],
    [null, 1200, 0, 1240],
  ])('an exit of %s s with a %s ms sound starts the sound at %s ms and hides at %s ms', async (secs, ms, soundAt, hideAt) => {
    const anim = secs === null ? null : { exit_actions: ['fadeIn'], exit_secs: secs }
    const f = await fixture(record({ video: '', audio: '', image: '/ws/a.png', anim, sfx_out: '/ws/out.wav', sfx_out_ms: ms }))
    const x = loads.find((l) => l.url.includes('out.wav'))
    x.response = new ArrayBuffer(8)
    x.onload()
    await flushPromises()
    started.length = 0
    const t0 = Date.now()
    f.event('velmora://overlay-exit')
    await vi.advanceTimersByTimeAsync(hideAt - 20)
    expect(selfHides()).toEqual([])
    expect(started.map((t) => t - t0)).toEqual([soundAt])
    await vi.advanceTimersByTimeAsync(40)
    expect(selfHides()).toHaveLength(1)
    expect(f.calls('overlay_hidden')).toEqual([]) // an exit sent by the core is not reported
  })

  it('the first entry of a window plays its sound once decoded, unless the sound came too late or the exit came first', async () => {
    const rec = record({ video: '', audio: '', image: '/ws/a.png', sfx_in: '/ws/in.wav' })
    // Decoded 0.2 s after the entry ran: played then; later entries play it at once.
    let f = await fixture(rec)
    expect(started).toEqual([])
    await vi.advanceTimersByTimeAsync(200)
    await decoded()
    expect(started).toHaveLength(1)
    f.event('velmora://overlay-enter', true)
    expect(started).toHaveLength(2)
    f.w.unmount()
    // Decoded 1.5 s after the entry: that entry is over, the sound is skipped.
    started.length = 0
    loads.length = 0
    f = await fixture(rec)
    await vi.advanceTimersByTimeAsync(1500)
    await decoded()
    expect(started).toEqual([])
    f.w.unmount()
    // The exit came before the sound was decoded.
    loads.length = 0
    f = await fixture(rec)
    f.event('velmora://overlay-exit')
    await decoded()
    expect(started).toEqual([])
  })
})

// The page's visibility as the browser reports it.
function visibility() {
  let hidden = false
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden })
  return (h) => {
    hidden = h
    document.dispatchEvent(new Event('visibilitychange'))
  }
}

describe('Overlay shows', () => {
  let started
  beforeEach(() => {
    freshView()
    started = []
    vi.stubGlobal('XMLHttpRequest', class {
      open(method, url) { this.url = url }
      send() {
        this.response = new ArrayBuffer(8)
        Promise.resolve().then(() => this.onload())
      }
    })
    stubAudioContext((t) => started.push(t))
  })
  afterEach(() => {
    vi.unstubAllGlobals()
    delete document.hidden
    leaveView()
  })

  // The core maps a hidden window and then sends it the entry event; the
  // page sees both, in either order, and runs the entry (here: its sound) once.
  it('a reused window runs its entry once per show, whichever of its return to visibility and the entry event comes first', async () => {
    const setHidden = visibility()
    const f = await fixture(record({ video: '', audio: '', image: '/ws/a.png', sfx_in: '/ws/in.wav' }))
    await flushPromises()
    const entries = () => started.length
    const first = entries()
    // Shown again: visible first, then the event.
    setHidden(true)
    setHidden(false)
    f.event('velmora://overlay-enter', true)
    await flushPromises()
    expect(entries()).toBe(first + 1)
    // Shown again: the event first, while still hidden.
    await vi.advanceTimersByTimeAsync(2000)
    setHidden(true)
    f.event('velmora://overlay-enter', true)
    setHidden(false)
    await flushPromises()
    expect(entries()).toBe(first + 2)
    // A cue for the item while it is up is a show of its own.
    await vi.advanceTimersByTimeAsync(2000)
    f.event('velmora://overlay-enter', true)
    expect(entries()).toBe(first + 3)
    f.w.unmount()
  })

  // The window of a picture without an entry effect stays drawn while
  // hidden: the browser never sees it hidden, and the program's own hide and
  // show stand for the page's visibility (entries, the companion audio, the
  // picture's cue clock). A video's window, or one with an entry effect,
  // asks nothing of the kind.
  it('a picture window asks to stay drawn while hidden, and the program\'s hide and show drive its shows', async () => {
    const { windowCall } = await import('../lib/bridge.js')
    const kept = () => windowCall.mock.calls.filter(([op]) => op === 'keepDrawnWhileHidden').length
    await fixture(record())
    await fixture(record({ video: '', image: '/ws/a.png', anim: { exit_actions: ['fadeIn'], exit_secs: 0.5 } }))
    await flushPromises()
    expect(kept()).toBe(0)
    const cue = { hotkey: 'ctrl+1', time_on: 0.5, hide: false, index: 0 }
    const f = await fixture(record({ video: '', image: '/ws/a.png', sfx_in: '/ws/in.wav', cue_triggers: [cue] }))
    await flushPromises()
    expect(kept()).toBe(1)
    const audio = f.media('audio')
    const entries = () => started.length
    const first = entries()
    f.event('velmora://window-hidden')
    expect(audio.el.pause).toHaveBeenCalled()
    // Hidden: the picture's cue clock (its ticker, the audio being paused) stands still.
    await vi.advanceTimersByTimeAsync(2000)
    expect(f.calls('trigger_cue')).toEqual([])
    // Shown: one entry, whichever of the show and the entry event comes first;
    // the audio plays again and the clock goes on.
    f.event('velmora://window-shown')
    f.event('velmora://overlay-enter', true)
    await flushPromises()
    expect(entries()).toBe(first + 1)
    expect(audio.el.play).toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(2000)
    f.event('velmora://window-hidden')
    f.event('velmora://overlay-enter', true)
    f.event('velmora://window-shown')
    await flushPromises()
    expect(entries()).toBe(first + 2)
    audio.at(0.6) // playing again, the audio is the clock
    await flushPromises()
    expect(f.calls('trigger_cue')).toHaveLength(1)
    // A repeated word changes nothing.
    f.event('velmora://window-shown')
    expect(entries()).toBe(first + 2)
  })

  // A bound window is kept off screen (its page visible to the browser) and
  // mapped by the program once its page says it can be shown: once the
  // picture is fetched (or failed) from the moment the binding came, beside
  // the view's set-up; with an entry effect once it is decoded as well.
  // Without one the stage is at full opacity from the start. Nothing plays
  // before the map; the entry runs once, when the program says it mapped the
  // window. A binding that finds the window on screen, or a map that came
  // before the view was set up, starts at once.
  it('a bound window says it can be shown once its picture is fetched (and decoded, when large or with an entry effect), and starts when it is mapped', async () => {
    const setHidden = visibility()
    const { windowCall } = await import('../lib/bridge.js')
    windowCall.mockClear()
    const ready = () => windowCall.mock.calls.filter(([op]) => op === 'readyToShow').length
    let decoded = null
    const decoding = []
    const decode = vi.spyOn(HTMLImageElement.prototype, 'decode').mockImplementation(function () {
      decoding.push(this)
      return new Promise((resolve) => (decoded = resolve))
    })
    const bind = async (anim, shown, mappedAtOnce = false) => {
      const w = mount(Overlay, { props: { search: '?view=spare-overlay' }, attachTo: document.body })
      await flushPromises()
      started.length = 0
      handlers.get('velmora://window-bound')({
        label: 'overlay-3-4', search: '?view=overlay&s=3&i=4', scale: 1, shown,
        data: record({ video: '', audio: '', image: '/ws/a.png', sfx_in: '/ws/in.wav', anim }),
      })
      if (mappedAtOnce) handlers.get('velmora://window-mapped')(null)
      await flushPromises()
      return w
    }
    const zoom = { id: 1, entry: 'zoomIn', exit: 'zoomOut', secs: 0.4 }
    // [entry effect, what the picture's fetch ends with, a large picture]
    for (const [anim, fetched, large] of [[null, 'load'], [null, 'error'], [zoom, 'load'], [null, 'load', true]]) {
      setHidden(false)
      const w = await bind(anim, false)
      expect(ready()).toBe(0)
      const picture = decoding.at(-1) // fetched and decoded ahead of the view's own element
      expect(picture.src).toBe(`app://asset/${encodeURIComponent('/ws/a.png')}`)
      const stage = w.find('.ov-stage').element
      expect(stage.style.opacity).toBe(anim ? '0' : '1')
      if (large) {
        Object.defineProperty(picture, 'naturalWidth', { get: () => 6000 })
        Object.defineProperty(picture, 'naturalHeight', { get: () => 4000 })
      }
      picture.dispatchEvent(new Event(fetched))
      await flushPromises()
      await vi.advanceTimersByTimeAsync(150) // the frames at the window's size
      // With an entry effect, and for a large picture, the view's own
      // element is decoded first; a small picture is decoded with its first frame.
      const decodesFirst = !!anim || !!large
      expect(ready()).toBe(decodesFirst ? 0 : 1)
      if (decodesFirst) expect(decoding.at(-1)).toBe(w.find('img.ov-media').element)
      decoded()
      await flushPromises()
      await vi.advanceTimersByTimeAsync(150)
      expect(ready()).toBe(1) // said once
      await vi.advanceTimersByTimeAsync(100)
      expect(started).toEqual([]) // off screen: nothing sounds
      setHidden(true) // the map hides and shows the view in one go
      setHidden(false)
      await flushPromises()
      expect(started).toEqual([])
      handlers.get('velmora://window-mapped')(null)
      await flushPromises()
      expect(started).toHaveLength(1)
      await vi.advanceTimersByTimeAsync(50)
      expect(started).toHaveLength(1)
      w.unmount()
      windowCall.mockClear()
      handlers.clear()
    }
    for (const [shown, mappedAtOnce] of [[true, false], [false, true]]) {
      const w = await bind(null, shown, mappedAtOnce)
      await vi.advanceTimersByTimeAsync(50)
      expect(started).toHaveLength(1)
      w.unmount()
      handlers.clear()
    }
    decode.mockRestore()
  })

  // A new window is mapped showing its final picture: the page fits the
  // window to the picture before it says it can be shown, and says so once
  // its view has that size and has drawn at it.
  // The program keeps the window this one replaces until the page says the
  // show's media is painted: a picture decoded in the view's own element and
  // a frame produced since; a video's frame at the play's position.
  it('each show is said painted with its generation once its media can be drawn and a frame followed', async () => {
    let decoded = null
    const decode = vi.spyOn(HTMLImageElement.prototype, 'decode').mockImplementation(
      () => new Promise((resolve) => (decoded = resolve)),
    )
    const painted = () => windowCall.mock.calls.filter(([op]) => op === 'painted').map(([, a]) => a.gen)
    const f = await fixture(record({ video: '', image: '/ws/big.jpg' }))
    const life = handlers.get('velmora://window-life')
    life({ gen: 1, stage: 'mapping' })
    await vi.advanceTimersByTimeAsync(100)
    expect(painted()).toEqual([]) // not decoded yet: frames drawn now lack the picture
    decoded()
    await flushPromises()
    expect(painted()).toEqual([]) // decoded, no frame with it yet
    await vi.advanceTimersByTimeAsync(60)
    expect(painted()).toEqual([1])
    // Hidden and shown again (the window reused, kept drawn while hidden):
    // its frames hold the picture already, said at once for that show.
    expect(windowCall).toHaveBeenCalledWith('keepDrawnWhileHidden')
    life({ gen: 2, stage: 'hidden' })
    life({ gen: 3, stage: 'mapping' })
    await flushPromises()
    expect(painted()).toEqual([1, 3])
    decode.mockRestore()
    f.w.unmount()

    // A video: once it has its frame at the play's start, not while it seeks there.
    windowCall.mockClear()
    const v = await fixture(record({ video: '/ws/a.mp4' }))
    const el = v.w.find('video').element
    let readyState = 1
    let seeking = false
    Object.defineProperty(el, 'readyState', { configurable: true, get: () => readyState })
    Object.defineProperty(el, 'seeking', { configurable: true, get: () => seeking })
    handlers.get('velmora://window-life')({ gen: 1, stage: 'mapping' })
    await vi.advanceTimersByTimeAsync(100)
    expect(painted()).toEqual([])
    readyState = 2
    seeking = true
    el.dispatchEvent(new Event('loadeddata'))
    await vi.advanceTimersByTimeAsync(100)
    expect(painted()).toEqual([])
    seeking = false
    el.dispatchEvent(new Event('seeked'))
    await vi.advanceTimersByTimeAsync(60)
    expect(painted()).toEqual([1])
  })

  it('a bound window says it can be shown only after its fit to the picture has been drawn', async () => {
    const setHidden = visibility()
    setHidden(false)
    windowCall.mockClear()
    const ready = () => windowCall.mock.calls.filter(([op]) => op === 'readyToShow').length
    const w = mount(Overlay, { props: { search: '?view=spare-overlay' }, attachTo: document.body })
    await flushPromises()
    const made = []
    const decode = vi.spyOn(HTMLImageElement.prototype, 'decode').mockImplementation(function () {
      made.push(this)
      return Promise.resolve()
    })
    handlers.get('velmora://window-bound')({
      label: 'overlay-3-4', search: '?view=overlay&s=3&i=4', scale: 1, shown: false,
      data: record({ video: '', audio: '', image: '/ws/a.png', has_size: false }),
    })
    await flushPromises()
    const picture = made[0]
    Object.defineProperty(picture, 'naturalWidth', { get: () => 1200 })
    Object.defineProperty(picture, 'naturalHeight', { get: () => 800 })
    picture.dispatchEvent(new Event('load'))
    await flushPromises()
    expect(currentWindow.setRect).toHaveBeenCalledTimes(1)
    const [, , width, height] = currentWindow.setRect.mock.calls[0]
    expect(width / height).toBeCloseTo(1.5, 2)
    expect(ready()).toBe(0) // the view has not taken the size yet
    Object.defineProperty(window, 'innerWidth', { configurable: true, get: () => width })
    Object.defineProperty(window, 'innerHeight', { configurable: true, get: () => height })
    window.dispatchEvent(new Event('resize'))
    await vi.advanceTimersByTimeAsync(60) // two frames
    expect(ready()).toBe(1)
    expect(currentWindow.setRect.mock.invocationCallOrder[0]).toBeLessThan(
      windowCall.mock.invocationCallOrder[windowCall.mock.calls.findIndex(([op]) => op === 'readyToShow')],
    )
    decode.mockRestore()
    delete window.innerWidth
    delete window.innerHeight
    w.unmount()
  })

  // A quick hide of a new window: the program's exit comes while the first
  // entry waits for the map (or for the view's set-up). The page ends the
  // window at once for that exit's generation, and a map that still comes
  // starts nothing.
  it('an exit while the first entry is held hides the window for its generation and no entry runs after', async () => {
    const setHidden = visibility()
    setHidden(false)
    windowCall.mockClear()
    const zoom = { enter_actions: ['fadeIn'], enter_secs: 0.5, exit_actions: ['fadeIn'], exit_secs: 0.5 }
    for (const mappedFirst of [false, true]) {
      const w = mount(Overlay, { props: { search: '?view=spare-overlay' }, attachTo: document.body })
      await flushPromises()
      started.length = 0
      handlers.get('velmora://window-bound')({
        label: 'overlay-3-4', search: '?view=overlay&s=3&i=4', scale: 1, shown: false,
        data: record({ video: '', audio: '', image: '/ws/a.png', sfx_in: '/ws/in.wav', anim: zoom }),
      })
      handlers.get('velmora://window-life')({ gen: 2, stage: 'mapping' })
      if (mappedFirst) handlers.get('velmora://window-mapped')(null) // mapped before the view is set up
      handlers.get('velmora://overlay-exit')(3)
      await flushPromises()
      if (!mappedFirst) handlers.get('velmora://window-mapped')(null)
      await vi.advanceTimersByTimeAsync(1000)
      expect(selfHides()).toEqual([{ gen: 3 }])
      expect(started).toEqual([]) // no entry: its sound never started
      expect(w.find('.ov-stage').element.style.opacity).toBe('0')
      w.unmount()
      windowCall.mockClear()
      handlers.clear()
    }
  })

  // The end of an exit names the exit's generation, and the program is told
  // how long the exit plays; the page's own end names the show it ends.
  it("an exit's end names its generation; the page's own hide names the show's", async () => {
    const f = await fixture(
      record({ video: '', audio: '', image: '/ws/a.png', disappear_on_end: true, img_stay_secs: 1,
        anim: { enter_actions: ['fadeIn'], enter_secs: 0.5, exit_actions: ['fadeIn'], exit_secs: 0.5 } }),
    )
    f.event('velmora://window-life', { gen: 4, stage: 'shown' })
    f.event('velmora://overlay-exit', 5)
    await vi.advanceTimersByTimeAsync(600)
    const ops = () => windowCall.mock.calls.filter(([op]) => op === 'exitBegun' || op === 'hideFor')
    expect(ops()).toEqual([['exitBegun', { gen: 5, ms: 540 }], ['hideFor', { gen: 5 }]])
    windowCall.mockClear()
    f.event('velmora://window-life', { gen: 6, stage: 'shown' })
    f.event('velmora://overlay-enter', true)
    await vi.advanceTimersByTimeAsync(1700) // the stay, then its own exit
    expect(ops()).toEqual([['hideFor', { gen: 6 }]])
  })
})

// The operator edits an item's markers (its dubbing text) while its window
// is made and hidden; the page was set up with the old ones.
describe('Overlay markers saved while its page lives', () => {
  beforeEach(freshView)
  afterEach(leaveView)

  const OLD = [{ frac: 0, hotkey: '旧图', hide: false, time_on: 1 }]
  const NEW = [{ frac: 0, hotkey: '新图', hide: true, time_on: 2 }]
  const fired = (f) => f.calls('trigger_cue').map((c) => c.hotkey)

  // Shows again in both orders the program's two words may come in.
  const SHOWS = {
    'visible, then the entry event': (f, setHidden) => {
      setHidden(false)
      f.event('velmora://overlay-enter', true)
    },
    'the entry event while hidden, then visible': (f, setHidden) => {
      f.event('velmora://overlay-enter', true)
      setHidden(false)
    },
  }
  for (const [order, showAgain] of Object.entries(SHOWS)) {
    it(`the next show fires the markers saved since, none before they are here (${order})`, async () => {
      const setHidden = visibility()
      const rec = record({ audio: '', cue_triggers: OLD })
      const f = await fixture(rec)
      const v = f.media('video')
      v.at(1.2)
      await flushPromises()
      expect(fired(f)).toEqual(['旧图'])

      setHidden(true)
      await vi.advanceTimersByTimeAsync(2000)
      let answer
      invoke.mockImplementation((name) =>
        name === 'get_item_overlay' ? new Promise((r) => (answer = r)) : Promise.resolve(null),
      )
      showAgain(f, setHidden)
      expect(f.calls('get_item_overlay')).toEqual([{ s: 1, i: 2 }, { s: 1, i: 2 }])
      v.at(1.5) // the old marker's time: the old marker is gone
      v.at(2.4) // the new one's: held until the answer
      await flushPromises()
      expect(fired(f)).toEqual(['旧图'])
      answer({ ...rec, cue_triggers: NEW })
      await flushPromises()
      expect(f.calls('trigger_cue').slice(1)).toEqual([{ hotkey: '新图', hide: true, fromS: 1, fromI: 2, cueIndex: 0 }])
      v.at(3)
      await flushPromises()
      expect(fired(f)).toEqual(['旧图', '新图'])
    })
  }

  it('a failed answer keeps the markers there were; the answer of an older show never replaces a newer one', async () => {
    const setHidden = visibility()
    const rec = record({ audio: '', cue_triggers: OLD })
    const f = await fixture(rec)
    const v = f.media('video')
    const answers = []
    invoke.mockImplementation((name) =>
      name === 'get_item_overlay' ? new Promise((ok, no) => answers.push({ ok, no })) : Promise.resolve(null),
    )
    for (let k = 0; k < 2; k++) {
      setHidden(true)
      await vi.advanceTimersByTimeAsync(2000)
      setHidden(false)
    }
    answers[1].ok({ ...rec, cue_triggers: NEW })
    answers[0].ok({ ...rec, cue_triggers: [{ frac: 0, hotkey: '更旧', hide: false, time_on: 0 }] })
    v.at(2.5)
    await flushPromises()
    expect(fired(f)).toEqual(['新图'])

    setHidden(true)
    await vi.advanceTimersByTimeAsync(2000)
    setHidden(false)
    f.event('velmora://overlay-enter', true)
    answers[2].no(new Error('the program is busy'))
    v.at(2.5)
    await flushPromises()
    expect(fired(f)).toEqual(['新图', '新图'])
  })

  it('a page made while its window is hidden fires nothing from its media until it is shown', async () => {
    const setHidden = visibility()
    setHidden(true)
    const f = await fixture(record({ audio: '', cue_triggers: OLD }))
    const v = f.media('video')
    v.at(1.5) // the video plays on by itself off screen
    await flushPromises()
    expect(fired(f)).toEqual([])
    setHidden(false)
    v.at(1.1)
    await flushPromises()
    expect(fired(f)).toEqual(['旧图'])
    // Its first show used the record it started with.
    expect(f.calls('get_item_overlay')).toHaveLength(1)
  })
})

// The operator edits an item (its subtitles in the 文字 dialog, its template,
// the room's subtitle settings) while its page lives across shows: each show
// plays the record as saved at that show. The program hands the record to
// the page ahead of a show ("velmora://overlay-record"); a show that starts
// before it is here asks for it and shows no line meanwhile.
describe('Overlay record saved while its page lives', () => {
  beforeEach(freshView)
  afterEach(leaveView)

  const OLD_SRT = '1\n00:00:04,000 --> 00:00:06,000\n旧句\n'
  const NEW_SRT = '1\n00:00:04,000 --> 00:00:06,000\n新句\n'
  const bar = (f) => (f.w.find('.ov-sub').exists() ? f.w.find('.ov-sub').text() : '')

  async function shownOnceThenHidden(rec) {
    const setHidden = visibility()
    const f = await fixture(rec)
    const v = f.media('video')
    v.at(4.5)
    await flushPromises()
    expect(bar(f)).toBe('旧句')
    setHidden(true)
    await vi.advanceTimersByTimeAsync(2000)
    return { f, v, setHidden }
  }

  const SHOWS = {
    'visible, then the entry event': (f, setHidden) => {
      setHidden(false)
      f.event('velmora://overlay-enter', true)
    },
    'the entry event while hidden, then visible': (f, setHidden) => {
      f.event('velmora://overlay-enter', true)
      setHidden(false)
    },
  }
  for (const [order, showAgain] of Object.entries(SHOWS)) {
    it(`the record given ahead of the next show is what it plays, without a question (${order})`, async () => {
      const rec = record({ audio: '', subtitle: true, srt: OLD_SRT })
      const { f, v, setHidden } = await shownOnceThenHidden(rec)
      f.event('velmora://overlay-record', { ...rec, srt: NEW_SRT })
      showAgain(f, setHidden)
      v.at(4.5)
      await flushPromises()
      expect(bar(f)).toBe('新句')
      expect(f.calls('get_item_overlay')).toHaveLength(1)
    })
  }

  it('a show that starts before its record shows no line until the answer, then the saved one', async () => {
    const rec = record({ audio: '', subtitle: true, srt: OLD_SRT })
    const { f, v, setHidden } = await shownOnceThenHidden(rec)
    let answer
    invoke.mockImplementation((name) => (name === 'get_item_overlay' ? new Promise((r) => (answer = r)) : Promise.resolve(null)))
    setHidden(false)
    f.event('velmora://overlay-enter', true)
    v.at(4.5)
    await flushPromises()
    expect(bar(f)).toBe('')
    answer({ ...rec, srt: NEW_SRT })
    await flushPromises()
    expect(bar(f)).toBe('新句')
  })

  it('the record given after its show began ends the wait; the show’s own answer, later, changes nothing', async () => {
    const rec = record({ audio: '', subtitle: true, srt: OLD_SRT, sub_screen: true })
    const setHidden = visibility()
    const f = await fixture(rec)
    const v = f.media('video')
    setHidden(true)
    await vi.advanceTimersByTimeAsync(2000)
    let answer
    invoke.mockImplementation((name) => (name === 'get_item_overlay' ? new Promise((r) => (answer = r)) : Promise.resolve(null)))
    setHidden(false)
    f.event('velmora://overlay-enter', true)
    v.at(4.5)
    await flushPromises()
    expect(f.calls('set_screen_subtitle').map((a) => a.text).filter(Boolean)).toEqual([])
    f.event('velmora://overlay-record', { ...rec, srt: NEW_SRT })
    await flushPromises()
    answer({ ...rec, srt: OLD_SRT })
    v.at(4.7)
    await flushPromises()
    expect(f.calls('set_screen_subtitle').map((a) => a.text).filter(Boolean)).toEqual(['新句'])
  })

  // Each field a show plays, changed between two shows; what the next show does with it.
  const ZOOM = { enter_actions: ['zoomIn'], enter_secs: 0.4, exit_actions: ['zoomIn'], exit_secs: 0.4 }
  const FIELDS = [
    { field: 'loop_play', change: { loop_play: true }, check: (f) => expect(f.w.find('video').element.loop).toBe(true) },
    { field: 'muted', change: { muted: true }, check: (f) => expect(f.w.find('video').element.muted).toBe(true) },
    {
      field: 'anim',
      change: { anim: ZOOM },
      check: (f) => expect(f.w.find('.ov-holder').element.style.animation).toContain('velmora-zoomIn'),
    },
    { field: 'subtitle', change: { subtitle: false }, check: (f) => expect(bar(f)).toBe('') },
    {
      field: 'sub_style',
      change: { sub_style: { font_size: 41 } },
      check: (f) => expect(f.w.find('.ov-sub').element.style.fontSize).toBe('41px'),
    },
    {
      field: 'sub_screen',
      change: { sub_screen: true },
      check: (f) => {
        expect(f.w.find('.ov-sub').exists()).toBe(false)
        expect(f.calls('set_screen_subtitle').at(-1)).toMatchObject({ s: 1, i: 2, text: '旧句' })
      },
    },
    {
      field: 'disappear_on_end',
      change: { disappear_on_end: true },
      check: async (f, v) => {
        v.end()
        await flushPromises()
        expect(f.calls('overlay_hidden')).toEqual([{ s: 1, i: 2 }])
      },
    },
  ]
  for (const { field, change, check } of FIELDS) {
    it(`the next show takes ${field} as saved`, async () => {
      const rec = record({ audio: '', subtitle: true, srt: OLD_SRT })
      const { f, v, setHidden } = await shownOnceThenHidden(rec)
      f.event('velmora://overlay-record', { ...rec, ...change })
      setHidden(false)
      f.event('velmora://overlay-enter', true)
      v.at(4.5)
      await flushPromises()
      await check(f, v)
    })
  }

  it('a picture’s stay, as saved, counts from the next show', async () => {
    const setHidden = visibility()
    const rec = record({ video: '', audio: '', image: '/ws/房间/节/a.png', disappear_on_end: true, img_stay_secs: 30 })
    const f = await fixture(rec)
    setHidden(true)
    await vi.advanceTimersByTimeAsync(2000)
    f.event('velmora://overlay-record', { ...rec, img_stay_secs: 2 })
    setHidden(false)
    f.event('velmora://overlay-enter', true)
    await vi.advanceTimersByTimeAsync(2100)
    expect(f.calls('overlay_hidden')).toEqual([{ s: 1, i: 2 }])
  })
})
