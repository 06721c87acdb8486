import { computed, ref } from 'vue'
import { convertFileSrc } from '../../lib/bridge.js'
import { MediaEnd, OwedEnd, mediaErrorLine } from '../../lib/media_end.js'
import { mediaKind } from '../../lib/overlay_geometry.js'
import { pngDataFault } from '../../lib/png_check.js'

// A play whose media failed ends this long after it began (the shortest
// cycle of an item).
const FAILED_PLAY_MS = 1000
const PICTURE_ERROR = 'the picture cannot be decoded'
const PICTURE_CHECK_AFTER_MS = 1000
// The engine's codes for what a picture that cannot be shown gives: a file
// it cannot read as a picture at all (empty, not a picture), and one whose
// header reads but whose body does not decode.
const PICTURE_UNREADABLE = 4
const PICTURE_CORRUPT = 3

// The bytes at `url` (Uint8Array), or null when they cannot be read.
function readBytes(url) {
  return new Promise((resolve) => {
    try {
      const xhr = new XMLHttpRequest()
      xhr.open('GET', url)
      xhr.responseType = 'arraybuffer'
      xhr.onload = () => resolve(xhr.response instanceof ArrayBuffer ? new Uint8Array(xhr.response) : null)
      xhr.onerror = () => resolve(null)
      xhr.send()
    } catch {
      resolve(null)
    }
  })
}

// The item's media: the picture or video and the companion audio, their
// flags (paused, sound, mute, loop), the playing element's clock, and the one
// end of each play (`media_ended` through `ended()`). A media that cannot be
// played ends its element, looping or not, with one "[媒体错误]" diagnostics
// line naming the file; a play that failures alone end is over
// FAILED_PLAY_MS after it began, while it is not held (paused, hidden).
// `call(name, args)` is a command whose error is ignored, `timers` the view's
// `useTimers`; `inPeek()`, `pageHidden()`, `ended()` (the item's play is
// over) and `peekEnded()` (a peek's media is over) are the view's.
export function useMedia({ call, timers, inPeek, pageHidden, ended, peekEnded }) {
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

  const hasVideo = () => kind.value === 'video' && !!video.value
  const hasAudio = () => !!audioSrc.value && !!audio.value
  const playEl = (el) => el && Promise.resolve(el.play()).catch(() => {})
  const audioMuted = computed(() => muted.value || !sound.value)
  // An audio that is off never ends: only one that sounds gives the item an end.
  const audible = () => !!audioSrc.value && sound.value
  // A picture's audio, while it plays, is the picture's clock.
  const audioIsClock = () => kind.value === 'image' && hasAudio() && !audio.value.paused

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
  }

  // Elements that take part in the current play (for the one media_ended).
  function playingNames() {
    const names = []
    if (hasVideo()) names.push('video')
    if (hasAudio() && sound.value) names.push('audio')
    return names
  }

  // A new play of the elements that take part now.
  function beginPlay() {
    owedEnd.begin(ends.start(playingNames()))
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

  function onEnded(name) {
    if (loop.value) return
    if (inPeek()) return peekElementEnded(name)
    if (ends.end(name)) ended()
  }

  // A media that cannot be played (corrupt, or a codec the engine refuses)
  // ends its element, looping or not: one diagnostics line, then the item goes
  // on as at its end.
  function onError(name) {
    if (!ends.hasFailed(name)) {
      const [el, file] = name === 'video' ? [video.value, mediaFile] : [audio.value, audioFile]
      call('diag_push', { msg: mediaErrorLine(file, el?.error) })
    }
    const over = ends.fail(name)
    if (inPeek()) return peekElementEnded(name)
    if (over) owedEnd.owe()
  }

  // A picture that cannot be shown (an empty, unreadable or corrupt file):
  // one diagnostics line, and a silent one goes on as at its end after the
  // shortest cycle of an item, as a failed video does.
  let pictureFailed = false
  function onPictureError(code = PICTURE_UNREADABLE, message = PICTURE_ERROR) {
    if (pictureFailed) return
    pictureFailed = true
    call('diag_push', { msg: mediaErrorLine(mediaFile, { code, message }) })
    if (audible()) return
    timers.later(() => {
      if (!inPeek() && !pageHidden()) ended()
    }, FAILED_PLAY_MS)
  }

  // The picture element loaded. Its size is read from the file's header, so
  // a PNG whose image data is garbled or cut short loads too (the engine
  // takes it with a warning) and draws nothing, and neither its load nor its
  // decode() fails: its bytes are read again and checked, once per page.
  // The read is answered on the program's main thread, so it waits until the
  // window's first frames are out (PICTURE_CHECK_AFTER_MS) rather than
  // compete with a cue's map.
  let pictureChecked = false
  function checkPicture() {
    const el = img.value
    if (!el || pictureChecked) return
    pictureChecked = true
    timers.later(() => checkPictureData(el), PICTURE_CHECK_AFTER_MS)
  }
  function checkPictureData(el) {
    readBytes(mediaSrc.value)
      .then((bytes) => (bytes ? pngDataFault(bytes) : null))
      .then((fault) => {
        if (fault && img.value === el) onPictureError(PICTURE_CORRUPT, `${PICTURE_ERROR}: ${fault}`)
      })
      .catch(() => {})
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
    onPictureError,
    checkPicture,
    loaded,
  }
}
