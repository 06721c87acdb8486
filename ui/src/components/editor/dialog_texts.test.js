import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { reactive } from 'vue'

vi.mock('../../lib/bridge.js', () => ({
  invoke: vi.fn(),
  listen: vi.fn(() => () => {}),
}))

import { invoke } from '../../lib/bridge.js'
import AnimTemplates from './AnimTemplates.vue'
import CuePositions from './CuePositions.vue'

const pull = { kind: 'pull', cue_key: 'p', src_section: 'a', src_item: 'b', tgt_section: 'c', tgt_item: 'd', pos: null, size: null }
const insert = { kind: 'insert', cue_key: 'i', src_section: '', src_item: '', tgt_section: 'c', tgt_item: 'd', pos: null, size: null }

// The cue-position editor over `entries`, on the tab it opens with.
async function cues(entries) {
  invoke.mockImplementation((name) => Promise.resolve(name === 'get_link_insert_cues' ? entries : null))
  const editor = { state: reactive({ cueAdjust: null, room: 'r' }), closeDialog: vi.fn() }
  const w = mount(CuePositions, { props: { dialog: { kind: 'cues' } }, global: { provide: { editor } } })
  await flushPromises()
  return w
}

// The template editor with `tpl` opened.
async function template(tpl) {
  const editor = { state: reactive({ templates: [tpl] }), saveTemplates: vi.fn(), closeDialog: vi.fn(), deleteTemplate: vi.fn() }
  const w = mount(AnimTemplates, { props: { dialog: { kind: 'templates' } }, global: { provide: { editor } } })
  await w.find('.tpl-row').trigger('click')
  return w
}

const tpl = { id: 1, name: 't', enter_secs: 0.5, exit_secs: 0.5, enter_from: 'left', exit_to: 'origin', enter_actions: ['fadeIn'] }
const MIRROR_NOTE = '　自动 = 入场倒放（飞回来处 · 效果反演），仅下方「时长」仍可调'
const MIRROR_SECS = '← 反向出场的快慢，仍生效'

// The fixed texts of the editor's settings panels, as the page shows them
// (the text content, spaces included), and those it must not show then.
describe('fixed texts of the editor panels', () => {
  afterEach(() => vi.clearAllMocks())

  it.each([
    [
      'cue positions, the pull tab',
      () => cues([pull, insert]),
      ['🔗 被拉起的素材 （谁 拉起 谁 → 给被拉起的那张单独定位；同一张被不同源拉起 = 各自独立）'],
      ['⏩ 插播的素材 '],
    ],
    [
      'cue positions, the insert tab (no pulls)',
      () => cues([insert]),
      ['⏩ 插播的素材 （勾进「插播仓」的素材，设它插播时的位置/大小）'],
      ['🔗 被拉起的素材 '],
    ],
    [
      'cue positions, the insert tab chosen',
      async () => {
        const w = await cues([pull, insert])
        await w.findAll('button').find((b) => b.text().startsWith('⏩ 插播（')).trigger('click')
        return w
      },
      ['⏩ 插播的素材 （勾进「插播仓」的素材，设它插播时的位置/大小）'],
      ['🔗 被拉起的素材 '],
    ],
    ['a template, exit not mirrored', () => template({ ...tpl, exit_actions: ['fadeIn'] }), ['↩ 反向出场' + MIRROR_NOTE], [MIRROR_SECS]],
    [
      'a template, exit mirrored',
      () => template({ ...tpl, exit_actions: ['mirror'] }),
      ['↩ 反向出场' + MIRROR_NOTE, MIRROR_SECS],
      [],
    ],
  ])('%s', async (_, open, shown, absent) => {
    const w = await open()
    const text = w.element.textContent
    for (const t of shown) expect(text).toContain(t)
    for (const t of absent) expect(text).not.toContain(t)
    w.unmount()
  })

  it('ticking ↩ 反向出场 brings the duration note', async () => {
    const w = await template({ ...tpl, exit_actions: [] })
    const mirror = w.findAll('label').find((l) => l.text().startsWith('↩ 反向出场'))
    await mirror.find('input').setValue(true)
    expect(w.element.textContent).toContain(MIRROR_SECS)
    w.unmount()
  })
})
