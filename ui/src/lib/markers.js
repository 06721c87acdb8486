// Cue markers in a script or dubbing text: "%" + text without "%" or line
// breaks + "%". Finding, inserting and deleting them, and resolving one to
// the item it names. Pure functions; positions are UTF-16 offsets as the
// text box reports them.

import { isOpenFile, itemType, stem } from './room_edit.js'

const MARKER = /%[^%\r\n]+%/g

export function findMarkers(text) {
  const out = []
  const s = String(text ?? '')
  for (const m of s.matchAll(MARKER)) out.push({ start: m.index, end: m.index + m[0].length, inner: m[0].slice(1, -1) })
  return out
}

// The marker that holds the caret strictly inside it, or null (also when a
// range is selected).
export function markerAtCaret(text, selStart, selEnd = selStart) {
  if (selStart !== selEnd) return null
  return findMarkers(text).find((m) => selStart > m.start && selStart < m.end) || null
}

// Inserts `marker` at `caret` (the end when null): { text, caret } with the
// caret behind the marker.
export function insertAt(text, caret, marker) {
  const s = String(text ?? '')
  const at = caret == null || caret < 0 || caret > s.length ? s.length : caret
  return { text: s.slice(0, at) + marker + s.slice(at), caret: at + marker.length }
}

export function deleteMarker(text, m) {
  const s = String(text ?? '')
  return { text: s.slice(0, m.start) + s.slice(m.end), caret: m.start }
}

// The reference a marker uses for an item: its trimmed description when it
// has no main file, else the main file without its last extension.
export function itemReference(item) {
  const main = (item.files || [])[0]
  if (!main) return String(item.desc ?? '').trim()
  return stem(main)
}

export function showMarker(ref) {
  return `%${ref}%`
}
export function hideMarker(ref) {
  return `%关:${ref}%`
}

// The parts of a marker's inner text: { ref, hide, time } (time '' when none).
export function parseMarker(inner) {
  let body = String(inner)
  let time = ''
  const at = body.lastIndexOf('@')
  if (at >= 0) {
    const t = body.slice(at + 1).trim()
    if (t !== '' && /^[0-9:.]+$/.test(t)) {
      time = t
      body = body.slice(0, at)
    }
  }
  let hide = false
  if (body.startsWith('关:')) {
    hide = true
    body = body.slice(2)
  } else {
    body = body.replace(/^(image\+audio|image|audio|video):/, '')
  }
  return { ref: body.trim(), hide, time }
}

// The first item, in section and item order, that a reference names: by its
// main file without extension, by its main file, or by its hotkey.
export function resolveRef(sections, ref) {
  for (let si = 0; si < sections.length; si++) {
    const items = sections[si].items || []
    for (let ii = 0; ii < items.length; ii++) {
      const it = items[ii]
      const main = (it.files || [])[0]
      if (main && (stem(main) === ref || main === ref)) return { si, ii, item: it }
      if (it.hotkey && it.hotkey === ref) return { si, ii, item: it }
    }
  }
  return null
}

export function itemIcon(item, runMarks) {
  const main = (item.files || [])[0]
  if (main && isOpenFile(main)) return runMarks && runMarks[main] ? '💻' : '🔗'
  return { state: '🎛️', video: '🎬', 'image+audio': '🖼', audio: '🎵', image: '🖼' }[itemType(item)]
}

// The script in graphic mode: text runs and cards for the markers that
// resolve to an item; a marker that resolves to nothing stays text.
export function renderPieces(text, sections, runMarks) {
  const s = String(text ?? '')
  const pieces = []
  let last = 0
  for (const m of findMarkers(s)) {
    const p = parseMarker(m.inner)
    const hit = resolveRef(sections, p.ref)
    if (!hit) continue
    if (m.start > last) pieces.push({ kind: 'text', text: s.slice(last, m.start) })
    const name = String(hit.item.desc ?? '').trim() || p.ref || '素材'
    pieces.push({
      kind: 'card',
      icon: p.hide ? '🚫' : itemIcon(hit.item, runMarks),
      label: (p.hide ? '隐藏 ' : '') + name,
      time: p.time,
    })
    last = m.end
  }
  if (last < s.length) pieces.push({ kind: 'text', text: s.slice(last) })
  return pieces
}

// The marker list of a script: resolved markers in order.
export function markerList(text, sections) {
  const out = []
  findMarkers(text).forEach((m, i) => {
    const p = parseMarker(m.inner)
    const hit = resolveRef(sections, p.ref)
    if (!hit) return
    out.push({
      ref: p.ref,
      icon: p.hide ? '🚫' : '🖼',
      name: String(hit.item.desc ?? '').trim() || p.ref || '素材',
      what: (p.hide ? '隐藏' : '显示') + (p.time ? ` @${p.time}` : '') + ` · 第${i + 1}处`,
    })
  })
  return out
}
