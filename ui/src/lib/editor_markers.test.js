// The markers the editor writes, as its own modules write them: the script's
// 插入/关闭 buttons (itemReference + showMarker / hideMarker) and the dubbing
// dialog's marker picker (markerCandidates + pickerMarker), for every item of
// the room in tests/controller/data/marker_room.json. The result is pinned in
// tests/controller/data/editor_markers.tsv, which the cue engine's test fires
// from an overlay's dubbing text (tests/controller/editor_markers_test.cpp):
// when the editor changes what it writes, this test fails until the table is
// written again (UPDATE_EDITOR_MARKERS=1 npx vitest run src/lib/editor_markers.test.js)
// and the engine's test then says whether the new markers still fire.
import { describe, expect, it } from 'vitest'
import { readFileSync, writeFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { hideMarker, itemReference, parseMarker, showMarker } from './markers.js'
import { markerCandidates, pickerMarker } from './editor_dialogs.js'

// Vitest runs in ui/.
const DATA = resolve(process.cwd(), '../tests/controller/data')
const room = JSON.parse(readFileSync(resolve(DATA, 'marker_room.json'), 'utf8'))
const TABLE = resolve(DATA, 'editor_markers.tsv')

// The item key the engine keys an item by (section path, "/", main file or "§" + description).
function itemKey(sec, it) {
  const main = (it.files || [])[0]
  if (!main && String(it.desc ?? '').trim()) return `${sec.path}/§${String(it.desc).trim()}`
  return `${sec.path}/${main || ''}`
}

function rows() {
  const sections = room.sections
  const firing = sections[0].items[0] // the item whose dubbing text holds the markers
  const out = []
  const add = (how, marker, key) => {
    const { hide } = parseMarker(marker.slice(1, -1))
    out.push([how, marker, key, hide ? 'hide' : 'show'].join('\t'))
  }
  // The script editor's buttons, for every item that has a reference.
  for (const sec of sections)
    for (const it of sec.items) {
      const ref = itemReference(it, sections)
      if (!ref) continue
      add('insert', showMarker(ref), itemKey(sec, it))
      add('insert', hideMarker(ref), itemKey(sec, it))
    }
  // The dubbing dialog's picker, opened on the firing item: every other item with a file.
  const keys = []
  for (const sec of sections)
    for (const it of sec.items) if (it !== firing && (it.files || []).length) keys.push(itemKey(sec, it))
  markerCandidates(sections, firing).forEach((c, k) => {
    add('picker', pickerMarker('show', c.ref).marker, keys[k])
    add('picker', pickerMarker('hide', c.ref).marker, keys[k])
    add('picker', pickerMarker('time', c.ref, '0:05', true).marker, keys[k])
    add('picker', pickerMarker('time', c.ref, '1:30', false).marker, keys[k])
  })
  return out
}

const HEADER = [
  '# Written by ui/src/lib/editor_markers.test.js from marker_room.json: how the editor wrote it,',
  '# the marker, the item key it must fire, show or hide. Do not edit by hand.',
]

describe('markers written by the editor', () => {
  it('are the pinned table the cue engine fires', () => {
    const text = [...HEADER, ...rows()].join('\n') + '\n'
    if (process.env.UPDATE_EDITOR_MARKERS === '1') writeFileSync(TABLE, text)
    expect(readFileSync(TABLE, 'utf8')).toBe(text)
  })

  it('name an item whose name repeats in the room, or is another item\'s hotkey, by its key', () => {
    const written = new Map(rows().filter((r) => r.startsWith('insert\t%') && !r.includes('关:')).map((r) => r.split('\t').slice(1, 3).reverse()))
    expect(written.get('开场/logo.png')).toBe('%开场/logo.png%')
    expect(written.get('结尾/logo.png')).toBe('%结尾/logo.png%')
    expect(written.get('结尾/§抽奖')).toBe('%结尾/§抽奖%')
    expect(written.get('结尾/f5.mp4')).toBe('%结尾/f5.mp4%')
    expect(written.get('开场/intro.final.mp4')).toBe('%intro.final%')
  })

  it('name every item of the room but the one whose text holds them', () => {
    const named = new Set(rows().map((r) => r.split('\t')[2]))
    expect([...named].sort()).toEqual(
      [
        '开场/logo.png', '开场/intro.final.mp4', '开场/§抽奖', '产品/产品图 1.PNG', '产品/讲解词.mp3', '旁白/讲解.mp4',
        '结尾/logo.png', '结尾/§抽奖', '结尾/f5.mp4',
      ].sort(),
    )
  })
})
