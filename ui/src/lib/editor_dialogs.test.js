import { describe, expect, it } from 'vitest'
import {
  applyLinks,
  dropTemplate,
  dubFlags,
  dubbingTarget,
  followFile,
  linkCandidates,
  linkButtonText,
  linkMap,
  newTemplate,
  parseOpenFile,
  parseSrt,
  cueAt,
  pickerMarker,
  progressText,
  raiseUpperBound,
  sfxGroups,
  spokenText,
  srtToPlainText,
  subStyleCss,
  tickLink,
} from './editor_dialogs.js'

const item = (files, more = {}) => ({ desc: '', hotkey: '', files, pull: [], exclude: [], pull_on_hide: [], exclude_on_hide: [], ...more })

describe('link picker', () => {
  it('a reference lives in one moment; non-candidates stay; counts show on the row', () => {
    const self = item(['me.png'], { pull: ['ctrl+shift+z', 'a/x.png'], pull_on_hide: ['gone/y.png'] })
    const other = item(['x.png'], { desc: '叉' })
    const sections = [{ title: '0001 a', path: 'a', items: [self, other, item([])] }]
    const cands = linkCandidates(sections, self)
    expect(cands).toEqual([{ ref: 'a/x.png', label: '[0001 a] 叉', file: 'x.png' }])
    const map = linkMap(self, 'pull')
    tickLink(map, 'a/x.png', 'hide') // 出现时 -> 消失时
    applyLinks(self, 'pull', map, cands)
    expect(self.pull).toEqual(['ctrl+shift+z'])
    expect(self.pull_on_hide).toEqual(['gone/y.png', 'a/x.png'])
    const again = linkMap(self, 'pull')
    tickLink(again, 'a/x.png', 'hide') // ticking the ticked one removes it
    applyLinks(self, 'pull', again, cands)
    expect(self.pull_on_hide).toEqual(['gone/y.png'])
    expect(linkButtonText(self, 'pull')).toBe('2')
    expect(linkButtonText(self, 'exclude')).toBe('－')
  })
})

describe('sound effects and quick-open files', () => {
  const sounds = [
    { file: 'a.mp3', name: 'A', category: 'out' },
    { file: 'b.mp3', name: 'B', category: 'any' },
    { file: 'c.mp3', name: 'C', category: 'in' },
  ]
  it('the entry picker never offers exit sounds', () => {
    expect(sfxGroups(sounds, 'in').map((g) => [g.heading, g.entries.map((e) => e.name)])).toEqual([
      ['建议入场使用', ['C']],
      ['通用（入场 / 出场都可用）', ['B']],
    ])
    expect(sfxGroups(sounds.slice(0, 1), 'in')).toEqual([])
  })
  it.each([
    ['#!RUN\r\nmac: open x\r\nwin: start x\r\n', { run: true, text: 'mac: open x\nwin: start x' }],
    ['https://a.example\n', { run: false, text: 'https://a.example' }],
    ['  #!run  \n\n echo 1 ', { run: true, text: 'echo 1' }],
  ])('%j', (content, want) => expect(parseOpenFile(content)).toEqual(want))
})

describe('subtitles', () => {
  const srt = '1\r\n00:00:01,000 --> 00:00:02,500\r\n你好\r\n世界\r\n\r\n2\n00:00:03.2 --> 00:00:04.000\n  \n\n3\n0:0:5,000 --> 00:00:06,000\n再见\n\nbad\n1 --> 2\nx'
  it('parses blocks, skips textless and malformed ones', () => {
    const cues = parseSrt(srt)
    expect(cues).toEqual([
      { start: 1, end: 2.5, text: '你好 世界' },
      { start: 5, end: 6, text: '再见' },
    ])
    expect(cueAt(cues, 2.5)).toBe('你好 世界')
    expect(cueAt(cues, 4)).toBe('')
    expect(srtToPlainText(srt)).toBe('你好世界\n再见\nbadx')
  })
  it('outline width 2 draws 24 shadows; background from the hex text', () => {
    const css = subStyleCss({ outline_width: 2, bg_enabled: true, bg_color: '#0a1', bg_opacity: 0.25, line_offset: 1.5 })
    expect(css.textShadow.split(', ')).toHaveLength(24)
    expect(css.textShadow).not.toContain(' 0px 0px 0 ')
    expect(css.background).toBe('rgba(10, 16, 0, 0.25)')
    expect(css.bottom).toBe(`${10 + 1.5 * 24}px`)
    expect(subStyleCss({ outline_enabled: false }).textShadow).toBeUndefined()
  })
})

