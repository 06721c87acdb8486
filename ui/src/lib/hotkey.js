// Hotkey texts as the editor handles them: the shortcut a text names (the
// same word tables as the core's parser), the text HotkeyInput makes from a
// key press, and the editor's rules for item hotkeys and section entry keys.
// Pure functions.

const MODIFIERS = {
  ctrl: 'ctrl', control: 'ctrl',
  alt: 'alt', opt: 'alt', option: 'alt',
  shift: 'shift',
  cmd: 'cmd', command: 'cmd', win: 'cmd', meta: 'cmd', super: 'cmd',
}
const MODIFIER_ORDER = ['ctrl', 'alt', 'shift', 'cmd']
const PUNCTUATION = {
  "'": 'Quote', ',': 'Comma', '-': 'Minus', '.': 'Period', '/': 'Slash', ';': 'Semicolon',
  '=': 'Equal', '[': 'BracketLeft', '\\': 'Backslash', ']': 'BracketRight', '`': 'Backquote',
}
const NAMED = {
  up: 'ArrowUp', down: 'ArrowDown', left: 'ArrowLeft', right: 'ArrowRight', tab: 'Tab',
  esc: 'Escape', escape: 'Escape', del: 'Delete', delete: 'Delete', end: 'End', home: 'Home',
  space: 'Space', enter: 'Enter', return: 'Enter', pageup: 'PageUp', pagedown: 'PageDown',
  backspace: 'Backspace',
}

function keyCode(word) {
  const chars = [...word]
  if (chars.length === 1) {
    if (word.length !== 1 || word.charCodeAt(0) > 0x7f) return null
    if (word >= '0' && word <= '9') return `Digit${word}`
    if (word >= 'a' && word <= 'z') return `Key${word.toUpperCase()}`
    return PUNCTUATION[word] ?? null
  }
  if (Object.prototype.hasOwnProperty.call(NAMED, word)) return NAMED[word]
  const f = /^f([1-9][0-9]?)$/.exec(word)
  if (f && Number(f[1]) <= 24) return `F${f[1]}`
  return null
}

// The shortcut a hotkey text names, as "ctrl+alt+shift+cmd+<code>" with only
// the modifiers held and the key's W3C code; null when the text names none
// (the core then refuses to register it).
export function normaliseHotkey(text) {
  if (typeof text !== 'string') return null
  const mods = new Set()
  let code = null
  for (const part of text.split('+')) {
    const word = part.toLowerCase()
    if (Object.prototype.hasOwnProperty.call(MODIFIERS, word)) {
      mods.add(MODIFIERS[word])
      continue
    }
    const k = keyCode(word)
    if (!k) return null
    code = k
  }
  if (!code) return null
  return [...MODIFIER_ORDER.filter((m) => mods.has(m)), code].join('+')
}

// Two hotkey texts name the same shortcut (texts that name none compare as
// texts, trimmed).
export function sameHotkey(a, b) {
  const na = normaliseHotkey(a)
  const nb = normaliseHotkey(b)
  if (na && nb) return na === nb
  if (na || nb) return false
  return String(a ?? '').trim() === String(b ?? '').trim()
}

const CODE_WORDS = {
  Space: 'space', Enter: 'enter', NumpadEnter: 'enter', Tab: 'tab', Escape: 'esc',
  Backspace: 'backspace', Delete: 'delete', ArrowUp: 'up', ArrowDown: 'down',
  ArrowLeft: 'left', ArrowRight: 'right', Home: 'home', End: 'end', PageUp: 'pageup',
  PageDown: 'pagedown', Minus: '-', Equal: '=', Backquote: '`', BracketLeft: '[',
  BracketRight: ']', Semicolon: ';', Quote: "'", Comma: ',', Period: '.', Slash: '/',
  Backslash: '\\',
}

// The key word of a KeyboardEvent `code`; null for codes the field ignores.
export function keyWordOfCode(code) {
  if (typeof code !== 'string') return null
  let m = /^Key([A-Z])$/.exec(code)
  if (m) return m[1].toLowerCase()
  m = /^(?:Digit|Numpad)([0-9])$/.exec(code)
  if (m) return m[1]
  m = /^F([1-9][0-9]?)$/.exec(code)
  if (m && Number(m[1]) <= 24) return `f${m[1]}`
  return CODE_WORDS[code] ?? null
}

