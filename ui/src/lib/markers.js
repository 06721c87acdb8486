// Cue markers in a script or dubbing text: "%" + text without "%" or line
// breaks + "%". Finding, inserting and deleting them, and resolving one to
// the item it names. Pure functions; positions are UTF-16 offsets as the
// text box reports them.

import { isOpenFile, itemType, sectionFolder, stem } from './room_edit.js'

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

// The item key the cue engine keys an item by: the section's folder, "/" and
// the main file, or "§" and the trimmed description for an item without one.
export function itemKey(sec, item) {
  const main = (item.files || [])[0]
  const desc = String(item.desc ?? '').trim()
  return `${sectionFolder(sec)}/${!main && desc ? '§' + desc : main || ''}`
}

// Whether `name` names the item as the editor writes markers: its main file,
// that file without its last extension, or, for an item without a file, its
// trimmed description.
function itemNamed(item, name) {
  if (!name) return false
  const main = (item.files || [])[0]
  if (!main) return String(item.desc ?? '').trim() === name
  return main === name || stem(main) === name
}

// The reference a marker uses for an item: its trimmed description when it
// has no main file, else the main file without its last extension. With the
// room's `sections`, a name that would resolve to another item (a file name
// or description that repeats, or another item's hotkey) becomes the item's
// full key, which names exactly this item.
export function itemReference(item, sections) {
  const main = (item.files || [])[0]
  const name = main ? stem(main) : String(item.desc ?? '').trim()
  if (!name || !Array.isArray(sections)) return name
  const hit = resolveRef(sections, name)
  if (hit && hit.item === item && !nameRepeats(sections, item, name)) return name
  const sec = sections.find((s) => (s.items || []).includes(item))
  return sec ? itemKey(sec, item) : name
}

// Another item of the room answers to the name (the cue engine looks at
// enabled items only, so a disabled twin would take the cue once enabled).
function nameRepeats(sections, item, name) {
  return sections.some((s) => (s.items || []).some((it) => it !== item && (itemNamed(it, name) || it.hotkey === name)))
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

// The item a reference names, by the cue engine's rule: three passes over
// the items in section and item order, the first hit wins: the hotkey
// exactly, the full item key ignoring ASCII case, then the main file without
// extension, the main file, or the description of an item without a file.
export function resolveRef(sections, ref) {
  if (!ref) return null
  const lower = (t) => t.replace(/[A-Z]/g, (c) => c.toLowerCase())
  const wanted = lower(ref)
  const passes = [
    (sec, it) => !!it.hotkey && it.hotkey === ref,
    (sec, it) => lower(itemKey(sec, it)) === wanted,
    (sec, it) => itemNamed(it, ref),
  ]
  for (const matches of passes)
    for (let si = 0; si < sections.length; si++) {
      const items = sections[si].items || []
      for (let ii = 0; ii < items.length; ii++) if (matches(sections[si], items[ii])) return { si, ii, item: items[ii] }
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
