import { describe, expect, it } from 'vitest'
import { DEFAULT_SUB_STYLE, backgroundCss, hexToRgb, outlineShadow, subtitleBarStyle } from './sub_style.js'

describe('subtitle style strings', () => {
  it.each([
    ['#FF8000', [255, 128, 0]],
    ['FF8000', [255, 128, 0]],
    ['#ABC', [171, 12, 0]],
    ['', [0, 0, 0]],
    ['#zz1020', [0, 16, 32]],
  ])('colour %s -> %j', (c, rgb) => expect(hexToRgb(c)).toEqual(rgb))

  it.each([
    [2, 24],
    [1, 8],
    [0, 0],
  ])('outline width %i gives %i shadows, never (0, 0)', (w, n) => {
    const s = outlineShadow(w, '#000')
    const parts = s === '' ? [] : s.split(',')
    expect(parts).toHaveLength(n)
    expect(parts).not.toContain('0px 0px 0 #000')
  })

  it('writes shadows in order of dx then dy', () => {
    expect(outlineShadow(1, 'red').split(',').slice(0, 4)).toEqual([
      '-1px -1px 0 red',
      '-1px 0px 0 red',
      '-1px 1px 0 red',
      '0px -1px 0 red',
    ])
  })

  it('background only when enabled, as rgba with the opacity', () => {
    expect(backgroundCss({ ...DEFAULT_SUB_STYLE, bg_enabled: true, bg_color: '#102030', bg_opacity: 0.25 })).toBe(
      'rgba(16,32,48,0.25)',
    )
    expect(backgroundCss({ ...DEFAULT_SUB_STYLE, bg_color: '#102030' })).toBe('transparent')
  })

  it('bar style: defaults fill missing keys; bottom offset follows line_offset × font_size', () => {
    const css = subtitleBarStyle({ font_size: 30, line_offset: 1.5, outline_enabled: false })
    expect(css).toEqual({ fontSize: '30px', color: '#FFEB3B', background: 'transparent', bottom: '47px' })
    expect(subtitleBarStyle(null).textShadow.split(',')).toHaveLength(24)
  })
})
