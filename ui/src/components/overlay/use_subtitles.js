import { computed, ref, shallowRef } from 'vue'
import { parseSrt, subtitleAt, subtitleDiagLine } from '../../lib/srt.js'
import { DEFAULT_SUB_STYLE, subtitleBarStyle } from '../../lib/sub_style.js'
import { durationKnown } from '../../lib/timed_cues.js'
import { itemClaim } from '../../lib/claims.js'

// The item's subtitles: the line at the media's current time (`curTime`,
// seconds), shown in the view's own bar or sent to the screen-subtitle window,
// and the one diagnostics line per load once the duration is known. While
// the record of a show is awaited (`hold` until `release`) no line shows: the
// lines may have been edited since the page took them.
// `item` is the view's address ({ s, i } and the claim of its record, see
// lib/claims.js); `call(name, args)` a command whose error is ignored.
export function useSubtitles({ item, curTime, duration, call }) {
  const subStyle = ref({ ...DEFAULT_SUB_STYLE })
  const subsOn = ref(false)
  const subScreen = ref(false)
  const subs = shallowRef([])
  const held = ref(false)
  let diagDone = false
  let lastScreenLine = ''
  let cleared = false

  const currentLine = computed(() => (subsOn.value && !held.value ? subtitleAt(subs.value, curTime.value) : ''))
  const barStyle = computed(() => subtitleBarStyle(subStyle.value))
  const showOwnBar = computed(() => subsOn.value && !subScreen.value && currentLine.value !== '')

  // From the overlay record: at start, and at each later show the record as
  // saved now (a line this view put on the screen window goes when the
  // record no longer sends it there).
  function take(rec) {
    if (subScreen.value && subsOn.value && !(rec.sub_screen && rec.subtitle)) clearScreenLine()
    subsOn.value = !!rec.subtitle
    subScreen.value = !!rec.sub_screen
    subs.value = rec.subtitle ? parseSrt(rec.srt) : []
    if (rec.sub_style && typeof rec.sub_style === 'object') subStyle.value = { ...DEFAULT_SUB_STYLE, ...rec.sub_style }
  }

  function sendScreenLine(text) {
    if (text === lastScreenLine || (cleared && text !== '')) return
    lastScreenLine = text
    call('set_screen_subtitle', { s: item.s, i: item.i, text, style: subStyle.value, ...itemClaim(item) })
  }

  // The screen window's line goes (the view hides, or hides itself), and no
  // line is sent until the next show (a time update the pause still fires).
  function clearScreenLine() {
    if (subScreen.value) {
      lastScreenLine = null
      sendScreenLine('')
      cleared = true
    }
  }

  function maybeDiag() {
    if (diagDone || !subsOn.value || subs.value.length === 0 || !durationKnown(duration.value)) return
    diagDone = true
    call('diag_push', { msg: subtitleDiagLine(duration.value, subs.value) })
  }

  // A time update of the playing element (after curTime and duration took it).
  function onTime() {
    maybeDiag()
    if (subScreen.value && subsOn.value && !held.value) sendScreenLine(currentLine.value)
  }

  // A show begins: the screen window's line is sent again at the next time
  // update, whatever was sent before (the program drops the lines of a
  // window that has gone, and clears the line when it goes).
  function newShow() {
    lastScreenLine = null
    cleared = false
  }

  function hold() {
    held.value = true
  }
  // The line at the current time shows (and goes to the screen window) now.
  function release() {
    held.value = false
    onTime()
  }

  return { subStyle, subs, currentLine, barStyle, showOwnBar, take, clearScreenLine, onTime, newShow, hold, release }
}