describe('a companion file read again while its dialog is open', () => {
  it.each([
    ['unchanged on disk, unedited', '旧', '旧', '旧', { value: '旧', loaded: '旧', stale: false }],
    ['unchanged on disk, edited', '改', '旧', '旧', { value: '改', loaded: '旧', stale: false }],
    ['changed on disk, unedited: takes the file', '旧', '旧', '新', { value: '新', loaded: '新', stale: false }],
    ['changed on disk, edited: keeps the edit, stale', '改', '旧', '新', { value: '改', loaded: '旧', stale: true }],
    ['changed on disk to what was typed', '新', '旧', '新', { value: '新', loaded: '新', stale: false }],
    ['deleted on disk, unedited', '旧', '旧', '', { value: '', loaded: '', stale: false }],
    ['made on disk under an edit', '改', '', '新', { value: '改', loaded: '', stale: true }],
  ])('%s', (_, value, loaded, disk, out) => {
    expect(followFile(value, loaded, disk)).toEqual(out)
  })
})

describe('dubbing text', () => {
  it.each([
    ['%logo@0:05%', { has_dub_text: true, has_time_cue: true, has_cue: false }, ''],
    ['说%a%话%b@1%', { has_dub_text: true, has_time_cue: true, has_cue: true }, '说话'],
    ['  ', { has_dub_text: false, has_time_cue: false, has_cue: false }, ''],
  ])('%j', (text, flags, spoken) => {
    expect(dubFlags(text)).toEqual(flags)
    expect(spokenText(text)).toBe(spoken)
  })
  it('never overwrites the item’s own sound', () => {
    const own = item(['talk.MP3'])
    expect(dubbingTarget({ items: [own] }, own)).toHaveProperty('refuse')
    const pic = item(['intro.png'])
    const other = item(['intro.mp3', 'intro.png'])
    expect(dubbingTarget({ items: [pic, other] }, pic)).toEqual({ ask: '本节已有文件「intro.mp3」，生成配音会覆盖它。继续？' })
    expect(dubbingTarget({ items: [pic] }, pic)).toBeNull()
  })
  it('picker markers and the download bar', () => {
    expect(pickerMarker('time', 'logo', '  ', true)).toEqual({ error: '请先在上面填时间（分:秒 或 秒）' })
    expect(pickerMarker('time', 'logo', '1:12', false)).toEqual({ marker: '%关:logo@1:12%' })
    expect(pickerMarker('show', 'logo')).toEqual({ marker: '%logo%' })
    expect(progressText(0, 0)).toEqual({ percent: 0, text: '正在连接…' })
    expect(progressText(3 * 1048576, 2 * 1048576).percent).toBe(100)
    expect(progressText(1048576, 4 * 1048576).text).toBe('25%　1.0 / 4.0 MB')
  })
})

describe('animation templates', () => {
  it('a new template follows the largest id', () => {
    expect(newTemplate([{ id: 1 }, { id: 5 }])).toMatchObject({ id: 6, name: '模板6' })
    expect(newTemplate([]).id).toBe(1)
  })
  it.each([
    [{ enter_secs: 0.5, enter_secs_max: 0.3 }, 'enter', 'secs', 0.9],
    [{ exit_scale: 0.9, exit_scale_max: 0.5 }, 'exit', 'scale', 1],
    [{ enter_scale_max: 0.01 }, 'enter', 'scale', 0.22],
    [{ enter_secs: 0.5, enter_secs_max: 2 }, 'enter', 'secs', 2],
  ])('%j', (t, side, kind, want) => {
    raiseUpperBound(t, side, kind)
    expect(t[`${side}_${kind}_max`]).toBe(want)
  })
  it('deleting a template clears the items that use it', () => {
    const secs = [{ items: [{ anim_id: 3 }, { anim_id: 3 }, { anim_id: 4 }] }, { items: [{ anim_id: 3 }] }]
    expect(dropTemplate(secs, 3)).toBe(true)
    expect(secs.flatMap((s) => s.items.map((i) => i.anim_id))).toEqual([null, null, 4, null])
  })
})
