// Entry and exit parameters of an overlay's animation template (AnimTemplate),
// the anchors and the effect vocabulary. Random draws go through `rand`, a
// function giving uniform numbers in [0, 1) (Math.random in the view, a seeded
// source in tests).

export const ANCHORS = ['origin', 'center', 'left', 'right', 'top', 'bottom', 'tl', 'tr', 'bl', 'br']

export const ANCHOR_LABELS = {
  origin: '原位', center: '中心', left: '左外', right: '右外', top: '上外',
  bottom: '下外', tl: '左上', tr: '右上', bl: '左下', br: '右下',
}

// [value, label]: the editor shows the labels; the values are the vocabulary.
export const EFFECTS = [
  ['fadeIn', '淡入淡出'], ['zoomIn', '放大进'], ['rotate', '旋转'], ['bounce', '弹跳'],
  ['shakeX', '左右抖'], ['shakeY', '上下抖'], ['headShake', '摇头'], ['swing', '摇摆'],
  ['pulse', '脉冲'], ['heartBeat', '心跳'], ['jello', '果冻'], ['rubberBand', '橡皮筋'],
  ['flash', '闪烁'], ['tada', '探戈'], ['flipX', '翻转X'], ['flipY', '翻转Y'], ['roll', '翻滚'],
  ['wobble', '晃动'], ['flip', '翻转'], ['spinCCW', '逆旋转'], ['pop', '弹出'], ['squish', '压扁'],
  ['stretch', '拉伸'], ['vibrate', '震动'], ['floatY', '上下浮'], ['glow', '发光'], ['blink', '闪烁2'],
  ['jump', '跳跃'], ['twist', '扭转'], ['expand', '放大脉冲'], ['wave', '波浪'], ['zoomBounce', '缩放回弹'],
  ['slideWiggle', '滑动摆'], ['circle', '同心圆'], ['wipeR', '右擦入'], ['wipeD', '下擦入'],
  ['diamond', '菱形开'], ['boxIn', '方框开'], ['splitH', '中分开'], ['blurIn', '模糊进'],
  ['glitch', '故障闪'], ['hue', '幻彩'], ['grayIn', '褪色进'], ['cube', '立方翻'], ['foldDown', '翻牌'],
  ['accordionV', '纵向展'], ['accordionH', '横向展'], ['neon', '霓虹'], ['swingIn', '吊入'],
  ['dropBounce', '落弹'], ['zoomThrough', '穿越'], ['skewPop', '斜切弹'], ['elastic', '弹性'],
  ['cvBlinds', '🎞百叶窗'], ['cvAccordion', '🎞手风琴'], ['cvParticles', '🎞粒子消散'], ['cvShatter', '🎞碎裂'],
  ['cvMosaic', '🎞马赛克溶'], ['cvSpiral', '🎞漩涡'], ['cvColumns', '🎞列帘'], ['cvRows', '🎞行帘'],
  ['cvChecker', '🎞棋盘'], ['cvPixelate', '🎞像素聚焦'], ['cvRipple', '🎞水波纹'], ['cvSpotlight', '🎞光斑扫'],
  ['cvStar', '🎞星形绽放'], ['cvSwirlIn', '🎞旋涡吸入'], ['cvFlipGrid', '🎞翻格阵'],
]
export const EFFECT_VALUES = EFFECTS.map(([v]) => v)

export function isCanvasEffect(action) {
  return typeof action === 'string' && action.startsWith('cv')
}

// The first canvas effect of the actions, or null.
export function canvasEffectOf(actions) {
  return (actions || []).find(isCanvasEffect) ?? null
}

// Actions the media holder runs as style-sheet animations.
export function keyframeActions(actions) {
  return (actions || []).filter((a) => a !== 'fadeIn' && a !== 'mirror' && !isCanvasEffect(a))
}

// The media holder's style-sheet animations for one entry (forwards) or exit
// (reversed); '' when the actions hold none.
export function keyframeAnimation(actions, secs, entering) {
  const timing = entering ? 'ease both' : 'ease 0s 1 reverse both'
  return keyframeActions(actions)
    .map((a) => `velmora-${a} ${secs}s ${timing}`)
    .join(', ')
}

