// The rules of the editor's dialogs (links, sound effects, quick-open files,
// subtitles, dubbing, animation templates). Pure functions on the edited
// records.

import { isSound, isVideo, itemType, stem } from './room_edit.js'
import { findMarkers, itemReference } from './markers.js'

// --- link picker --------------------------------------------------------------

export const LINK_LISTS = { pull: ['pull', 'pull_on_hide'], exclude: ['exclude', 'exclude_on_hide'] }

// Every other item with a file: reference "section path/main file".
export function linkCandidates(sections, self) {
  const out = []
  for (const sec of sections)
    for (const it of sec.items || []) {
      if (it === self || !(it.files || []).length) continue
      const main = it.files[0]
      out.push({
        ref: `${sec.path}/${main}`,
        label: `[${sec.title}] ${String(it.desc ?? '').trim() || stem(main)}`,
        file: main,
      })
    }
  return out
}

// reference -> 'show' | 'hide', the kind's list first, then its on-hide list.
export function linkMap(item, kind) {
  const [show, hide] = LINK_LISTS[kind]
  const map = new Map()
  for (const r of item[show] || []) map.set(r, 'show')
  for (const r of item[hide] || []) if (!map.has(r)) map.set(r, 'hide')
  return map
}

// Ticking the moment a reference already has removes it; else it moves there.
export function tickLink(map, ref, moment) {
  if (map.get(ref) === moment) map.delete(ref)
  else map.set(ref, moment)
}

// Writes the map back. References that are no candidate (hotkeys, items that
// are gone) stay in the list they were in.
export function applyLinks(item, kind, map, candidates) {
  const [show, hide] = LINK_LISTS[kind]
  const offered = new Set(candidates.map((c) => c.ref))
  const keptShow = (item[show] || []).filter((r) => !offered.has(r))
  const keptHide = (item[hide] || []).filter((r) => !offered.has(r))
  const newShow = []
  const newHide = []
  for (const [ref, moment] of map) {
    if (!offered.has(ref)) continue
    ;(moment === 'show' ? newShow : newHide).push(ref)
  }
  item[show] = [...keptShow, ...newShow]
  item[hide] = [...keptHide, ...newHide]
}

export function linkButtonText(item, kind) {
  const [show, hide] = LINK_LISTS[kind]
  const n = (item[show] || []).length + (item[hide] || []).length
  return n > 0 ? String(n) : kind === 'pull' ? '＋' : '－'
}

// --- sound effects ------------------------------------------------------------

// The groups the picker shows for 'in' or 'out': that kind's own, then 'any'.
export function sfxGroups(sounds, kind) {
  const headings = { in: '建议入场使用', out: '建议出场使用', any: '通用（入场 / 出场都可用）' }
  const groups = []
  for (const cat of [kind, 'any']) {
    const entries = (sounds || []).filter((s) => s.category === cat)
    if (entries.length) groups.push({ heading: headings[cat], entries })
  }
  return groups
}

export function sfxLength(ms) {
  return typeof ms === 'number' && ms > 0 ? `${(ms / 1000).toFixed(1)}s` : ''
}

// --- quick-open files ---------------------------------------------------------

export function parseOpenFile(content) {
  const lines = String(content ?? '').split(/\r?\n/)
  const isRun = (l) => l.trim().toLowerCase() === '#!run'
  return { run: lines.some(isRun), text: lines.filter((l) => !isRun(l)).join('\n').trim() }
}

export function openFileContent(run, text) {
  return (run ? '#!run\n' : '') + text
}

// --- subtitles ----------------------------------------------------------------

const SRT_TIME = /^\s*(\d+):(\d{1,2}):(\d{1,2})[,.](\d{1,3})\s*-->\s*(\d+):(\d{1,2}):(\d{1,2})[,.](\d{1,3})\s*$/

