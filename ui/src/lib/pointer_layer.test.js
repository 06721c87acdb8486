import { describe, expect, it } from 'vitest'
import { PointerModel, arrowHead, segmentStyle, textFont } from './pointer_layer.js'

const REC = {
  x: 0.5, y: 0.5, draw: false, color: '', width: 3, visible: true, clear_gen: 0, real_control: false,
  arrow_color: '', arrow_size: 68, tool: '', text: '', text_x: 0.5, text_y: 0.5, text_editing: false,
  text_commit_gen: 0,
}
const rec = (over) => ({ ...REC, ...over })
const W = 200
const H = 100

describe('PointerModel', () => {
  it('freehand: segments from the last point, in the default colour and width', () => {
    const m = new PointerModel()
    const a = m.apply(rec({ draw: true, x: 0.1, y: 0.1 }), W, H)
    const b = m.apply(rec({ draw: true, x: 0.2, y: 0.3 }), W, H)
    expect(a.ops[0]).toMatchObject({ op: 'segment', from: { x: 20, y: 10 }, to: { x: 20, y: 10 } })
    expect(b.ops).toEqual([
      { op: 'segment', from: { x: 20, y: 10 }, to: { x: 40, y: 30 }, style: segmentStyle('pen', '#ff3b30', 3) },
    ])
    expect(b.marker).toMatchObject({ kind: 'dot', size: 12, color: '#ff3b30' })
  })

  it('a shape previews while drawn and is committed once on pen up', () => {
    const m = new PointerModel()
    m.apply(rec({ draw: true, tool: 'rect', x: 0.1, y: 0.1 }), W, H)
    const mid = m.apply(rec({ draw: true, tool: 'rect', x: 0.4, y: 0.6 }), W, H)
    expect(mid.ops).toEqual([])
    expect(mid.preview).toMatchObject({ shape: 'rect', a: { x: 20, y: 10 }, b: { x: 80, y: 60 } })
    const up = m.apply(rec({ draw: false, tool: 'rect', x: 0.9, y: 0.9 }), W, H)
    expect(up.ops).toEqual([{ op: 'shape', shape: 'rect', a: { x: 20, y: 10 }, b: { x: 80, y: 60 }, color: '#ff3b30', width: 3 }])
    expect(m.apply(rec({ tool: 'rect' }), W, H).ops).toEqual([])
  })

  it('a clear during a shape wipes and drops the stroke; hiding drops it without committing', () => {
    const m = new PointerModel()
    m.apply(rec({ draw: true, tool: 'line', x: 0.1 }), W, H)
    const cleared = m.apply(rec({ draw: true, tool: 'line', x: 0.3, clear_gen: 1 }), W, H)
    expect(cleared.wipe).toBe(true)
    expect(cleared.preview.a).toEqual({ x: 60, y: 50 }) // a new stroke from the current point
    m.apply(rec({ draw: true, tool: 'line', x: 0.6, clear_gen: 1 }), W, H)
    const hidden = m.apply(rec({ visible: false, clear_gen: 1 }), W, H)
    expect(hidden.ops).toEqual([])
    expect(m.apply(rec({ clear_gen: 1 }), W, H).ops).toEqual([])
  })

  it('stamps a committed text once however often it polls; an empty commit stamps nothing', () => {
    const m = new PointerModel()
    const r = rec({ text: '你好\n世界', text_commit_gen: 1, text_x: 0.25, text_y: 0.5 })
    const first = m.apply(r, W, H)
    expect(first.ops).toEqual([{ op: 'text', text: '你好\n世界', x: 50, y: 50, color: '#ff3b30', width: 3 }])
    expect(m.apply(r, W, H).ops).toEqual([])
    expect(m.apply(rec({ text: '', text_commit_gen: 2 }), W, H).ops).toEqual([])
  })

  it('shows the caret while typing, the arrow when the pen is up, nothing under real control', () => {
    const m = new PointerModel()
    const typing = m.apply(rec({ text: 'ab', text_editing: true, arrow_color: '#00f', arrow_size: 40 }), W, H)
    expect(typing.caret.text).toBe('ab▏')
    expect(typing.marker).toEqual({ kind: 'arrow', x: 100, y: 50, size: 40, color: '#00f' })
    expect(m.apply(rec({ real_control: true, draw: true }), W, H).marker).toBe(null)
  })

  it('text and none tools draw nothing with the pen', () => {
    for (const tool of ['text', 'none']) {
      const m = new PointerModel()
      expect(m.apply(rec({ draw: true, tool }), W, H).ops).toEqual([])
    }
  })
})

describe('pointer drawing styles', () => {
  it.each([
    ['highlighter', 2, { alpha: 0.4, width: 9, cap: 'round' }],
    ['highlighter', 6, { width: 15 }],
    ['dashed', 4, { width: 4, dash: [12, 12], cap: 'butt' }],
    ['eraser', 3, { width: 16, erase: true }],
    ['eraser', 5, { width: 20 }],
    ['crayon', 3, { width: 3, cap: 'round', erase: false }],
  ])('%s width %s', (tool, w, want) => expect(segmentStyle(tool, '#fff', w)).toMatchObject(want))

  it('arrow head strokes have length max(3.2w, 14) and point back towards the start', () => {
    const [p, q] = arrowHead({ x: 0, y: 0 }, { x: 100, y: 0 }, 10)
    for (const pt of [p, q]) expect(Math.hypot(pt.x - 100, pt.y)).toBeCloseTo(32)
    expect(p.x).toBeLessThan(100)
    expect(p.y).toBeCloseTo(-q.y)
  })

  it('text size is max(18, 4 × width)', () => {
    expect(textFont(3).size).toBe(18)
    expect(textFont(6).font).toMatch(/^600 24px/)
  })
})
