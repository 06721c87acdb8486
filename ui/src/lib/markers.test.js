import { describe, expect, it } from 'vitest'
import {
  deleteMarker,
  findMarkers,
  insertAt,
  itemReference,
  markerAtCaret,
  markerList,
  parseMarker,
  renderPieces,
  resolveRef,
} from './markers.js'

const sections = [
  {
    title: '0001 开场',
    items: [
      { desc: '片头', hotkey: 'ctrl+shift+a', files: ['intro.mp4'] },
      { desc: '', hotkey: 'f5', files: ['logo.png', 'logo.mp3'] },
      { desc: '灯光', hotkey: 'f6', files: [] },
      { desc: '课程', hotkey: '', files: ['site.open'] },
    ],
  },
  { title: '0002 产品', items: [{ desc: '第二个片头', hotkey: '', files: ['intro.mp4'] }] },
]

describe('markers in a script', () => {
  const text = '大家好%intro%，再看%关:logo@0:05%\n坏的%\n%完'
  it('finds markers that hold no percent sign or line break', () => {
    expect(findMarkers(text).map((m) => m.inner)).toEqual(['intro', '关:logo@0:05'])
  })
  it.each([
    [3, null], // before the opening percent sign: not inside
    [5, 'intro'],
    [10, null], // just behind the closing one
    [14, '关:logo@0:05'],
  ])('caret %i is inside %j', (caret, want) => {
    const m = markerAtCaret(text, caret)
    expect(m ? m.inner : null).toBe(want)
  })
  it('a selection offers no marker to delete; deleting puts the caret at the start', () => {
    expect(markerAtCaret(text, 5, 6)).toBeNull()
    const m = markerAtCaret(text, 6)
    expect(deleteMarker(text, m)).toEqual({ text: '大家好，再看%关:logo@0:05%\n坏的%\n%完', caret: 3 })
  })
  it('inserts at the caret, or at the end without one', () => {
    expect(insertAt('ab', 1, '%x%')).toEqual({ text: 'a%x%b', caret: 4 })
    expect(insertAt('ab', null, '%x%')).toEqual({ text: 'ab%x%', caret: 5 })
    expect(insertAt('ab', 99, '%x%')).toEqual({ text: 'ab%x%', caret: 5 })
  })
})

describe('resolving markers', () => {
  it.each([
    ['intro', { ref: 'intro', hide: false, time: '' }],
    ['关:logo@0:05', { ref: 'logo', hide: true, time: '0:05' }],
    ['video:intro @ 1:02.5', { ref: 'intro', hide: false, time: '1:02.5' }],
    ['image+audio:logo', { ref: 'logo', hide: false, time: '' }],
    ['a@b', { ref: 'a@b', hide: false, time: '' }],
    ['关:video:x', { ref: 'video:x', hide: true, time: '' }],
  ])('%j', (inner, want) => expect(parseMarker(inner)).toEqual(want))

  it.each([
    ['intro', 0, 0], // first in section order, not the later section's same file
    ['logo.png', 0, 1],
    ['f6', 0, 2],
    ['site', 0, 3],
    ['灯光', 0, 2], // an item without a file, by its description
    ['产品/intro.mp4', 1, 0], // the full item key names the later twin
    ['开场/LOGO.PNG', 0, 1], // ignoring ASCII case
    ['nothing', null, null],
  ])('%j names item %s/%s', (ref, si, ii) => {
    const hit = resolveRef(sections, ref)
    expect(hit ? [hit.si, hit.ii] : [null, null]).toEqual([si, ii])
  })

  it('references, cards and the marker list', () => {
    expect(sections[0].items.map(itemReference)).toEqual(['intro', 'logo', '灯光', 'site'])
    expect(itemReference({ desc: ' 灯光 ', files: [] })).toBe('灯光')
    // Within the room, a repeated name becomes the item's key; a unique one stays short.
    expect(sections[0].items.map((it) => itemReference(it, sections))).toEqual(['开场/intro.mp4', 'logo', '灯光', 'site'])
    expect(itemReference(sections[1].items[0], sections)).toBe('产品/intro.mp4')
    const hot = [{ path: 'a', items: [{ hotkey: 'f5', files: ['x.png'] }, { hotkey: '', files: ['f5.png'] }] }]
    expect(itemReference(hot[0].items[1], hot)).toBe('a/f5.png')
    const text = '开%intro%中%关:f6@3%尾%ghost%'
    expect(renderPieces(text, sections, { 'site.open': true })).toEqual([
      { kind: 'text', text: '开' },
      { kind: 'card', icon: '🎬', label: '片头', time: '' },
      { kind: 'text', text: '中' },
      { kind: 'card', icon: '🚫', label: '隐藏 灯光', time: '3' },
      { kind: 'text', text: '尾%ghost%' },
    ])
    expect(renderPieces('%site%', sections, { 'site.open': true })[0].icon).toBe('💻')
    expect(renderPieces('%site%', sections, {})[0].icon).toBe('🔗')
    expect(markerList(text, sections)).toEqual([
      { ref: 'intro', icon: '🖼', name: '片头', what: '显示 · 第1处' },
      { ref: 'f6', icon: '🚫', name: '灯光', what: '隐藏 @3 · 第2处' },
    ])
  })
})
