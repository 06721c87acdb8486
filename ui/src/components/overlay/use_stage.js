import { nextTick, ref } from 'vue'
import { canvasEffectOf, entryParams, exitParams, keyframeAnimation, stageTransform } from '../../lib/anim_effects.js'
import { canvasEffectLength, canvasEffectRunner } from '../../lib/canvas_effects.js'

// The stage at rest: fully shown, in place, no transition. Kept as one
// object, so that a show of a stage already at rest changes nothing the view
// draws and re-renders nothing before the window's first frame.
export const STAGE_AT_REST = Object.freeze({ opacity: 1, transform: 'none', transition: 'none' })

// The item's entry and exit effects on the stage (its transition), the media
// holder (keyframe animations) and the canvas (a drawn effect), by the item's
// template (`setTemplate`; null: none). `mediaElement()` is the element a
// canvas effect draws; `timers` the view's `useTimers`. The stage is
// transparent until the first entry. `atRest()` resolves once the stage is
// at rest: shown at once, or its entry played to its end; not while it is
// hidden (with a template), before its first entry, or during an entry or
// an exit. The program keeps the picture this one replaces until then.
export function useStage(mediaElement, timers) {
  const stageStyle = ref({ opacity: 0 })
  const holderAnim = ref('')
  const holderHidden = ref(false)
  const holder = ref(null)
  const fxCanvas = ref(null)
  const canvasFx = canvasEffectRunner((hidden) => (holderHidden.value = hidden))
  let tpl = null
  let lastEntry = null
  // Bumped by every entry, exit, stop and immediate show: a step of an entry
  // or exit that waits for the next render does not run after a later one began.
  let round = 0
  let resting = false
  let restWaiters = []
  let restTimer = 0
  function rest(yes) {
    restTimer = timers.cancel(restTimer)
    resting = yes
    if (yes) for (const resolve of restWaiters.splice(0)) resolve()
  }
  const atRest = () => (resting ? Promise.resolve() : new Promise((resolve) => restWaiters.push(resolve)))

  function stop() {
    round++
    canvasFx.stop()
  }

  function showNow() {
    round++
    if (stageStyle.value !== STAGE_AT_REST) stageStyle.value = STAGE_AT_REST
    holderAnim.value = ''
    rest(true)
  }

  // Sets the holder's keyframe animations after the next render. A keyframe
  // animation starts anew only when a style pass has seen its name removed, so
  // the holder first goes without any: the exit plays the entry's names in
  // reverse, a repeated entry plays them again.
  function restartHolderAnim(anim, at, then) {
    holderAnim.value = ''
    nextTick(() => {
      if (at !== round) return
      void holder.value?.offsetWidth // a style pass without the old animations
      holderAnim.value = anim
      then?.()
    })
  }

  function startCanvas(effect, entering, secs) {
    canvasFx.startOver(holder.value, fxCanvas.value, mediaElement(), effect, entering, secs)
  }

  function enter() {
    stop()
    if (!tpl) {
      showNow()
      return
    }
    const p = entryParams(tpl)
    lastEntry = p
    const at = round
    rest(false)
    stageStyle.value = { opacity: p.fade ? 0 : 1, transform: stageTransform(p.from, p.scale), transition: 'none' }
    // The layout forced before the animations also puts the stage at its anchor
    // before the transition starts.
    restartHolderAnim(keyframeAnimation(p.actions, p.secs, true), at, () => {
      stageStyle.value = {
        opacity: 1,
        transform: 'none',
        transition: `opacity ${p.secs}s ease, transform ${p.secs}s cubic-bezier(.22,1,.36,1)`,
      }
      startCanvas(canvasEffectOf(p.actions), true, p.secs)
      // At rest once every part of the entry has run its length (a canvas
      // effect's is the longest).
      restTimer = timers.later(() => {
        restTimer = 0
        if (at === round) rest(true)
      }, canvasEffectLength(p.secs) * 1000)
    })
  }

  // Starts the exit; answers its length (seconds; 0 without a template).
  function exit() {
    const at = ++round
    if (!tpl) return 0
    rest(false)
    const p = exitParams(tpl, lastEntry)
    restartHolderAnim(keyframeAnimation(p.actions, p.secs, false), at)
    startCanvas(canvasEffectOf(p.actions), false, p.secs)
    stageStyle.value = {
      opacity: p.fade ? 0 : 1,
      transform: stageTransform(p.to, p.scale),
      transition: `opacity ${p.secs}s ease, transform ${p.secs}s ease-in`,
    }
    return p.secs
  }

  // The look while hidden: with a template the stage is transparent, so that
  // the next entry starts from nothing.
  function hide() {
    stop()
    if (!tpl) return
    stageStyle.value = { opacity: 0, transition: 'none' }
    rest(false)
  }

  // A resize by hand: every effect stops where the stage is at rest.
  function settle() {
    stop()
    stageStyle.value = STAGE_AT_REST
    holderAnim.value = ''
    rest(true)
  }

  return {
    stageStyle,
    holderAnim,
    holderHidden,
    holder,
    fxCanvas,
    setTemplate: (t) => (tpl = t),
    hasTemplate: () => tpl !== null,
    stop,
    showNow,
    enter,
    exit,
    hide,
    settle,
    atRest,
  }
}
