import { describe, expect, it } from 'vitest'
import { itemClaim, itemClaimOf, roomClaim, sectionClaim, takeItemClaim } from './claims.js'

describe('claims of index-addressed commands', () => {
  const sec = { path: '开场', items: [{ files: ['a.png', 'a.mp3'] }, { files: [] }] }
  const cases = [
    ['room only', () => roomClaim('演示'), { room: '演示' }],
    ['no room known', () => roomClaim(''), {}],
    ['section', () => sectionClaim('演示', sec), { room: '演示', sec_path: '开场' }],
    ['section never saved (no folder)', () => sectionClaim('演示', { path: '' }), { room: '演示' }],
    ['item by its first file', () => itemClaimOf('演示', sec, sec.items[0]), { room: '演示', sec_path: '开场', item_key: '开场/a.png' }],
    ['item without files', () => itemClaimOf('演示', sec, sec.items[1]), { room: '演示', sec_path: '开场', item_key: '开场/' }],
    ['item of an unsaved section', () => itemClaimOf('演示', { path: '' }, sec.items[0]), { room: '演示' }],
  ]
  for (const [name, make, want] of cases) it(name, () => expect(make()).toEqual(want))

  it('an overlay item takes its record\'s claim and sends it; an older record sends none', () => {
    const item = { s: 2, i: 0 }
    expect(itemClaim(item)).toEqual({})
    takeItemClaim(item, { room: '演示', sec_path: '开场', item_key: '开场/a.png', muted: true })
    expect(itemClaim(item)).toEqual({ room: '演示', sec_path: '开场', item_key: '开场/a.png' })
    takeItemClaim(item, { muted: false })
    expect(itemClaim(item)).toEqual({ room: '演示', sec_path: '开场', item_key: '开场/a.png' })
  })
})
