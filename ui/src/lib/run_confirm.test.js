import { describe, expect, it } from 'vitest'
import { RUN_LIST_BAD, runListError, runListRows } from './run_confirm.js'

describe('runListRows', () => {
  it.each([
    ['null answer', null, [], ''],
    ['empty list', [], [], ''],
    ['not a list', { section: 'a', file: 'b' }, [], RUN_LIST_BAD],
    ['a text', '待确认', [], RUN_LIST_BAD],
    [
      'entries keep their order; room-top file has an empty section',
      [
        { section: '0001 开场', file: 'obs.txt', command: 'obs --scene 开场' },
        { section: '', file: 'top.txt', command: '' },
      ],
      [
        ['0001 开场', 'obs.txt', 'obs --scene 开场'],
        ['', 'top.txt', ''],
      ],
      '',
    ],
    [
      'junk entries and duplicates are dropped, missing fields become empty',
      [null, 3, { section: 's' }, { file: 'a.txt' }, { section: 's', file: 'b.txt', command: 7 }, { section: 's', file: 'b.txt', command: 'x' }],
      [
        ['', 'a.txt', ''],
        ['s', 'b.txt', ''],
      ],
      '',
    ],
  ])('%s', (_name, answer, want, error) => {
    const got = runListRows(answer)
    expect(got.error).toBe(error)
    expect(got.rows.map((r) => [r.section, r.file, r.command])).toEqual(want)
  })

  it('keys tell a section/file split apart from a file with the same joined text', () => {
    const { rows } = runListRows([
      { section: 'a', file: 'b c' },
      { section: 'a b', file: 'c' },
    ])
    expect(new Set(rows.map((r) => r.key)).size).toBe(2)
  })
})

describe('runListError', () => {
  it.each([
    ['待确认列表无法读取：权限不足', '待确认列表无法读取：权限不足'],
    [new Error('boom'), 'boom'],
    [undefined, '待确认列表无法读取'],
  ])('%s', (reason, want) => {
    expect(runListError(reason)).toBe(want)
  })
})
