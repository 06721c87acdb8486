// Text contrast of a page as drawn: for every element that shows text (a text
// node of its own, or a form field's value), the computed text colour against
// the colour behind it, composed from the element's own background up to the
// window's background, and their WCAG contrast ratio. Runs inside the page
// (playwright's evaluate); pure computation on computed styles.

// Evaluated in the page: (args: { base, root }) -> [{ text, ratio, fg, bg, dim }].
// base: the window's own background [r, g, b]; root: selector of the part to
// judge (a dialog over the page), or null for the whole page. Text in a
// disabled control is left out (an inactive control), as are pictures and
// gradients behind text and text made only of colour emoji.
export function pageContrast({ base, root }) {
  const parse = (css) => {
    const m = /rgba?\(([^)]*)\)/.exec(css || '')
    if (!m) return null
    const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number)
    return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 }
  }
  const blend = (top, under, alpha = top.a) => ({
    r: top.r * alpha + under.r * (1 - alpha),
    g: top.g * alpha + under.g * (1 - alpha),
    b: top.b * alpha + under.b * (1 - alpha),
    a: 1,
  })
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

  // The colour behind `el` and the opacity its text is drawn with; null when
  // a picture or gradient lies behind it.
  function backdrop(el) {
    const chain = []
    for (let e = el; e; e = e.parentElement) chain.push(e)
    let bg = { r: base[0], g: base[1], b: base[2], a: 1 }
    let opacity = 1
    for (const e of chain.reverse()) {
      const s = getComputedStyle(e)
      if (s.backgroundImage && s.backgroundImage !== 'none') return null
      const c = parse(s.backgroundColor)
      if (c && c.a > 0) bg = blend(c, bg)
      opacity *= Number(s.opacity)
    }
    return { bg, opacity }
  }
  const emojiOnly = (t) => t.replace(/[\p{Extended_Pictographic}\u{FE0F}\u{200D}\u{1F3FB}-\u{1F3FF}\s]/gu, '') === ''
  const shown = (el) => {
    const s = getComputedStyle(el)
    return s.visibility === 'visible' && s.display !== 'none' && el.getClientRects().length > 0
  }
  const inactive = (el) => !!el.closest(':disabled')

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
    const under = backdrop(el)
    if (!under) continue
    const fg = parse(getComputedStyle(el).color)
    if (!fg) continue
    const drawn = blend(fg, under.bg, fg.a * under.opacity)
    out.push({
      text: text.slice(0, 40),
      ratio: Math.round(ratio(drawn, under.bg) * 100) / 100,
      fg: hex(drawn),
      bg: hex(under.bg),
      dim: under.opacity < 1 || getComputedStyle(el).color === dimColour,
      tag: el.tagName.toLowerCase() + (el.className && typeof el.className === 'string' ? '.' + el.className.split(/\s+/)[0] : ''),
    })
  }
  return out
}
