// The subtitle style (SubStyle) as the views draw it.

export const DEFAULT_SUB_STYLE = Object.freeze({
  font_size: 24,
  text_color: '#FFEB3B',
  bg_enabled: false,
  bg_color: '#000000',
  bg_opacity: 0.5,
  outline_enabled: true,
  outline_color: '#000000',
  outline_width: 2,
  line_offset: 0,
})

// Drops the first "#", reads three pairs of hex digits; a missing or
// unreadable pair counts as 0.
export function hexToRgb(color) {
  const s = String(color ?? '').replace('#', '')
  const pair = (k) => {
    const v = parseInt(s.slice(k * 2, k * 2 + 2), 16)
    return Number.isFinite(v) ? v : 0
  }
  return [pair(0), pair(1), pair(2)]
}

// One shadow per whole (dx, dy) in [-w, w]² except (0, 0), joined by ",".
export function outlineShadow(width, color) {
  const w = Math.max(0, Math.floor(Number(width) || 0))
  const parts = []
  for (let dx = -w; dx <= w; dx++)
    for (let dy = -w; dy <= w; dy++) if (dx !== 0 || dy !== 0) parts.push(`${dx}px ${dy}px 0 ${color}`)
  return parts.join(',')
}

export function backgroundCss(style) {
  if (!style.bg_enabled) return 'transparent'
  const [r, g, b] = hexToRgb(style.bg_color)
  return `rgba(${r},${g},${b},${style.bg_opacity})`
}

// Fills the missing keys from the defaults.
export function withDefaults(style) {
  return { ...DEFAULT_SUB_STYLE, ...(style && typeof style === 'object' ? style : {}) }
}

// The bar's computed style (font, colour, background, bottom offset, outline).
export function subtitleBarStyle(style) {
  const s = withDefaults(style)
  const css = {
    fontSize: `${s.font_size}px`,
    color: s.text_color,
    background: backgroundCss(s),
    bottom: `${2 + s.line_offset * s.font_size}px`,
  }
  if (s.outline_enabled) {
    const shadow = outlineShadow(s.outline_width, s.outline_color)
    if (shadow) css.textShadow = shadow
  }
  return css
}
