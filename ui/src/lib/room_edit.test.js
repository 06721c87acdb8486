import { describe, expect, it } from 'vitest'
import {
  autoPlayProblems,
  disabledCounts,
  duplicateMainFilesToast,
  fileKindIcon,
  groupName,
  groupRuns,
  itemType,
  moveInList,
  nameParts,
  numberedTitle,
  renumber,
  sectionFolder,
  visibleRows,
} from './room_edit.js'

describe('title numbering', () => {
  it.each([
    [0, '开场', '0001 开场'],
    [1, '0001 开场', '0002 开场'],
    [2, '0001. 开场', '0003 开场'],
    [0, '12 3 开场', '0001 3 开场'], // only one leading number goes
    [0, '  7.   尾声  ', '0001 7.   尾声'], // a leading blank keeps the number
    [9, '2024年回顾', '0010 2024年回顾'], // digits not followed by a point or blank stay
    [0, '', '0001 '],
  ])('position %i, %j -> %j', (i, title, want) => {
    expect(numberedTitle(i, title)).toBe(want)
  })

  it('the third section moved to the top gives 0001-0003 in the new order', () => {
    const secs = [{ title: '0001 甲' }, { title: '0002 乙' }, { title: '0003 丙' }]
    moveInList(secs, 2, 1)
    moveInList(secs, 1, 0)
    expect(moveInList(secs, 0, -1)).toBe(false)
    renumber(secs)
    expect(secs.map((s) => s.title)).toEqual(['0001 丙', '0002 甲', '0003 乙'])
  })
})

describe('section groups', () => {
  it.each([
    ['0003 开场#A', '开场'],
    ['0004. 开场＃B', '开场'],
    ['开场', ''],
    ['0005 #x', ''],
    ['12.  产品 介绍 # 第二条', '产品 介绍'],
  ])('%j is in group %j', (title, want) => expect(groupName(title)).toBe(want))

  it('runs of two or more fold into one row', () => {
    const secs = ['0001 a#1', '0002 a#2', '0003 a#3', '0004 b', '0005 c#1', '0006 a#4'].map((title) => ({ title }))
    expect(groupRuns(secs)).toEqual([{ name: 'a', start: 0, length: 3 }])
    const rows = visibleRows(secs, new Set(['a']))
    expect(rows.map((r) => (r.kind === 'folded' ? `folded:${r.run.name}` : r.si))).toEqual(['folded:a', 3, 4, 5])
    expect(visibleRows(secs, new Set())[0]).toMatchObject({ si: 0, runHead: { name: 'a' } })
  })
})

describe('items and sections', () => {
  it.each([
    [{ files: [], desc: '灯光' }, 'state'],
    [{ files: [], desc: '  ' }, 'image'],
    [{ files: ['a.PNG', 'b.MKV'] }, 'video'],
    [{ files: ['a.png', 'a.ogg'] }, 'image+audio'],
    [{ files: ['a.flac'] }, 'image'], // flac is a sound, but no type label counts it
    [{ files: ['a.m4a'] }, 'audio'],
  ])('%j is %s', (it_, want) => expect(itemType(it_)).toBe(want))

  // A chip keeps a file's kind and ending: two files of one name differ there.
  it.each([
    ['上方固定条.png', '🖼', ['上方固定条', '.png']],
    ['上方固定条.MP3', '🎵', ['上方固定条', '.MP3']],
    ['a.b.webm', '🎬', ['a.b', '.webm']],
    ['官网.open', '🔗', ['官网', '.open']],
    ['说明', '📄', ['说明', '']],
    ['.hidden', '📄', ['.hidden', '']],
  ])('the chip of %s', (file, icon, parts) => expect([fileKindIcon(file), nameParts(file)]).toEqual([icon, parts]))

  it('auto play lists every reason', () => {
    expect(autoPlayProblems({ self_control: '自动轮播', items: [] })).toEqual([
      '· 本节还没有素材',
      '· 显示规则是"自动轮播"（按时间切换，与自动播放冲突）',
    ])
    expect(
      autoPlayProblems({ self_control: '点击显示', items: [{ files: ['a.mp4'], loop_play: true }, { files: ['a.png'] }] }),
    ).toEqual(['· 有素材设了「循环」（循环不会结束，会卡在那里）', '· 有素材没有声音（纯图片 / 空素材没有播放结束点，会卡在那里）'])
    expect(autoPlayProblems({ self_control: '逐个点击全部显示', items: [{ files: ['a.png', 'a.mp3'] }] })).toEqual([])
  })

  it('duplicate main files name at most three places', () => {
    const it1 = (f) => ({ files: [f] })
    const secs = [
      { title: '0001 a', items: [it1('x.png'), it1('x.png'), it1('y.png'), it1('y.png')] },
      { title: '0002 b', items: [it1('z.png'), it1('z.png'), it1('w.png'), it1('w.png')] },
      { title: '0003 c', items: [it1('x.png')] },
    ]
    expect(duplicateMainFilesToast(secs)).toBe(
      '⚠️ 有素材主文件重名、显示位置会共用，建议改名区分：「0001 a」的 x.png；「0001 a」的 y.png；「0002 b」的 z.png',
    )
    expect(duplicateMainFilesToast([secs[2]])).toBe('')
  })

  it('folder names and disabled counts', () => {
    expect(sectionFolder({ path: '', title: '0002. 产品' })).toBe('产品')
    expect(sectionFolder({ path: ' ', title: '0002' })).toBe('小节')
    expect(sectionFolder({ path: '开场', title: '0009 别的' })).toBe('开场')
    const secs = [
      { enabled: false, items: [{ enabled: false }] },
      { items: [{ enabled: false }, {}, { enabled: false }] },
    ]
    expect(disabledCounts(secs)).toEqual({ sections: 1, items: 2 })
  })
})
