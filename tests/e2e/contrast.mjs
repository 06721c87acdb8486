// Text contrast of a page as drawn: for every element that shows text (a text
// node of its own, or a form field's value), the computed text colour and the
// colour behind it, composed from the window's own background through every
// background and opacity down to the element, and their WCAG contrast ratio.
// Runs inside the page (playwright's evaluate); pure computation on computed
// styles.

// Evaluated in the page: (args: { base, root }) -> [{ text, ratio, fg, bg, dim, tag }].
// base: the window's own background [r, g, b]; root: selector of the part to
// judge (a dialog over the page), or null for the whole page. dim: drawn with
// an opacity under 1 or in the theme's dimmed colour. Left out: text of an
// inactive control (disabled, the label of a disabled one, or inside what the
// view marks disabled), text over a picture or gradient, colour emoji.
export function pageContrast({ base, root }) {
  const parse = (css) => {
    const m = /rgba?\(([^)]*)\)/.exec(css || '')
    if (!m) return null
    const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number)
    return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 }
  }
  // Source over destination, straight (not premultiplied) alpha.
  const over = (src, dst) => {
    const a = src.a + dst.a * (1 - src.a)
    if (a === 0) return { r: 0, g: 0, b: 0, a: 0 }
    const mix = (k) => (src[k] * src.a + dst[k] * dst.a * (1 - src.a)) / a
    return { r: mix('r'), g: mix('g'), b: mix('b'), a }
  }
  const channel = (v) => {
    const s = v / 255
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4
  }
  const lum = (c) => 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b)
  const ratio = (a, b) => {
    const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x)
    return (hi + 0.05) / (lo + 0.05)
  }
  const hex = (c) => '#' + [c.r, c.g, c.b].map((v) => Math.round(v).toString(16).padStart(2, '0')).join('')
  // The theme's dimmed text colour as computed styles spell it.
  const probe = document.createElement('span')
  probe.style.color = 'var(--text-dim)'
  document.body.appendChild(probe)
  const dimColour = getComputedStyle(probe).color
  probe.remove()

  // The pixel behind `el`'s text and the pixel of its text, as drawn: the
  // backgrounds from the window's own down to the element, each element with
  // an opacity under 1 a layer of its own blended over what lies below it.
  // Null when a picture or gradient lies behind the text.
  function drawn(el, fg) {
    const chain = []
    for (let e = el; e; e = e.parentElement) chain.push(e)
    const clear = { r: 0, g: 0, b: 0, a: 0 }
    const layers = [{ c: { r: base[0], g: base[1], b: base[2], a: 1 }, o: 1 }]
    for (const e of chain.reverse()) {
      const s = getComputedStyle(e)
      if (s.backgroundImage && s.backgroundImage !== 'none') return null
      if (Number(s.opacity) < 1) layers.push({ c: clear, o: Number(s.opacity) })
      const c = parse(s.backgroundColor)
      if (c && c.a > 0) layers[layers.length - 1].c = over(c, layers[layers.length - 1].c)
    }
    const flatten = (px) => {
      for (let k = layers.length - 1; k > 0; k--) px = over({ ...px, a: px.a * layers[k].o }, layers[k - 1].c)
      return px
    }
    const top = layers[layers.length - 1].c
    return { bg: flatten(top), fg: flatten(over(fg, top)), dimmed: layers.length > 1 }
  }
  const emojiOnly = (t) => t.replace(/[\p{Extended_Pictographic}\u{FE0F}\u{200D}\u{1F3FB}-\u{1F3FF}\s]/gu, '') === ''
  const shown = (el) => {
    const s = getComputedStyle(el)
    return s.visibility === 'visible' && s.display !== 'none' && el.getClientRects().length > 0
  }
  // A disabled control, the label of one, or what the view marks disabled (a
  // disabled item or section, drawn dimmed on purpose).
  const inactive = (el) => {
    if (el.closest(':disabled, .disabled')) return true
    const label = el.closest('label')
    return !!(label && label.control && label.control.disabled)
  }

  const out = []
  const scope = root ? document.querySelector(root) : document.body
  if (!scope) return out
  for (const el of [scope, ...scope.querySelectorAll('*')]) {
    if (['SCRIPT', 'STYLE', 'OPTION', 'OPTGROUP', 'CANVAS', 'VIDEO', 'AUDIO', 'IMG'].includes(el.tagName)) continue
    let text = ''
    if (el.tagName === 'INPUT') {
      if (!['text', 'number', 'password', 'search', ''].includes(el.type) && el.getAttribute('type') !== null) continue
      text = el.value
    } else if (el.tagName === 'TEXTAREA') text = el.value
    else if (el.tagName === 'SELECT') text = el.selectedOptions[0] ? el.selectedOptions[0].textContent : ''
    else for (const n of el.childNodes) if (n.nodeType === 3) text += n.textContent
    text = text.trim()
    if (!text || emojiOnly(text) || !shown(el) || inactive(el)) continue
    const fg = parse(getComputedStyle(el).color)
    const px = fg && drawn(el, fg)
    if (!px) continue
    out.push({
      text: text.slice(0, 40),
      ratio: Math.round(ratio(px.fg, px.bg) * 100) / 100,
      fg: hex(px.fg),
      bg: hex(px.bg),
      dim: px.dimmed || getComputedStyle(el).color === dimColour,
      tag: el.tagName.toLowerCase() + (el.className && typeof el.className === 'string' ? '.' + el.className.split(/\s+/)[0] : ''),
    })
  }
  return out
}
