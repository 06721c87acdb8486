import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { reactive } from 'vue'

vi.mock('../../lib/bridge.js', () => ({
  invoke: vi.fn(),
  listen: vi.fn(() => () => {}),
}))

import { invoke } from '../../lib/bridge.js'
import CuePositions from './CuePositions.vue'

const entry = { kind: 'pull', cue_key: 'k1', src_section: 'a', src_item: 'b', tgt_section: 'c', tgt_item: 'd', pos: null, size: null }

// The positioning that runs is the editor's to know: its close stops it too.
describe('cue positions', () => {
  afterEach(() => vi.clearAllMocks())

  it.each([
    ['finished on its own button', (w) => w.find('.cue-positions tbody button')],
    ['left by 关闭', (w) => w.findAll('.foot button').find((b) => b.text() === '关闭')],
  ])('a positioning is recorded in the editor while it runs, until %s', async (_, stopper) => {
    invoke.mockImplementation((name) => Promise.resolve(name === 'get_link_insert_cues' ? [entry] : null))
    const editor = { state: reactive({ cueAdjust: null }), closeDialog: vi.fn() }
    const w = mount(CuePositions, { props: { dialog: { kind: 'cues' } }, global: { provide: { editor } } })
    await flushPromises()
    await w.find('.cue-positions tbody button').trigger('click')
    await flushPromises()
    expect(editor.state.cueAdjust).toBe('k1')
    vi.useFakeTimers()
    await stopper(w).trigger('click')
    await vi.runAllTimersAsync()
    vi.useRealTimers()
    await flushPromises()
    expect(editor.state.cueAdjust).toBe(null)
    expect(invoke.mock.calls.filter(([n]) => n === 'preview_cue_stop')).toHaveLength(1)
  })
})
