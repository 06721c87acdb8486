import { describe, expect, it } from 'vitest'
import { createEditGeneration } from './edit_generation.js'

describe('edit generation', () => {
  it.each([
    ['a save without edits meanwhile cleans', ['touch', 'start', 'ok'], false],
    ['an edit during the save stays dirty', ['touch', 'start', 'touch', 'ok'], true],
    ['a failed save keeps it dirty', ['touch', 'start'], true],
    ['a later save cleans again', ['touch', 'start', 'touch', 'ok', 'start', 'ok'], false],
    ['a load cleans', ['touch', 'touch', 'load'], false],
    ['an old save answering late does not clean a newer edit', ['touch', 'start', 'touch', 'start2', 'ok2', 'touch', 'ok'], true],
    // 'flip' marks and edits; 'back' undoes the flip it marked.
    ['a flip undone on a clean view is clean', ['flip', 'back'], false],
    ['a flip undone on a dirty view stays dirty', ['touch', 'flip', 'back'], true],
    ['an edit between the flip and its undo stays dirty', ['flip', 'touch', 'back'], true],
    ['a save begun between the flip and its undo stays dirty', ['flip', 'start', 'ok', 'back'], true],
    ['a save begun and failed between them stays dirty', ['flip', 'start', 'back'], true],
    ['a load between them: the undo is an edit', ['flip', 'load', 'back'], true],
    ['an edit after the undo is dirty', ['flip', 'back', 'touch'], true],
  ])('%s', (_, steps, dirty) => {
    const g = createEditGeneration()
    let token
    let token2
    let mark
    for (const s of steps) {
      if (s === 'flip') {
        mark = g.mark()
        g.touch()
      }
      if (s === 'back') g.undone(mark)
      if (s === 'touch') g.touch()
      if (s === 'start') token = g.saveStarted()
      if (s === 'start2') token2 = g.saveStarted()
      if (s === 'ok') g.saveSucceeded(token)
      if (s === 'ok2') g.saveSucceeded(token2)
      if (s === 'load') g.loaded()
    }
    expect(g.dirty).toBe(dirty)
  })
})
