import { describe, expect, it } from 'vitest'
import { parseSrt, subtitleAt, subtitleDiagLine } from './srt.js'

const SRT = [
  '\uFEFF1',
  '00:00:01,500 --> 00:00:03,250',
  '第一句',
  '  两行  ',
  '',
  '2',
  '00:00:04.000 --> 00:00:05.000',
  '',
  '',
  '3',
  'no arrow here',
  'text',
  '',
  '4',
  '01:02:03,7 --> 01:02:04,070',
  'Hello world',
  '',
].join('\r\n')

describe('parseSrt', () => {
  it('reads times (comma or point, digits / 1000), joins lines by one space (only the whole text trimmed) and skips empty or arrowless blocks', () => {
    expect(parseSrt(SRT)).toEqual([
      { start: 1.5, end: 3.25, text: '第一句   两行' },
      { start: 3723.007, end: 3724.07, text: 'Hello world' },
    ])
  })

  it.each([
    ['', []],
    [null, []],
    ['1\n00:00:01,000 --> 00:00:02,000\nA\n\n\n\n2\n00:00:02,000 --> 00:00:03,000\nB', ['A', 'B']],
    ['x --> y\nbroken times', []],
    ['00:00:01,000 --> 00:00:02,000\nfirst\n00:00:05,000 --> 00:00:06,000\nsecond', ['first 00:00:05,000 --> 00:00:06,000 second']],
  ])('%j', (text, texts) => {
    expect(parseSrt(text).map((c) => c.text)).toEqual(texts)
  })

  it('finds the first cue holding a time, bounds included', () => {
    const cues = parseSrt(SRT)
    expect(subtitleAt(cues, 1.5)).toBe('第一句   两行')
    expect(subtitleAt(cues, 3.25)).toBe('第一句   两行')
    expect(subtitleAt(cues, 3.3)).toBe('')
    expect(subtitleAt(cues, NaN)).toBe('')
  })

  it('writes the diagnostics line with the ratio of last end to duration', () => {
    expect(subtitleDiagLine(10, [{ start: 0, end: 10.5, text: 'a' }])).toBe(
      '[字幕诊断] 媒体时长=10.00s 字幕末句结束=10.50s 比值=1.0500(应≈1.00; >1=字幕整体偏晚) 句数=1',
    )
  })
})