export function parseSrt(text) {
  const cues = []
  for (const block of String(text ?? '').replace(/\r/g, '').split(/\n\s*\n/)) {
    const lines = block.split('\n')
    const at = lines.findIndex((l) => l.includes('-->'))
    if (at < 0) continue
    const m = SRT_TIME.exec(lines[at])
    if (!m) continue
    const t = (h, mi, s, ms) => Number(h) * 3600 + Number(mi) * 60 + Number(s) + Number(ms.padEnd(3, '0')) / 1000
    const body = lines.slice(at + 1).join(' ').trim()
    if (!body) continue
    cues.push({ start: t(m[1], m[2], m[3], m[4]), end: t(m[5], m[6], m[7], m[8]), text: body })
  }
  return cues
}

export function cueAt(cues, seconds) {
  const c = cues.find((x) => seconds >= x.start && seconds <= x.end)
  return c ? c.text : ''
}

// Plain text of a recognised subtitle file: blocks without numbers, times
// and empty lines, each block's lines joined without separator.
export function srtToPlainText(text) {
  return String(text ?? '')
    .replace(/\r/g, '')
    .split(/\n\s*\n/)
    .map((block) =>
      block
        .split('\n')
        .map((l) => l.trim())
        .filter((l) => l !== '' && !/^\d+$/.test(l) && !l.includes('-->'))
        .join(''),
    )
    .filter((b) => b !== '')
    .join('\n')
}

export function defaultSubStyle() {
  return {
    font_size: 24, text_color: '#FFEB3B', bg_enabled: false, bg_color: '#000000', bg_opacity: 0.5,
    outline_enabled: true, outline_color: '#000000', outline_width: 2, line_offset: 0,
  }
}