// CSS translation of the stage at an anchor.
export function anchorOffset(anchor) {
  switch (anchor) {
    case 'left': return ['-100vw', '0']
    case 'right': return ['100vw', '0']
    case 'top': return ['0', '-100vh']
    case 'bottom': return ['0', '100vh']
    case 'tl': return ['-100vw', '-100vh']
    case 'tr': return ['100vw', '-100vh']
    case 'bl': return ['-100vw', '100vh']
    case 'br': return ['100vw', '100vh']
    default: return ['0', '0']
  }
}

// Seeded uniform source (mulberry32) for reproducible draws.
export function seededRandom(seed) {
  let a = seed >>> 0
  return () => {
    a = (a + 0x6d2b79f5) >>> 0
    let t = a
    t = Math.imul(t ^ (t >>> 15), t | 1)
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61)
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
}

const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0)

// A number field with its maximum: uniform between them when random is on and
// the maximum is larger; else the number. A missing or 0 number takes `dflt`.
export function drawValue(value, max, random, dflt, rand) {
  const base = num(value) === 0 ? dflt : num(value)
  const hi = num(max)
  if (random && hi > base) return base + rand() * (hi - base)
  return base
}

function pick(list, rand) {
  return list[Math.min(list.length - 1, Math.floor(rand() * list.length))]
}

export function drawAnchor(anchor, random, dflt, rand) {
  if (random) return pick(ANCHORS, rand)
  return typeof anchor === 'string' && anchor !== '' ? anchor : dflt
}

export function drawActions(actions, random, rand) {
  const list = Array.isArray(actions) ? actions.filter((a) => typeof a === 'string') : []
  if (!random) return list
  return [pick(list.length ? list : EFFECT_VALUES, rand)]
}

export function entryParams(tpl, rand = Math.random) {
  const t = tpl || {}
  const actions = drawActions(t.enter_actions, !!t.enter_rand_fx, rand)
  return {
    from: drawAnchor(t.enter_from, !!t.enter_rand_from, 'center', rand),
    scale: Math.max(0.01, drawValue(t.enter_scale, t.enter_scale_max, !!t.enter_rand_scale, 0.02, rand)),
    secs: Math.max(0.05, drawValue(t.enter_secs, t.enter_secs_max, !!t.enter_rand_secs, 0.5, rand)),
    actions,
    fade: actions.includes('fadeIn'),
  }
}

export function exitParams(tpl, lastEntry, rand = Math.random) {
  const t = tpl || {}
  const secs = Math.max(0.05, drawValue(t.exit_secs, t.exit_secs_max, !!t.exit_rand_secs, 0.5, rand))
  const exitActions = Array.isArray(t.exit_actions) ? t.exit_actions : []
  if (exitActions.includes('mirror')) {
    const e = lastEntry || {
      actions: (Array.isArray(t.enter_actions) ? t.enter_actions : []).filter((a) => a !== 'mirror'),
      from: typeof t.enter_from === 'string' && t.enter_from !== '' ? t.enter_from : 'center',
      scale: num(t.enter_scale) === 0 ? 0.02 : num(t.enter_scale),
    }
    return { to: e.from, scale: e.scale, secs, actions: e.actions, fade: e.actions.includes('fadeIn'), mirror: true }
  }
  const actions = drawActions(
    exitActions.filter((a) => a !== 'mirror'),
    !!t.exit_rand_fx,
    rand,
  )
  return {
    to: drawAnchor(t.exit_to, !!t.exit_rand_to, 'origin', rand),
    scale: Math.max(0.01, drawValue(t.exit_scale, t.exit_scale_max, !!t.exit_rand_scale, 0.02, rand)),
    secs,
    actions,
    fade: actions.includes('fadeIn'),
    mirror: false,
  }
}

// The template editor's preview box at an anchor: its starting offset in
// percent of its own size, the same direction as anchorOffset.
export function previewOffset(anchor) {
  const [x, y] = anchorOffset(anchor)
  const step = (v) => (v.startsWith('-') ? -130 : v === '0' ? 0 : 130)
  return [step(x), step(y)]
}

// Stage transform at an anchor, scaled.
export function stageTransform(anchor, scale) {
  const [x, y] = anchorOffset(anchor)
  return `translate(${x}, ${y}) scale(${scale})`
}
