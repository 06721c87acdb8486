import { computed, ref } from 'vue'
import { convertFileSrc } from '../../lib/bridge.js'
import { MediaEnd, OwedEnd, mediaErrorLine } from '../../lib/media_end.js'
import { PlayProgress, judgedDuration, progressFaultText, wavDeclaredSeconds } from '../../lib/media_progress.js'
import { mediaKind } from '../../lib/overlay_geometry.js'
import { pictureFaultAt, readBytes } from '../../lib/picture_check.js'

// A play whose media failed ends this long after it began (the shortest
// cycle of an item).
const FAILED_PLAY_MS = 1000
const PICTURE_ERROR = 'the picture cannot be decoded'
const PICTURE_CHECK_AFTER_MS = 1000
// How often a playing element that gives no time updates is looked at.
const PROGRESS_LOOK_MS = 1000
// The engine's codes for what a medium that cannot be shown gives: a file it
// cannot read as a picture at all (empty, not a picture), and one whose
// header reads but whose body does not decode.
const PICTURE_UNREADABLE = 4
const MEDIA_CORRUPT = 3
// How much of a WAV file is read for its header (chunks before its data
// chunk included).
const WAV_HEAD_BYTES = 65536

// The item's media: the picture or video and the companion audio, their
// flags (paused, sound, mute, loop), the playing element's clock, and the one
// end of each play (`media_ended` through `ended()`). A medium that cannot be
// shown ends its element (or the picture), looping or not, with one
// "[媒体错误]" diagnostics line naming the file in each show; a play that
// failures alone end is over FAILED_PLAY_MS after it began, while it is not
// held (paused, hidden). What cannot be shown: an element's `error`, a play
// that stops long before its duration (media_progress.js; a WAV is judged
// against the duration its header declares), a picture whose
// frames do not decode whole (picture_check.js, once per load of the picture;
// its verdict holds for every show of that load).
// `call(name, args)` is a command whose error is ignored, `timers` the view's
// `useTimers`; `inPeek()`, `pageHidden()`, `ended()` (the item's play is
// over) and `peekEnded()` (a peek's media is over) are the view's;
// `pictureFailed()` is told each time the picture or the video is reported as
// failed (the program stops waiting for its pixels). The view calls
// `newShow()` as each show of the item begins.
export function useMedia({ call, timers, inPeek, pageHidden, ended, peekEnded, pictureFailed: toldFailed = () => {} }) {
  const kind = ref('none')
  const mediaSrc = ref('')
  const audioSrc = ref('')
  const paused = ref(false)
  const sound = ref(true)
  const muted = ref(true)
  const loop = ref(false)
  const curTime = ref(0)
  const duration = ref(0)
  const video = ref(null)
  const audio = ref(null)
  const img = ref(null)
  // The files behind the video (or picture) and the audio element, named by
  // the diagnostics line of one that fails.
  let mediaFile = ''
  let audioFile = ''
  const ends = new MediaEnd()
  const owedEnd = new OwedEnd(FAILED_PLAY_MS, () => (inPeek() ? peekEnded() : ended()), {
    set: timers.later,
    clear: timers.cancel,
  })
  const progress = { video: new PlayProgress(), audio: new PlayProgress() }
  // The duration each element's file declares in its header where the
  // element's own may fall short of it (a WAV cut short), seconds; 0 when
  // none. Read once per file, off the show's path.
  const declared = { video: 0, audio: 0 }
  const declaredFor = { video: '', audio: '' }
  function readDeclared(name, file, src) {
    if (declaredFor[name] === file) return
    declaredFor[name] = file
    declared[name] = 0
    if (!/\.wav$/i.test(file)) return
    readBytes(src, WAV_HEAD_BYTES)
      .then((head) => {
        if (declaredFor[name] === file) declared[name] = wavDeclaredSeconds(head) || 0
      })
      .catch(() => {})
  }
  const durationOf = (name, el) => judgedDuration(el.duration, declared[name])

  const hasVideo = () => kind.value === 'video' && !!video.value
  const hasAudio = () => !!audioSrc.value && !!audio.value
  const playEl = (el) => el && Promise.resolve(el.play()).catch(() => {})
  const audioMuted = computed(() => muted.value || !sound.value)
  // An audio that is off never ends: only one that sounds gives the item an end.
  const audible = () => !!audioSrc.value && sound.value
  // A picture's audio, while it plays, is the picture's clock.
  const audioIsClock = () => kind.value === 'image' && hasAudio() && !audio.value.paused
  const elementOf = (name) => (name === 'video' ? (hasVideo() ? video.value : null) : hasAudio() ? audio.value : null)
  const fileOf = (name) => (name === 'audio' ? audioFile : mediaFile)
  const errorOf = (name) => (name === 'picture' ? pictureError : elementOf(name)?.error)

  // --- one report per show -----------------------------------------------------------------

  // The show the page is in: the page's first show is 1, also before its
  // entry ran (a failure found while the view sets up belongs to it).
  let show = 1
  let showsBegun = 0
  const reportedIn = new Map() // "video" | "audio" | "picture" -> the show its line was for

  // One diagnostics line for `what` (named `file`) in this show; `error` is
  // { code, message } as a media element's.
  // Whether the picture or the video was reported as failed: it has no
  // pixels to show (its file does not change while the page lives).
  let shownFailed = false
  function report(what, file, error) {
    if (reportedIn.get(what) === show) return
    reportedIn.set(what, show)
    call('diag_push', { msg: mediaErrorLine(file, error) })
    if (what === 'audio') return
    shownFailed = true
    toldFailed()
  }

  // A show of the item begins: what is known to fail is reported again and
  // ends this show as it did the last.
  function newShow() {
    if (showsBegun++ > 0) show++
    for (const name of playingNames()) if (ends.hasFailed(name)) report(name, fileOf(name), errorOf(name))
  }

  // From the overlay record; `media` is its video, else its picture.
  function take(rec, media) {
    kind.value = mediaKind(media)
    mediaFile = media
    audioFile = rec.audio || ''
    mediaSrc.value = media ? convertFileSrc(media) : ''
    audioSrc.value = rec.audio ? convertFileSrc(rec.audio) : ''
    muted.value = rec.muted !== false
    sound.value = rec.sound_auto !== false
    loop.value = !!rec.loop_play
    readDeclared('video', kind.value === 'video' ? media : '', mediaSrc.value)
    readDeclared('audio', audioFile, audioSrc.value)
    if (kind.value === 'video' || audioSrc.value) timers.later(lookAtProgress, PROGRESS_LOOK_MS)
  }

  // Elements that take part in the current play (for the one media_ended);
  // a picture only once it has failed (else its stay ends it).
  function playingNames() {
    const names = []
    if (hasVideo()) names.push('video')
    if (hasAudio() && sound.value) names.push('audio')
    if (kind.value === 'image' && ends.hasFailed('picture')) names.push('picture')
    return names
  }

  // --- progress of the playing elements -----------------------------------------------------

  // The element should move now: nobody paused it, it is not seeking or at
  // its end, it knows its duration, and its page is shown.
  const moving = (el) => !el.paused && !el.ended && !el.seeking && el.readyState >= 1 && !pageHidden()

  function beginProgress(name) {
    const el = elementOf(name)
    if (el) progress[name].begin(Number(el.currentTime) || 0, Date.now())
  }

  // A time update of the element (the view's clock calls it for each).
  function progressed(name) {
    const el = elementOf(name)
    if (!el) return
    const fault = progress[name].sample(Number(el.currentTime) || 0, Date.now(), moving(el), durationOf(name, el), el.loop)
    if (fault) stoppedShort(name, fault)
  }

  // Elements that stand still give no time updates: each is looked at every
  // PROGRESS_LOOK_MS for the life of the view.
  function lookAtProgress() {
    for (const name of ['video', 'audio']) {
      const el = elementOf(name)
      if (!el) continue
      const fault = progress[name].check(Number(el.currentTime) || 0, Date.now(), moving(el), durationOf(name, el), el.loop)
      if (fault) stoppedShort(name, fault)
    }
    timers.later(lookAtProgress, PROGRESS_LOOK_MS)
  }

  // A play that stopped long before its duration (a loop that starts over
  // early, a position that stands still) cannot be decoded: it ends there,
  // as a failed element's does.
  function stoppedShort(name, fault) {
    report(name, fileOf(name), { code: MEDIA_CORRUPT, message: progressFaultText(fault) })
    elementOf(name)?.pause()
    if (inPeek()) return peekElementEnded(name)
    if (ends.end(name)) owedEnd.owe()
  }

  // --- plays ---------------------------------------------------------------------------------

  // A new play of the elements that take part now.
  function beginPlay() {
    owedEnd.begin(ends.start(playingNames()))
    beginProgress('video')
    beginProgress('audio')
  }

  function restart() {
    if (video.value) video.value.currentTime = 0
    if (audio.value) audio.value.currentTime = 0
    curTime.value = 0
    beginPlay()
  }

  function playBoth() {
    if (hasVideo()) playEl(video.value)
    if (hasAudio()) {
      if (sound.value) playEl(audio.value)
      else audio.value.pause()
    }
  }

  function pauseBoth() {
    if (video.value) video.value.pause()
    if (audio.value) audio.value.pause()
  }

  // The program's pause and resume (the play's owed end waits meanwhile).
  function pause() {
    pauseBoth()
    paused.value = true
    owedEnd.hold()
  }
  function resume() {
    if (hasVideo()) playEl(video.value)
    if (hasAudio() && sound.value) playEl(audio.value)
    paused.value = false
    owedEnd.go()
  }

  // The program's sound flag. True when that ends the play (an audio that
  // failed is switched on): the caller reports the end.
  function setSound(on) {
    sound.value = on
    if (!audio.value || !audioSrc.value) return null
    if (on) {
      muted.value = false
      audio.value.muted = false
      audio.value.currentTime = 0
      beginProgress('audio')
      const over = ends.setActive('audio', true) // a failed audio ends at once
      playEl(audio.value)
      return over
    }
    audio.value.pause()
    return ends.setActive('audio', false)
  }

  function peekElementEnded(name) {
    if (name === 'audio' || kind.value === 'video') peekEnded()
  }

  // The element's end. One that came long before its duration (the engine
  // took the point where its data stopped decoding for the end) is told as
  // a media error before the item goes on.
  function onEnded(name) {
    const el = elementOf(name)
    const fault = el ? progress[name].ended(Number(el.currentTime) || 0, Date.now(), durationOf(name, el)) : null
    if (fault) report(name, fileOf(name), { code: MEDIA_CORRUPT, message: progressFaultText(fault) })
    if (loop.value) return
    if (inPeek()) return peekElementEnded(name)
    if (ends.end(name)) ended()
  }

  // A media that cannot be played (corrupt, or a codec the engine refuses)
  // ends its element, looping or not: one diagnostics line, then the item goes
  // on as at its end.
  function onError(name) {
    const [el, file] = name === 'video' ? [video.value, mediaFile] : [audio.value, audioFile]
    report(name, file, el?.error)
    const over = ends.fail(name)
    if (inPeek()) return peekElementEnded(name)
    if (over) owedEnd.owe()
  }

  // --- the picture ---------------------------------------------------------------------------

  // A picture that cannot be shown counts as a failed element, "picture", of
  // every play from then on: a silent one ends each show as a failed video
  // does, after the shortest cycle of an item; one with sound ends with its
  // audio. What is wrong with it: { code, message } as an element's error.
  let pictureError = null
  function pictureFailed(code, message) {
    if (pictureError) return
    pictureError = { code, message }
    report('picture', mediaFile, pictureError)
    ends.fail('picture')
    if (ends.setActive('picture', true)) owedEnd.owe()
  }

  // The picture element cannot show its file (empty, unreadable, not a picture).
  function onPictureError(code = PICTURE_UNREADABLE, message = PICTURE_ERROR) {
    pictureFailed(code, message)
  }

  // The picture element loaded. Its size is read from the file's header, so
  // a picture whose body is garbled or cut short loads too and draws grey or
  // nothing, and neither its load nor its decode() fails: its frames are
  // decoded again from its bytes (picture_check.js), once per page (the
  // element loads its file once). The read is answered on the program's main
  // thread, so it waits until the window's first frames are out
  // (PICTURE_CHECK_AFTER_MS) rather than compete with a cue's map; the show
  // never waits for it.
  let pictureChecked = false
  function checkPicture() {
    const el = img.value
    if (!el || pictureChecked) return
    pictureChecked = true
    const src = mediaSrc.value
    const file = mediaFile
    timers.later(() => {
      pictureFaultAt(src, file)
        .then((fault) => {
          if (fault && img.value === el) pictureFailed(MEDIA_CORRUPT, `${PICTURE_ERROR}: ${fault}`)
        })
        .catch(() => {})
    }, PICTURE_CHECK_AFTER_MS)
  }

  // Resolves once a video has its first frame, or failed; at once without one.
  function loaded() {
    const el = kind.value === 'video' ? video.value : null
    if (!el || el.readyState >= 2) return Promise.resolve()
    return new Promise((resolve) => {
      const done = () => {
        el.removeEventListener('loadeddata', done)
        el.removeEventListener('error', done)
        resolve()
      }
      el.addEventListener('loadeddata', done)
      el.addEventListener('error', done)
    })
  }

  return {
    kind,
    mediaSrc,
    audioSrc,
    paused,
    sound,
    muted,
    loop,
    curTime,
    duration,
    video,
    audio,
    img,
    ends,
    owedEnd,
    hasVideo,
    hasAudio,
    playEl,
    audioMuted,
    audible,
    audioIsClock,
    take,
    beginPlay,
    restart,
    playBoth,
    pauseBoth,
    pause,
    resume,
    setSound,
    onEnded,
    onError,
    progressed,
    newShow,
    onPictureError,
    checkPicture,
    loaded,
    shownFailed: () => shownFailed,
  }
}
