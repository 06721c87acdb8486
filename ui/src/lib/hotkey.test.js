import { describe, expect, it } from 'vitest'
import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import {
  captureKey,
  hotkeyProblem,
  normaliseHotkey,
  renameHotkeyInLinks,
  reservedToast,
  takenToast,
  COMMA_HOTKEY_TOAST,
} from './hotkey.js'
import { groupName } from './room_edit.js'

// The table the core's parser test reads too.
// Vitest runs in ui/.
const TABLE = resolve(process.cwd(), '../tests/hotkeys/data/hotkey_cases.tsv')
const rows = readFileSync(TABLE, 'utf8')
  .split('\n')
  .filter((l) => l !== '' && !l.startsWith('#'))
  .map((l) => l.split('\t'))

describe('normaliseHotkey', () => {
  it.each(rows)('%j names %s', (text, want) => {
    expect(normaliseHotkey(text)).toBe(want === '-' ? null : want)
  })
})

describe('HotkeyInput key presses', () => {
  const ev = (code, key, mods = {}) => ({ code, key: key ?? code, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods })
  it.each([
    [ev('KeyA', 'a', { ctrlKey: true, shiftKey: true }), 'ctrl+shift+a'],
    [ev('KeyQ', 'Q', { metaKey: true, altKey: true, ctrlKey: true, shiftKey: true }), 'ctrl+alt+shift+cmd+q'],
    [ev('Numpad7', '7', { altKey: true }), 'alt+7'],
    [ev('Digit7', '7', { altKey: true }), 'alt+7'],
    [ev('F12', 'F12'), 'f12'],
    [ev('NumpadEnter', 'Enter', { ctrlKey: true }), 'ctrl+enter'],
    [ev('Escape', 'Escape', { shiftKey: true }), 'shift+esc'],
    [ev('Backquote', '`', { ctrlKey: true }), 'ctrl+`'],
    [ev('Backslash', '\\', { ctrlKey: true }), 'ctrl+\\'],
    [ev('Quote', "'", { ctrlKey: true }), "ctrl+'"],
    [ev('ArrowLeft', 'ArrowLeft', { altKey: true }), 'alt+left'],
    [ev('PageDown', 'PageDown'), 'pagedown'],
    [ev('Backspace', 'Backspace', { ctrlKey: true }), 'ctrl+backspace'],
    [ev('Delete', 'Delete', { shiftKey: true }), 'shift+delete'],
  ])('%j gives %s, and the text names that shortcut', (e, text) => {
    expect(captureKey(e)).toEqual({ text })
    expect(normaliseHotkey(text)).not.toBeNull()
  })
  it.each([
    [ev('ControlLeft', 'Control', { ctrlKey: true }), { ignore: true }],
    [ev('ShiftRight', 'Shift', { shiftKey: true }), { ignore: true }],
    [ev('MetaLeft', 'Meta', { metaKey: true }), { ignore: true }],
    [ev('IntlBackslash', '<'), { ignore: true }],
    [ev('NumpadAdd', '+', { ctrlKey: true }), { ignore: true }],
    [ev('Backspace', 'Backspace'), { text: '' }],
    [ev('Delete', 'Delete'), { text: '' }],
  ])('%j does %j', (e, want) => {
    expect(captureKey(e)).toEqual(want)
  })
})

const item = (hotkey, links = {}) => ({ hotkey, files: ['x.png'], pull: [], exclude: [], pull_on_hide: [], exclude_on_hide: [], ...links })
const section = (title, items, come_in_key = '') => ({ title, come_in_key, items })
const reserved = ['ctrl+shift+1', 'ctrl+shift+q', 'ctrl+shift+8', 'ctrl+shift+9']

describe('hotkey rules', () => {
  const sections = [
    section('0001 开场', [item('ctrl+shift+a')], 'ctrl+shift+e'),
    section('0002 讲解#A', [item('ctrl+shift+b'), item('')]),
    section('0003 讲解#B', [item('ctrl+shift+b')]),
    section('0004 结尾', [item('f5')]),
  ]
  const check = (target, key, isItem = true) =>
    hotkeyProblem({ sections, reserved, groupOf: (si) => groupName(sections[si].title), target, key, isItem })
  it.each([
    ['reserved as stored', { si: 3, ii: 0 }, 'ctrl+shift+q', true, reservedToast('ctrl+shift+q')],
    ['reserved in another order', { si: 3, ii: 0 }, 'shift+ctrl+q', true, reservedToast('shift+ctrl+q')],
    ['reserved as an entry key', { si: 3 }, 'Ctrl+Shift+1', false, reservedToast('Ctrl+Shift+1')],
    ['another item, other order', { si: 3, ii: 0 }, 'shift+ctrl+a', true, takenToast('shift+ctrl+a')],
    ['another entry key', { si: 3, ii: 0 }, 'ctrl+shift+e', true, takenToast('ctrl+shift+e')],
    ['an own item counts for an entry key', { si: 0 }, 'ctrl+shift+a', false, takenToast('ctrl+shift+a')],
    ['own entry key is not counted for it', { si: 0 }, 'ctrl+shift+e', false, null],
    ['the item itself', { si: 0, ii: 0 }, 'ctrl+shift+a', true, null],
    ['a take of the same group', { si: 2, ii: 0 }, 'ctrl+shift+b', true, null],
    ['within the same take it counts', { si: 1, ii: 1 }, 'ctrl+shift+b', true, takenToast('ctrl+shift+b')],
    ['a third section may not reuse it', { si: 3, ii: 0 }, 'ctrl+shift+b', true, takenToast('ctrl+shift+b')],
    ['empty is always fine', { si: 3, ii: 0 }, '', true, null],
    ['an item on the comma key', { si: 3, ii: 0 }, 'ctrl+,', true, COMMA_HOTKEY_TOAST],
    ['a free key', { si: 3, ii: 0 }, 'ctrl+alt+z', true, null],
  ])('%s', (_, target, key, isItem, want) => {
    expect(check(target, key, isItem)).toBe(want)
  })

  it('a renamed hotkey is rewritten in every link list, also where written in another order', () => {
    const a = item('ctrl+shift+a')
    const b = item('f5', { pull: ['ctrl+shift+a', '开场/x.png'], exclude_on_hide: ['shift+ctrl+a'], pull_on_hide: ['f6'] })
    const secs = [section('1', [a, b])]
    expect(renameHotkeyInLinks(secs, 'ctrl+shift+a', 'ctrl+shift+b')).toBe(true)
    expect(b.pull).toEqual(['ctrl+shift+b', '开场/x.png'])
    expect(b.exclude_on_hide).toEqual(['ctrl+shift+b'])
    expect(b.pull_on_hide).toEqual(['f6'])
    expect(renameHotkeyInLinks(secs, '', 'f9')).toBe(false)
  })
})