function hexRgb(hex) {
  const h = String(hex ?? '').replace(/^#/, '')
  const byte = (i) => {
    const v = parseInt(h.slice(i, i + 2).padEnd(2, '0'), 16)
    return Number.isNaN(v) ? 0 : v
  }
  return [byte(0), byte(2), byte(4)]
}

// The CSS of a subtitle line in the style.
export function subStyleCss(style) {
  const s = { ...defaultSubStyle(), ...(style || {}) }
  const css = { fontSize: `${s.font_size}px`, color: s.text_color }
  css.background = s.bg_enabled ? `rgba(${hexRgb(s.bg_color).join(', ')}, ${s.bg_opacity})` : 'transparent'
  if (s.outline_enabled) {
    const w = Math.floor(Number(s.outline_width) || 0)
    const shadows = []
    for (let dx = -w; dx <= w; dx++)
      for (let dy = -w; dy <= w; dy++) if (dx !== 0 || dy !== 0) shadows.push(`${dx}px ${dy}px 0 ${s.outline_color}`)
    css.textShadow = shadows.join(', ')
  }
  css.bottom = `${10 + Number(s.line_offset || 0) * Number(s.font_size)}px`
  return css
}

// --- dubbing text --------------------------------------------------------------

export const hasOwnSound = (item) => (item.files || []).some((f) => isSound(f) || isVideo(f))

// Derived flags of a dubbing text.
export function dubFlags(text) {
  const markers = findMarkers(text)
  return {
    has_dub_text: String(text ?? '').trim() !== '',
    has_time_cue: markers.some((m) => m.inner.includes('@')),
    has_cue: markers.some((m) => !m.inner.includes('@')),
  }
}

export function spokenText(text) {
  return String(text ?? '').replace(/%[^%\r\n]+%/g, '').trim()
}

// Dubbing writes "<main stem>.mp3" into the section folder. It never
// overwrites the item's own sound: refused (a text) when that file is the
// main file; when another item of the section uses the name, the question to
// ask ({ ask }); else null.
export function dubbingTarget(section, item) {
  const main = (item.files || [])[0]
  if (!main) return null
  const target = `${stem(main)}.mp3`
  if (main.toLowerCase() === target.toLowerCase())
    return { refuse: `主文件就是「${target}」，生成配音会覆盖它：不能生成（取消勾选「生成配音」或换主文件）` }
  for (const it of section.items || [])
    if ((it.files || []).some((f) => f.toLowerCase() === target.toLowerCase()))
      return { ask: `本节已有文件「${target}」，生成配音会覆盖它。继续？` }
  return null
}

// One companion file of an open dialog (its text, its subtitles) read again
// from disk: `value` as the dialog shows it, `loaded` as the dialog read or
// last wrote it, `disk` as the file holds it now. An unedited field takes the
// file; an edited one keeps the edit over a file changed elsewhere (`stale`:
// its save, which carries `loaded`, is refused rather than writing over it).
export function followFile(value, loaded, disk) {
  if (disk === loaded) return { value, loaded, stale: false }
  if (value === loaded || value === disk) return { value: disk, loaded: disk, stale: false }
  return { value, loaded, stale: true }
}

// Files recognition may run on: the item's sound and video files.
export const recognitionCandidates = (item) => (item.files || []).filter((f) => isSound(f) || isVideo(f))

// Marker picker candidates: every other item with a main file.
export function markerCandidates(sections, self) {
  const out = []
  for (const sec of sections)
    for (const it of sec.items || []) {
      if (it === self || !(it.files || []).length) continue
      // A file name that repeats in the room is written as the item's key;
      // the section in the label tells the twins apart.
      const ref = itemReference(it, sections)
      out.push({ ref, label: `[${sec.title}] ${String(it.desc ?? '').trim() || stem(it.files[0])}`, type: itemType(it) })
    }
  return out
}

export function pickerMarker(mode, ref, time, showAtTime) {
  if (mode === 'time') {
    const t = String(time ?? '').trim()
    if (!t) return { error: '请先在上面填时间（分:秒 或 秒）' }
    return { marker: showAtTime ? `%${ref}@${t}%` : `%关:${ref}@${t}%` }
  }
  return { marker: mode === 'hide' ? `%关:${ref}%` : `%${ref}%` }
}

export function progressText(done, total) {
  if (!total) return { percent: 0, text: '正在连接…' }
  const percent = Math.min(100, Math.round((done / total) * 100))
  const mb = (b) => (b / 1048576).toFixed(1)
  return { percent, text: `${percent}%　${mb(done)} / ${mb(total)} MB` }
}

// --- animation templates ---------------------------------------------------------

export function newTemplate(list) {
  const id = (list || []).reduce((m, t) => Math.max(m, Number(t.id) || 0), 0) + 1
  return {
    id, name: `模板${id}`,
    enter_secs: 0.5, enter_secs_max: 0.9, enter_rand_secs: false, enter_from: 'center', enter_rand_from: false,
    enter_scale: 0.02, enter_scale_max: 0.1, enter_rand_scale: false, enter_actions: ['fadeIn'], enter_rand_fx: false,
    exit_secs: 0.5, exit_secs_max: 0.9, exit_rand_secs: false, exit_to: 'origin', exit_rand_to: false,
    exit_scale: 0.02, exit_scale_max: 0.1, exit_rand_scale: false, exit_actions: ['fadeIn'], exit_rand_fx: false,
  }
}

// Turning a random duration (kind 'secs') or scale ('scale') on: the upper
// bound moves above the value when it is not.
export function raiseUpperBound(t, side, kind) {
  const key = `${side}_${kind}`
  const max = `${key}_max`
  const value = typeof t[key] === 'number' ? t[key] : kind === 'secs' ? 0.5 : 0.02
  if (typeof t[max] === 'number' && t[max] > value) return
  const raised = kind === 'secs' ? value + 0.4 : Math.min(1, value + 0.2)
  t[max] = Math.round(raised * 100) / 100
}

// Deleting a template: items naming it get none. Answers whether any did.
export function dropTemplate(sections, id) {
  let changed = false
  for (const sec of sections)
    for (const it of sec.items || [])
      if (it.anim_id === id) {
        it.anim_id = null
        changed = true
      }
  return changed
}
