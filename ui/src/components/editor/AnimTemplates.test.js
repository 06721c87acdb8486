import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { reactive } from 'vue'
import AnimTemplates from './AnimTemplates.vue'
import EditorDialogs from './EditorDialogs.vue'
import { fakeCanvas } from '../../test_support/fake_canvas.js'

// The preview boxes of the open template, once the replay has started.
async function previewOf(tpl) {
  const editor = { state: reactive({ templates: [tpl] }), saveTemplates: vi.fn(), closeDialog: vi.fn(), deleteTemplate: vi.fn() }
  const w = mount(AnimTemplates, { props: { dialog: { kind: 'templates' } }, global: { provide: { editor } } })
  // The box moves; its face inside runs the keyframe effects and hides for a canvas.
  const boxes = () =>
    w.findAll('.stage .box').map((b) => {
      const face = b.find('.face').element.style
      return { transform: b.element.style.transform, opacity: b.element.style.opacity, animation: face.animation, visibility: face.visibility }
    })
  await w.find('.tpl-row').trigger('click')
  const before = boxes().map((s) => ({ transform: s.transform, opacity: s.opacity, animation: s.animation }))
  await vi.advanceTimersByTimeAsync(80)
  await w.vm.$nextTick()
  const after = boxes()
  w.unmount()
  return { before, after }
}

const base = { id: 1, name: 't', enter_secs: 0.4, exit_secs: 0.6, enter_scale: 0.3, exit_scale: 0.5, enter_from: 'left', exit_to: 'br' }

describe('template preview', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => {
    vi.useRealTimers()
    vi.restoreAllMocks()
  })

  it.each([
    [
      'keyframe effects run forwards on entry and reversed on exit, fadeIn and canvas effects not as keyframes',
      { enter_actions: ['fadeIn', 'bounce', 'cvBlinds'], exit_actions: ['pulse'] },
      { enterStart: ['translate(-130%, 0%) scale(0.3)', '0'], exitEnd: ['translate(130%, 130%) scale(0.5)', '1'] },
      ['velmora-bounce 0.4s ease both', 'velmora-pulse 0.6s ease 0s 1 reverse both'],
    ],
    [
      'a mirrored exit flies back to the entry anchor and scale with the entry effects reversed',
      { enter_actions: ['swing'], exit_actions: ['mirror'] },
      { enterStart: ['translate(-130%, 0%) scale(0.3)', '1'], exitEnd: ['translate(-130%, 0%) scale(0.3)', '1'] },
      ['velmora-swing 0.4s ease both', 'velmora-swing 0.6s ease 0s 1 reverse both'],
    ],
  ])('%s', async (_, extra, want, anim) => {
    const { before, after } = await previewOf({ ...base, ...extra })
    expect([before[0].transform, before[0].opacity]).toEqual(want.enterStart)
    expect([after[0].transform, after[1].transform, after[1].opacity]).toEqual(['none', want.exitEnd[0], want.exitEnd[1]])
    expect([after[0].animation, after[1].animation]).toEqual(anim)
  })

  it('a structural exit effect hides the exit box (the canvas draws instead); the entry box stays', async () => {
    const { draws } = fakeCanvas()
    const { after } = await previewOf({ ...base, enter_actions: ['pop'], exit_actions: ['cvShatter'] })
    expect([after[0].visibility, after[1].visibility, after[1].animation]).toEqual(['', 'hidden', 'none'])
    expect(draws.length).toBeGreaterThan(0)
  })

  it('a stage too small to draw on skips the structural effect and keeps the box shown', async () => {
    const { draws } = fakeCanvas(1, 100)
    const { after } = await previewOf({ ...base, enter_actions: ['cvBlinds'], exit_actions: ['cvShatter'] })
    expect([after[0].visibility, after[1].visibility, draws.length]).toEqual(['', '', 0])
  })

  it('draws the anchor afresh at every replay when random is on', async () => {
    vi.spyOn(Math, 'random').mockReturnValue(0.95) // the last anchor: br
    const { before } = await previewOf({ ...base, enter_rand_from: true, enter_actions: [] })
    expect(before[0].transform).toBe('translate(130%, 130%) scale(0.3)')
  })
})

describe('the dialog by keyboard', () => {
  it('＋ 新建模板 puts the focus in the new name; Escape commits the field and closes', async () => {
    const saved = []
    // Opened as the editor opens it, among its dialogs, which hear Escape.
    const editor = {
      state: reactive({ templates: [], dialog: { kind: 'templates' } }),
      saveTemplates: vi.fn(() => saved.push(editor.state.templates.map((t) => t.name))),
      closeDialog: vi.fn(() => {
        editor.state.dialog = null
      }),
      deleteTemplate: vi.fn(),
    }
    const w = mount(EditorDialogs, { global: { provide: { editor } }, attachTo: document.body })
    await w.find('button.new-tpl').trigger('click')
    await w.vm.$nextTick()
    const name = w.find('input.tpl-name')
    expect(name.exists()).toBe(true)
    expect(document.activeElement).toBe(name.element)
    name.element.value = '开场飞入'
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(editor.closeDialog).toHaveBeenCalledTimes(1)
    expect(editor.state.templates[0].name).toBe('开场飞入')
    await w.vm.$nextTick()
    expect(w.find('.anim-templates').exists()).toBe(false)
    w.unmount()
    // Gone with the dialog: a later Escape is not this dialog's.
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(editor.closeDialog).toHaveBeenCalledTimes(1)
  })
})