export const BARE_MODIFIER_KEYS = ['Control', 'Alt', 'Shift', 'Meta']

// What a key press in a HotkeyInput does: { ignore: true } (a bare modifier,
// an unknown code), { text: '' } (Backspace/Delete alone clears) or
// { text } with the held modifiers in the order ctrl, alt, shift, cmd.
export function captureKey(ev) {
  if (BARE_MODIFIER_KEYS.includes(ev.key)) return { ignore: true }
  const anyMod = ev.ctrlKey || ev.altKey || ev.shiftKey || ev.metaKey
  if (!anyMod && (ev.code === 'Backspace' || ev.code === 'Delete' || ev.key === 'Backspace' || ev.key === 'Delete'))
    return { text: '' }
  const word = keyWordOfCode(ev.code)
  if (!word) return { ignore: true }
  const parts = []
  if (ev.ctrlKey) parts.push('ctrl')
  if (ev.altKey) parts.push('alt')
  if (ev.shiftKey) parts.push('shift')
  if (ev.metaKey) parts.push('cmd')
  parts.push(word)
  return { text: parts.join('+') }
}

// An item's hotkey may not sit on the comma key: the outline separates an
// item's fields with commas.
export function onCommaKey(text) {
  const n = normaliseHotkey(text)
  return n ? n.endsWith('Comma') : String(text ?? '').includes(',')
}

export const COMMA_HOTKEY_TOAST = '快捷键不能用逗号键「,」（大纲用逗号分隔素材的各项），请换一个键'

export function reservedToast(key) {
  return `「${key}」是软件保留快捷键（打开设置/退出/显隐），不能用`
}
export function takenToast(key) {
  return `快捷键「${key}」已被占用，不能重复设置`
}

// Checks a new key for an item's hotkey (target { si, ii }) or a section's
// entry key (target { si }). Answers null when accepted, else the toast.
// `groupOf(si)` gives a section's group name ('' for none): other sections of
// the edited section's group do not count (alternative takes share keys).
export function hotkeyProblem({ sections, reserved, groupOf, target, key, isItem }) {
  const k = String(key ?? '')
  if (k.trim() === '') return null
  if ((reserved || []).some((r) => sameHotkey(r, k))) return reservedToast(k)
  if (isItem && onCommaKey(k)) return COMMA_HOTKEY_TOAST
  const ownGroup = groupOf ? groupOf(target.si) : ''
  for (let si = 0; si < sections.length; si++) {
    const sec = sections[si]
    const sameGroup = si !== target.si && ownGroup !== '' && groupOf(si) === ownGroup
    if (sameGroup) continue
    if (!(si === target.si && !isItem) && sec.come_in_key && sameHotkey(sec.come_in_key, k)) return takenToast(k)
    const items = sec.items || []
    for (let ii = 0; ii < items.length; ii++) {
      if (isItem && si === target.si && ii === target.ii) continue
      if (items[ii].hotkey && sameHotkey(items[ii].hotkey, k)) return takenToast(k)
    }
  }
  return null
}

const LINK_LISTS = ['pull', 'exclude', 'pull_on_hide', 'exclude_on_hide']

// After an item's hotkey changed from `oldKey` to `newKey`: every link list
// entry naming the old shortcut names the new one. Answers whether any changed.
export function renameHotkeyInLinks(sections, oldKey, newKey) {
  if (!oldKey || sameHotkey(oldKey, newKey)) return false
  let changed = false
  for (const sec of sections)
    for (const it of sec.items || [])
      for (const list of LINK_LISTS) {
        const refs = it[list]
        if (!Array.isArray(refs)) continue
        for (let i = 0; i < refs.length; i++)
          if (refs[i] === oldKey || (normaliseHotkey(refs[i]) && sameHotkey(refs[i], oldKey))) {
            refs[i] = newKey
            changed = true
          }
      }
  return changed
}
