import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'

const handlers = new Map()
vi.mock('../lib/bridge.js', () => ({
  invoke: vi.fn(),
  listen: vi.fn((name, h) => {
    handlers.set(name, h)
    return () => handlers.delete(name)
  }),
  message: vi.fn(),
  openDialog: vi.fn(),
  saveDialog: vi.fn(),
  windowCall: vi.fn(() => Promise.resolve(null)),
  writeClipboard: vi.fn(() => Promise.resolve(null)),
  convertFileSrc: (p) => `app://asset/${encodeURIComponent(p)}`,
  currentWindow: {
    close: vi.fn(() => Promise.resolve(null)),
    outerPosition: vi.fn(() => Promise.resolve({ x: 0, y: 0 })),
    innerSize: vi.fn(() => Promise.resolve({ width: 960, height: 680 })),
    scaleFactor: vi.fn(() => Promise.resolve(1)),
  },
}))

import { currentWindow, invoke, message, windowCall } from '../lib/bridge.js'
import { CLOSE_QUESTION, NO_SAMPLE_SERVICE, SAVE_FAILED_TITLE } from '../lib/editor_store.js'
import { COMMA_TEXT_TOAST } from '../lib/room_edit.js'
import { reservedToast, COMMA_HOTKEY_TOAST } from '../lib/hotkey.js'
import Settings from './Settings.vue'

// get_room's answer for the rooms fixture the core's tests use (Vitest runs in ui/).
const GOLDEN = readFileSync(resolve(process.cwd(), '../tests/room/data/answer_golden.json'), 'utf8').replaceAll('{WS}', '/ws')
const answer = () => JSON.parse(GOLDEN)

// A stand-in for the core: answers from a table, records every call; a
// handler may answer a promise to decide the timing.
function fakeCore(handlers_ = {}) {
  // Unfolded, so that the section bodies are on the page.
  const core = { calls: [], room: answer() }
  for (const sec of core.room.sections) sec.collapsed = false
  const table = {
    get_room: () => JSON.parse(JSON.stringify(core.room)),
    get_app_config: () => ({ anim_templates: [{ id: 3, name: '飞入' }] }),
    save_room: () => [],
    sfx_list: () => ({ sounds: [] }),
    set_section_ui: () => null,
    suspend_hotkeys: () => null,
    resume_hotkeys: () => null,
    get_material_text: () => '',
    get_material_file: () => '',
    list_unconfirmed_run_files: () => [],
    ...handlers_,
  }
  invoke.mockImplementation((name, args) => {
    core.calls.push({ name, args })
    const h = table[name]
    if (!h) return Promise.reject(`Command ${name} not found`)
    try {
      return Promise.resolve(h(args, core))
    } catch (e) {
      return Promise.reject(e)
    }
  })
  core.named = (n) => core.calls.filter((c) => c.name === n)
  return core
}

const mounted = []
async function mountView() {
  const w = mount(Settings, { props: { search: '?view=settings&tab=rooms' }, attachTo: document.body })
  mounted.push(w)
  await flushPromises()
  return w
}
const editorOf = (w) => w.vm.editor
const ctrlS = async () => {
  window.dispatchEvent(new KeyboardEvent('keydown', { key: 's', ctrlKey: true }))
  await flushPromises()
}

beforeEach(() => {
  // performance.now() too: the room editor sizes its idle slices by the time
  // an idle period has left and by what a slice took. On the real clock a busy
  // machine shrinks the slices to a row each, and the idle building ahead
  // does many times the work (a big room's case then ran past its bound); on
  // the fake clock every run builds the same slices.
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'performance'] })
  handlers.clear()
  localStorage.clear()
  invoke.mockReset()
  message.mockReset()
  windowCall.mockClear()
  currentWindow.close.mockClear()
})
afterEach(() => {
  for (const w of mounted.splice(0)) w.unmount()
  vi.useRealTimers()
  document.body.innerHTML = ''
})

describe('loading and saving', () => {
  it('saving without edits sends exactly the answer’s sections, titles renumbered, naming the room', async () => {
    const core = fakeCore()
    core.room = answer()
    const w = await mountView(core)
    await ctrlS()
    const saves = core.named('save_room')
    expect(saves).toHaveLength(1)
    const want = answer().sections
    want[0].title = '0001 开场'
    want[1].title = '0002 产品'
    expect(JSON.parse(JSON.stringify(saves[0].args))).toEqual({ sections: want, room: '演示' })
    expect(w.find('.save').text()).toBe('✓ 已保存')
    expect(w.find('.status').text()).toBe('✓ 已保存')
    vi.advanceTimersByTime(1800)
    await flushPromises()
    expect(w.find('.save').text()).toBe('保存')
  })

  it('moving the third section to the top numbers 0001-0003 in the new order', async () => {
    const core = fakeCore()
    core.room.sections.push({ ...answer().sections[1], title: '0003 结尾', path: '结尾' })
    const w = await mountView(core)
    const up = () => w.findAll('fieldset.section')[2].findAll('legend button').find((b) => b.text() === '▲')
    await up().trigger('click')
    await w.findAll('fieldset.section')[1].findAll('legend button').find((b) => b.text() === '▲').trigger('click')
    expect(editorOf(w).state.sections.map((s) => s.title)).toEqual(['0001 结尾', '0002 开场', '0003 产品'])
    expect(w.find('.status').text()).toBe('● 有未保存的改动')
  })

  it('a failed save keeps the edits, stays dirty and shows the dialog with the core’s text', async () => {
    const refusal = '第1节「0001 开场」的讲稿含有会被当作注释的「//」'
    const core = fakeCore({
      save_room: () => {
        throw refusal
      },
    })
    message.mockResolvedValue(true)
    const w = await mountView(core)
    await w.find('input.desc').setValue('新描述')
    await ctrlS()
    expect(message).toHaveBeenCalledWith(refusal, expect.objectContaining({ title: SAVE_FAILED_TITLE }))
    expect(editorOf(w).state.sections[0].items[0].desc).toBe('新描述')
    expect(editorOf(w).state.dirty).toBe(true)
    expect(w.find('.status').text()).toBe('● 有未保存的改动')
    expect(editorOf(w).state.status).toBe('✗ ' + refusal)
  })

  it('a refused save leaves 保存中… while its box is still up (a box the operator may not reach)', async () => {
    const refusal = '没有保存：直播间目录 /ws/直播间_演示 在打开之后不见了（被移走、改名或删掉了？），它里面的素材都已不在那里。'
    fakeCore({
      save_room: () => {
        throw refusal
      },
    })
    let closeBox
    message.mockImplementation(() => new Promise((r) => (closeBox = r)))
    const w = await mountView()
    await w.find('input.desc').setValue('新描述')
    await ctrlS()
    await flushPromises()
    expect(message).toHaveBeenCalledWith(refusal, expect.objectContaining({ title: SAVE_FAILED_TITLE, kind: 'warning' }))
    expect(editorOf(w).state.saving).toBe(false)
    expect(w.find('.save').text()).toBe('保存')
    expect(w.find('.save').attributes('disabled')).toBeUndefined()
    closeBox(true)
    await flushPromises()
    expect(editorOf(w).state.dirty).toBe(true)
  })

  it('an edit made while the save runs stays dirty, and the paths are not copied over it', async () => {
    let answerSave
    const core = fakeCore({ save_room: () => new Promise((r) => (answerSave = r)) })
    const w = await mountView(core)
    await w.find('input.desc').setValue('一')
    await ctrlS()
    expect(w.find('.save').text()).toBe('保存中…')
    await ctrlS() // ignored while a save runs
    expect(core.named('save_room')).toHaveLength(1)
    await w.find('input.desc').setValue('二')
    answerSave([])
    await flushPromises()
    expect(editorOf(w).state.dirty).toBe(true)
    expect(core.named('get_room')).toHaveLength(1)
  })

  it('folding calls set_section_ui at once only while clean', async () => {
    const core = fakeCore()
    const w = await mountView(core)
    await w.findAll('button.fold')[1].trigger('click')
    // With what the view took section 1 to be: the core refuses it when a save or a switch moved it since.
    expect(core.named('set_section_ui').map((c) => c.args)).toEqual([
      { si: 1, locked: false, collapsed: true, room: '演示', sec_path: '产品' },
    ])
    await w.find('input.desc').setValue('改')
    await w.findAll('button.fold')[1].trigger('click')
    expect(core.named('set_section_ui')).toHaveLength(1)
    expect(editorOf(w).state.sections[1].collapsed).toBe(false) // travels with the save
  })
})

describe('edits the outline could not hold', () => {
  it('an ASCII comma in 描述 is refused with a toast; a full-width one is fine', async () => {
    const w = await mountView(fakeCore())
    const desc = w.find('input.desc')
    await desc.setValue('甲,乙')
    expect(w.find('.toast').text()).toBe(COMMA_TEXT_TOAST)
    expect(desc.element.value).toBe('片头')
    expect(editorOf(w).state.dirty).toBe(false)
    await desc.setValue('甲，乙')
    expect(editorOf(w).state.sections[0].items[0].desc).toBe('甲，乙')
  })

  it('the hotkey field suspends shortcuts while capturing and refuses reserved and comma keys', async () => {
    const core = fakeCore()
    const w = await mountView(core)
    const field = w.findAll('.item-row .hk-input')[2]
    await field.trigger('focus')
    expect(core.named('suspend_hotkeys')).toHaveLength(1)
    expect(field.attributes('placeholder')).toBe('按下快捷键…')
    await field.trigger('keydown', { code: 'KeyQ', key: 'Q', shiftKey: true, ctrlKey: true })
    expect(w.find('.toast').text()).toBe(reservedToast('ctrl+shift+q'))
    await field.trigger('keydown', { code: 'Comma', key: ',', ctrlKey: true })
    expect(w.find('.toast').text()).toBe(COMMA_HOTKEY_TOAST)
    await field.trigger('keydown', { code: 'KeyA', key: 'A', shiftKey: true, ctrlKey: true })
    expect(w.find('.toast').text()).toBe('快捷键「ctrl+shift+a」已被占用，不能重复设置')
    expect(editorOf(w).state.sections[0].items[2].hotkey).toBe('ctrl+shift+c')
    await field.trigger('keydown', { code: 'KeyD', key: 'D', shiftKey: true, ctrlKey: true })
    expect(editorOf(w).state.sections[0].items[2].hotkey).toBe('ctrl+shift+d')
    await field.trigger('blur')
    expect(core.named('resume_hotkeys')).toHaveLength(1)
  })

  it('turning on automatic play lists every reason and stays off', async () => {
    message.mockResolvedValue(true)
    const w = await mountView(fakeCore())
    const box = w.findAll('input.auto-play')[1]
    box.element.checked = true
    await box.trigger('change')
    expect(message).toHaveBeenCalledTimes(1)
    const [text, opts] = message.mock.calls[0]
    expect(opts.title).toBe('暂不能开启自动播放')
    expect(text).toContain('· 显示规则是"自动轮播"（按时间切换，与自动播放冲突）')
    expect(text).not.toContain('本节还没有素材')
    expect(box.element.checked).toBe(false)
  })
})

describe('the room changing elsewhere and closing', () => {
  it('a switch reloads a clean view; a dirty one keeps its edits, says whose they are, and its save is refused', async () => {
    const core = fakeCore({
      save_room: ({ room }) => {
        if (room !== core.room.name) throw `这些改动属于直播间「${room}」，当前直播间已是「${core.room.name}」：没有保存`
        return []
      },
    })
    message.mockResolvedValue(true)
    const w = await mountView(core)
    core.room = { ...answer(), name: '直播间1', sections: [] }
    await handlers.get('velmora://room-switched')('直播间1')
    await flushPromises()
    expect(editorOf(w).state.room).toBe('直播间1')
    expect(editorOf(w).state.sections).toEqual([])

    core.room = answer()
    core.room.sections[0].collapsed = false
    await handlers.get('velmora://refresh')(null)
    await flushPromises()
    await w.find('input.desc').setValue('演示的改动')
    core.room = { ...answer(), name: '直播间1' }
    await handlers.get('velmora://room-switched')('直播间1')
    await flushPromises()
    expect(editorOf(w).state.sections[0].items[0].desc).toBe('演示的改动')
    expect(w.find('.status.detail').text()).toContain('「演示」未保存的改动')
    await ctrlS()
    expect(core.named('save_room').at(-1).args.room).toBe('演示')
    expect(editorOf(w).state.dirty).toBe(true)
    // Switched back to the edits' room: the note goes and the save goes through.
    core.room = answer()
    await handlers.get('velmora://room-switched')('演示')
    await flushPromises()
    expect(w.find('.status.detail').text()).not.toContain('未保存的改动（')
    await ctrlS()
    expect(editorOf(w).state.dirty).toBe(false)
    expect(editorOf(w).state.sections[0].items[0].desc).toBe('演示的改动')
  })

  it('a hotkey field taken off the page while it captures gives the program its shortcuts back', async () => {
    const core = fakeCore()
    const w = await mountView(core)
    await w.findAll('.item-row .hk-input')[0].trigger('focus')
    expect(core.named('suspend_hotkeys')).toHaveLength(1)
    core.room = { ...answer(), sections: [] }
    await handlers.get('velmora://refresh')(null)
    await flushPromises()
    expect(w.find('.item-row').exists()).toBe(false)
    expect(core.named('resume_hotkeys')).toHaveLength(1)
  })

  it.each([
    ['clean: closes at once', false, undefined, [{ agree: true }]],
    ['dirty, refused: holds, asks, keeps the window', true, false, [{ agree: null }, { agree: false }]],
    ['dirty, agreed: holds, asks, closes', true, true, [{ agree: null }, { agree: true }]],
  ])('a close request from the window manager, %s', async (_, dirty, reply, answers) => {
    message.mockResolvedValue(reply)
    const core = fakeCore({ preview_cue_stop: () => null })
    const w = await mountView(core)
    if (dirty) await w.find('input.desc').setValue('未存')
    await handlers.get('velmora://close-requested')(null)
    await flushPromises()
    const sent = windowCall.mock.calls.filter(([op]) => op === 'closeRequestAnswer').map(([, a]) => a)
    expect(sent).toEqual(answers)
    if (dirty) expect(message).toHaveBeenCalledWith(CLOSE_QUESTION, expect.anything())
    else expect(message).not.toHaveBeenCalled()
  })

  // Closing the editor (window manager, 关闭, the program's quit) stops only
  // what the editor put on screen: a cue stop hides every overlay, live ones too.
  it.each([
    ['nothing being positioned: the live overlays stay', null, 0],
    ['a cue being positioned: its preview stops', 'k1', 1],
  ])('a close request with %s', async (_, positioning, stops) => {
    const core = fakeCore({ preview_cue_stop: () => null })
    const w = await mountView(core)
    editorOf(w).state.cueAdjust = positioning
    await handlers.get('velmora://close-requested')(null)
    await flushPromises()
    expect(core.named('preview_cue_stop')).toHaveLength(stops)
    expect(editorOf(w).state.cueAdjust).toBe(null)
    const sent = windowCall.mock.calls.filter(([op]) => op === 'closeRequestAnswer').map(([, a]) => a)
    expect(sent).toEqual([{ agree: true }])
  })

  it('关闭 with edits asks first; refusing closes nothing', async () => {
    message.mockResolvedValue(false)
    const w = await mountView(fakeCore({ preview_cue_stop: () => null }))
    await w.find('input.desc').setValue('未存')
    await w.findAll('.footer button').find((b) => b.text() === '关闭').trigger('click')
    await flushPromises()
    expect(message).toHaveBeenCalledWith(CLOSE_QUESTION, expect.anything())
    expect(currentWindow.close).not.toHaveBeenCalled()
    message.mockResolvedValue(true)
    await w.findAll('.footer button').find((b) => b.text() === '关闭').trigger('click')
    await flushPromises()
    expect(currentWindow.close).toHaveBeenCalledTimes(1)
  })

  it('the dismissed first-steps banner stays away after a reload', async () => {
    let w = await mountView(fakeCore())
    await w.find('.guide-ok').trigger('click')
    expect(w.find('.guide').exists()).toBe(false)
    w.unmount()
    w = await mountView(fakeCore())
    expect(w.find('.guide').exists()).toBe(false)
  })
})

describe('dialogs', () => {
  it('quick-open items are refused while there are unsaved edits', async () => {
    const w = await mountView(fakeCore())
    await w.find('input.desc').setValue('改')
    await w.findAll('button').find((b) => b.text() === '＋ 网页 / 程序').trigger('click')
    expect(w.find('.toast').text()).toBe('有未保存的改动，请先点保存再加快速打开')
    expect(editorOf(w).state.dialog).toBeNull()
  })

  it.each([
    ['an item with its own sound starts unticked', 0, 1, ['logo.png', 'logo.mp3'], false],
    ['a picture-only item starts ticked', 0, 1, ['logo.png'], true],
  ])('dubbing: %s', async (_, si, ii, files, ticked) => {
    const core = fakeCore()
    core.room.sections[si].items[ii].files = files
    const w = await mountView(core)
    editorOf(w).openDubText(si, ii)
    await flushPromises()
    expect(w.find('.dub-text input.gen').element.checked).toBe(ticked)
  })

  it('dubbing never overwrites a sound: refused on the main file, asked first for another item’s file', async () => {
    const core = fakeCore({ save_material_text: () => null, generate_dubbing: () => ({ name: 'logo.mp3' }) })
    core.room.sections[0].items[1].files = ['logo.png']
    core.room.sections[0].items.push({ ...core.room.sections[0].items[1], files: ['x.png', 'logo.mp3'], hotkey: '' })
    message.mockResolvedValue(false)
    const w = await mountView(core)
    editorOf(w).openDubText(0, 1)
    await flushPromises()
    await w.find('.dub-box').setValue('大家好')
    await w.find('.dub-text .ok').trigger('click')
    await flushPromises()
    expect(message).toHaveBeenCalledWith('本节已有文件「logo.mp3」，生成配音会覆盖它。继续？', expect.anything())
    expect(core.named('generate_dubbing')).toHaveLength(0)

    editorOf(w).closeDialog()
    core.room.sections[0].items[0].files = ['talk.mp3']
    editorOf(w).state.sections[0].items[0].files = ['talk.mp3']
    editorOf(w).openDubText(0, 0)
    await flushPromises()
    await w.find('.dub-text input.gen').setValue(true)
    await w.find('.dub-box').setValue('大家好')
    await w.find('.dub-text .ok').trigger('click')
    await flushPromises()
    expect(w.find('.dub-status').text()).toContain('「talk.mp3」')
    expect(core.named('generate_dubbing')).toHaveLength(0)
  })

  it('dubbing shows this item’s k/N after the status while it runs, then the done status alone', async () => {
    let finish
    const core = fakeCore({
      save_material_text: () => null,
      generate_dubbing: () => new Promise((r) => (finish = r)),
    })
    core.room.sections[0].items[1].files = ['logo.png']
    const w = await mountView(core)
    editorOf(w).openDubText(0, 1)
    await flushPromises()
    const progress = handlers.get('dubbing://progress')
    progress({ done: 1, total: 3, file: 'logo.png', section: '开场' }) // before the run: ignored
    await w.find('.dub-box').setValue('第一句。第二句。第三句。')
    await w.find('.dub-text .ok').trigger('click')
    await flushPromises()
    expect(w.find('.dub-status').text()).toBe('正在逐句合成配音 + 生成精确字幕…（联网，稍候；首次多句可能先下载音频组件）')
    progress({ done: 2, total: 3, file: 'logo.png', section: '开场' })
    await flushPromises()
    expect(w.find('.dub-status').text()).toMatch(/组件） 2\/3$/)
    for (const other of [{ file: 'x.png', section: '开场' }, { file: 'logo.png', section: '产品' }]) {
      progress({ done: 1, total: 9, ...other })
      await flushPromises()
      expect(w.find('.dub-status').text()).toMatch(/组件） 2\/3$/)
    }
    finish({ name: 'logo.mp3' })
    await flushPromises()
    expect(w.find('.dub-status').text()).toBe('✓ 配音+字幕已生成（字幕逐句卡准）；可在下框微调字幕，改好点「保存并关闭」')
    expect(w.find('.dub-count').exists()).toBe(false)
  })

  it('the link picker keeps a hotkey reference and moves a ticked candidate to the other moment', async () => {
    const core = fakeCore()
    core.room.sections[0].items[0].pull = ['ctrl+shift+z', '开场/logo.png']
    const w = await mountView(core)
    editorOf(w).openDialog('links', 0, 0, { which: 'pull' })
    await flushPromises()
    const row = w.findAll('.cand').find((r) => r.text().includes('logo.png'))
    await row.find('input.on-hide').trigger('change')
    await w.find('.link-picker .ok').trigger('click')
    const it = editorOf(w).state.sections[0].items[0]
    expect(it.pull).toEqual(['ctrl+shift+z'])
    expect(it.pull_on_hide).toEqual(['开场/logo.png'])
    expect(editorOf(w).state.dirty).toBe(true)
  })

  it('recording: a refused microphone is named; a capture without blocks offers no save; a block becomes a WAV item', async () => {
    const core = fakeCore({ record_audio: ({ audioBase64 }) => (atob(audioBase64).startsWith('RIFF') ? '旁白.wav' : 'bad') })
    const w = await mountView(core)
    const media = { getUserMedia: vi.fn(() => Promise.reject(new Error('NotAllowedError'))) }
    Object.defineProperty(navigator, 'mediaDevices', { value: media, configurable: true })
    let processor = null
    const node = () => ({ connect: vi.fn(), frequency: {}, gain: {} })
    globalThis.AudioContext = class {
      sampleRate = 16000
      destination = {}
      createMediaStreamSource = node
      createBiquadFilter = node
      createGain = node
      createScriptProcessor = () => (processor = node())
      close = () => Promise.resolve()
    }
    editorOf(w).openDialog('record', 0, 1, {})
    await flushPromises()
    await w.find('.rec-start').trigger('click')
    await flushPromises()
    expect(w.find('.rec-status').text()).toBe('无法访问麦克风：NotAllowedError（请检查系统的声音输入设备）')

    const track = { stop: vi.fn() }
    media.getUserMedia = vi.fn(() => Promise.resolve({ getTracks: () => [track] }))
    await w.find('.rec-start').trigger('click')
    await flushPromises()
    expect(media.getUserMedia).toHaveBeenCalledWith({ audio: { noiseSuppression: true, echoCancellation: false, autoGainControl: false } })
    await w.find('.rec-stop').trigger('click')
    expect(w.find('.rec-status').text()).toBe('没录到声音，再试一次')
    expect(track.stop).toHaveBeenCalled()
    expect(w.find('.record input').exists()).toBe(false)

    await w.find('.rec-start').trigger('click')
    await flushPromises()
    processor.onaudioprocess({ inputBuffer: { getChannelData: () => Float32Array.from([0, 0.5, -0.5]) } })
    await w.find('.rec-stop').trigger('click')
    expect(w.find('.rec-status').text()).toBe('录好了！给它起个文件名 → 保存')
    await w.find('.record input').setValue('旁白')
    await w.find('.record input').trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(core.named('record_audio')[0].args).toMatchObject({ sectionPath: '开场', filename: '旁白' })
    const it = editorOf(w).state.sections[0].items[1]
    expect(it.files).toEqual(['logo.png', 'logo.mp3', '旁白.wav'])
    expect(it.origins).toEqual(['', '', ''])
    expect(it.muted).toBe(false)
    expect(editorOf(w).state.dirty).toBe(true)
    delete globalThis.AudioContext
  })

  it('the pack dialog offers the disabled content only when there is some', async () => {
    const core = fakeCore()
    const w = await mountView(core)
    await w.findAll('button').find((b) => b.text() === '📦 打包到本地').trigger('click')
    expect(w.find('.pack').text()).toContain('连禁用一起打包（1 个小节、0 个素材）')
    await w.findAll('.pack button').find((b) => b.text() === '取消').trigger('click')
    editorOf(w).state.sections[1].enabled = true
    editorOf(w).state.sections[1].items[0].enabled = true
    await w.findAll('button').find((b) => b.text() === '📦 打包到本地').trigger('click')
    expect(w.find('.pack input[type=checkbox]').exists()).toBe(false)
    expect(w.find('.pack').text()).toContain('本直播间没有禁用的小节/素材，整包打包。')
  })

  // The switch flipped back leaves the items as saved: no unsaved edit; an
  // edit in between, or a save of the flipped items, is one.
  it.each([
    ['off and on again', [], false],
    ['with an edit in between', ['desc'], true],
    ['with a save of the flipped items in between', ['save'], true],
  ])('the subtitle switch %s', async (_, between, dirty) => {
    const core = fakeCore({ set_subtitle_settings: () => null, save_room: () => [] })
    core.room.subtitle_on = true
    for (const sec of core.room.sections) for (const it of sec.items) it.subtitle = true
    const w = await mountView(core)
    const flip = async () => {
      const box = w.findAll('.ws-bar input[type=checkbox]')[0]
      box.element.checked = !box.element.checked
      await box.trigger('change')
      await flushPromises()
    }
    const status = () => w.find('.footer .status').text()
    await flip()
    expect(status()).toBe('● 有未保存的改动')
    for (const step of between) {
      if (step === 'desc') await w.find('input.desc').setValue('改一下')
      if (step === 'save') await editorOf(w).save()
      await flushPromises()
    }
    await flip()
    expect(editorOf(w).state.dirty).toBe(dirty)
    expect(status() === '● 有未保存的改动').toBe(dirty)
    expect(core.named('set_subtitle_settings').map((c) => c.args.subtitleOn)).toEqual([false, true])
  })

  it('the subtitle switch saves the settings and sets every item; the diagnostics tab opens the panel', async () => {
    const core = fakeCore({ set_subtitle_settings: () => null, get_diagnostics: () => '诊断' })
    const w = await mountView(core)
    const box = w.findAll('.ws-bar input[type=checkbox]')[0]
    box.element.checked = true
    await box.trigger('change')
    await flushPromises()
    expect(core.named('set_subtitle_settings')[0].args).toMatchObject({ subtitleOn: true, subtitleScreen: false, style: { font_size: 30 } })
    expect(editorOf(w).state.sections.flatMap((s) => s.items.map((i) => i.subtitle))).toEqual([true, true, true, true])
    await handlers.get('velmora://settings-tab')('diag')
    await flushPromises()
    expect(w.find('.diag-text').element.value).toBe('诊断')
  })
})

describe('the keyboard', () => {
  // Escape as a key reaches the page: on the focused element, bubbling.
  const escape = (extra = {}) =>
    (document.activeElement || document.body).dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true, ...extra }))

  it.each([
    ['＋ 新建', '', '新直播间名'],
    ['重命名', '开场直播间', '改名为…'],
  ])('%s puts the focus in the name field; Escape leaves it', async (button, prefilled, placeholder) => {
    const core = fakeCore({ add_room: () => ['A', 'B'], download_sample_materials: () => 0, switch_room_cmd: () => null, rename_room: () => ['B'] })
    core.room.name = '开场直播间'
    const w = await mountView(core)
    await w.findAll('.room-bar button').find((b) => b.text() === button).trigger('click')
    await flushPromises()
    const field = w.find('input.room-name')
    expect(document.activeElement).toBe(field.element)
    expect([field.element.value, field.attributes('placeholder')]).toEqual([prefilled, placeholder])
    // A rename's old name is selected: what is typed replaces it.
    expect(field.element.selectionEnd - field.element.selectionStart).toBe(prefilled.length)
    escape()
    await flushPromises()
    expect(w.find('input.room-name').exists()).toBe(false)
  })

  it.each([
    ['links', 0, 0, { which: 'pull' }, '.link-picker'],
    ['sfx', 0, 0, { which: 'in' }, '.modal-box'],
    ['quickOpen', 0, null, {}, '.modal-box'],
    ['record', 0, 1, {}, '.record'],
    ['preview', 0, 1, {}, '.modal-box'],
    ['dub', 0, 1, {}, '.dub-text'],
    ['subStyle', null, null, {}, '.sub-style'],
    ['diag', null, null, {}, '.modal-box'],
    ['templates', null, null, {}, '.anim-templates'],
    ['cues', null, null, {}, '.cue-positions'],
    ['pack', null, null, {}, '.pack'],
  ])('Escape closes the %s dialog, also after a click inside it', async (kind, si, ii, extra, inside) => {
    const w = await mountView(fakeCore({ get_link_insert_cues: () => [], get_diagnostics: () => '诊断' }))
    editorOf(w).openDialog(kind, si, ii, extra)
    await flushPromises()
    const box = w.find(inside)
    expect(box.exists()).toBe(true)
    await box.trigger('mousedown')
    await box.trigger('click')
    escape()
    await flushPromises()
    expect(editorOf(w).state.dialog).toBeNull()
    expect(w.find('.modal-box').exists()).toBe(false)
  })

  it('Escape closes what is on top first: the marker picker, then the dubbing dialog', async () => {
    const w = await mountView(fakeCore())
    editorOf(w).openDubText(0, 1)
    await flushPromises()
    await w.findAll('.dub-text button').find((b) => b.text().includes('插入素材')).trigger('click')
    expect(w.find('.picker').exists()).toBe(true)
    escape()
    await flushPromises()
    expect([w.find('.picker').exists(), w.find('.dub-text').exists()]).toEqual([false, true])
    escape()
    await flushPromises()
    expect(w.find('.dub-text').exists()).toBe(false)
  })

  // Typed text and subtitles are the operator's work: Escape asks before it
  // throws them away (the editor's close question); saved ones close at once.
  it.each([
    ['text', '.dub-box'],
    ['subtitles', 'textarea.srt'],
  ])('Escape in the dubbing dialog asks first when its %s are not saved', async (_, box) => {
    const core = fakeCore({ get_material_text: () => '旧文字', get_material_file: () => '', save_material_text: () => null })
    const w = await mountView(core)
    editorOf(w).openDubText(0, 1)
    await flushPromises()
    escape()
    await flushPromises()
    expect([w.find('.dub-text').exists(), message.mock.calls.length]).toEqual([false, 0])

    editorOf(w).openDubText(0, 1)
    await flushPromises()
    await w.find(box).setValue('新打的字')
    message.mockResolvedValue(false)
    escape()
    await flushPromises()
    expect(message).toHaveBeenCalledWith(CLOSE_QUESTION, expect.objectContaining({ title: '关闭', okLabel: '关闭', cancelLabel: '取消' }))
    expect(w.find('.dub-text').exists()).toBe(true)
    expect(w.find(box).element.value).toBe('新打的字')
    message.mockResolvedValue(true)
    escape()
    await flushPromises()
    expect(w.find('.dub-text').exists()).toBe(false)
    expect(core.named('save_material_text')).toEqual([])
  })

  it('Escape stops a running cue positioning as 关闭 does', async () => {
    const entry = { kind: 'pull', cue_key: 'k', src_section: '开场', src_item: '片头', tgt_section: '开场', tgt_item: '标志', pos: null, size: null }
    const core = fakeCore({ get_link_insert_cues: () => [entry], preview_cue_start: () => null, preview_cue_stop: () => null })
    const w = await mountView(core)
    editorOf(w).openDialog('cues')
    await flushPromises()
    await w.findAll('.cue-positions button').find((b) => b.text() === '📐 定位').trigger('click')
    await flushPromises()
    expect(editorOf(w).state.cueAdjust).toBe('k')
    escape()
    await flushPromises()
    expect([editorOf(w).state.dialog, editorOf(w).state.cueAdjust, core.named('preview_cue_stop').length]).toEqual([null, null, 1])
  })

  it.each([
    ['ends an input method’s composition', { isComposing: true }],
    ['was taken by a field', {}, (ev) => ev.preventDefault()],
  ])('an Escape that %s leaves the dialog open', async (_, extra, first) => {
    const w = await mountView(fakeCore())
    editorOf(w).openDialog('subStyle')
    await flushPromises()
    const taker = first ? (ev) => first(ev) : null
    if (taker) document.body.addEventListener('keydown', taker)
    escape(extra)
    await flushPromises()
    if (taker) document.body.removeEventListener('keydown', taker)
    expect(w.find('.sub-style').exists()).toBe(true)
  })

  it('Escape does not close the quick-open editor while its file is written', async () => {
    let finish
    const core = fakeCore({ create_open_material: () => new Promise((r) => (finish = r)) })
    const w = await mountView(core)
    editorOf(w).openQuickOpen(0, null)
    await flushPromises()
    await w.find('.qo-name').setValue('官网')
    await w.find('.quick-open textarea').setValue('https://example.com')
    await w.find('.quick-open .ok').trigger('click')
    escape()
    await flushPromises()
    expect(w.find('.modal-box').exists()).toBe(true)
    finish('官网.open')
    await flushPromises()
    expect(w.find('.modal-box').exists()).toBe(false)
  })
})

describe('peeks', () => {
  // The overlay ends a peek by itself (a silent picture's time runs out, or
  // its close button) and says so with peek-finish: the editor stops it in
  // the program, which hides the peeked window; a stop of the editor's own
  // afterwards, or a second word, has nothing left to stop.
  it('a peek that ends in its overlay is stopped in the program once', async () => {
    const core = fakeCore({ preview_hotkey_start: () => null, preview_hotkey_stop: () => null })
    const w = await mountView(core)
    const editor = editorOf(w)
    await editor.peek('ctrl+alt+1')
    expect(editor.state.peek).toBe('ctrl+alt+1')
    handlers.get('velmora://peek-finish')(null)
    await flushPromises()
    expect([editor.state.peek, core.named('preview_hotkey_stop').length]).toEqual([null, 1])
    await editor.stopPeek()
    handlers.get('velmora://peek-finish')(null)
    await flushPromises()
    expect(core.named('preview_hotkey_stop').length).toBe(1)
  })
})

describe('section titles', () => {
  it('typing in a title renumbers it and keeps the caret where the typing is', async () => {
    const w = await mountView(fakeCore())
    const title = w.findAll('input.title')[1]
    const el = title.element
    el.value = '7. 产x品' // typed over an old number, the caret behind "x"
    el.setSelectionRange(5, 5)
    await title.trigger('input')
    expect(editorOf(w).state.sections[1].title).toBe('0002 产x品')
    expect(el.value).toBe('0002 产x品')
    expect(el.selectionStart).toBe('0002 产x'.length)
  })
})

describe('small switches', () => {
  it('the clear button empties a hotkey; deleting a section asks and renumbers; links changed elsewhere are copied while clean', async () => {
    message.mockResolvedValue(true)
    const core = fakeCore()
    const w = await mountView(core)
    const row = w.findAll('.item-row')[0]
    await row.find('.hk-clear').trigger('click')
    expect(editorOf(w).state.sections[0].items[0].hotkey).toBe('')

    await w.findAll('fieldset.section')[0].findAll('legend button').find((b) => b.text() === '✕').trigger('click')
    await flushPromises()
    expect(message.mock.calls.at(-1)[0]).toBe('确定删除小节「0001 开场」吗？\n（从大纲移除；磁盘上它的素材文件夹会保留、不删文件）')
    expect(editorOf(w).state.sections.map((s) => s.title)).toEqual(['0001 产品'])

    const w2 = await mountView(fakeCore())
    core.room.sections[0].items[1].linked = true
    invoke.mockImplementation((name) => Promise.resolve(name === 'get_room' ? JSON.parse(JSON.stringify(core.room)) : null))
    await handlers.get('velmora://links-updated')(null)
    await flushPromises()
    expect(editorOf(w2).state.sections[0].items[1].linked).toBe(true)
  })
})

// Flags written outside the editor (the phone's link switch and recordings,
// an overlay's loop button) while the editor holds unsaved edits: the view
// shows them and its save carries them; a flag the operator changed and has
// not saved yet is kept.
describe('flags changed elsewhere', () => {
  it('reach an editor with unsaved edits, moved items too, and its save keeps them', async () => {
    const core = fakeCore()
    const w = await mountView(core)
    const editor = editorOf(w)
    // Unsaved: the sections swapped, and the operator unlinks the intro.
    editor.moveSection(1, -1)
    const intro = editor.state.sections[1].items[0]
    intro.linked = false
    editor.touch()
    // Elsewhere: the logo's loop on (an overlay), the product's sound unlinked
    // (the phone), the intro's section recording cleared; the intro's link untouched.
    core.room.sections[0].items[1].loop_play = true
    core.room.sections[1].items[0].linked = false
    core.room.sections[0].has_recording = false
    await handlers.get('velmora://links-updated')(null)
    await flushPromises()
    const [product, opening] = editor.state.sections
    expect(opening.items[1].loop_play).toBe(true)
    expect(product.items[0].linked).toBe(false)
    expect(opening.has_recording).toBe(false)
    expect(intro.linked).toBe(false) // the operator's own edit stays
    expect(editor.state.dirty).toBe(true)
    await editor.save()
    const sent = core.named('save_room').at(-1).args.sections
    expect(sent.map((sec) => sec.path)).toEqual(['产品', '开场'])
    expect([sent[1].items[1].loop_play, sent[0].items[0].linked, sent[1].items[0].linked]).toEqual([true, false, false])
  })
})

describe('quick-open files waiting for confirmation', () => {
  // A core whose waiting list is the given array; confirm_run_file removes the entry.
  function runCore(list, extra = {}) {
    const core = fakeCore({
      list_unconfirmed_run_files: (_a, c) => c.waiting.map((e) => ({ ...e })),
      confirm_run_file: ({ section, file }, c) => {
        c.waiting = c.waiting.filter((e) => e.section !== section || e.file !== file)
        return null
      },
      ...extra,
    })
    core.waiting = list
    return core
  }
  const rowsOf = (w) => w.findAll('.run-row').map((r) => [r.find('.run-section').text(), r.find('.run-file').text(), r.find('.run-command').text()])

  it('lists the files as plain text and confirming one calls the core and reloads the list', async () => {
    const core = runCore([
      { section: '0001 开场', file: 'obs.txt', command: '<img src=x onerror=alert(1)> --scene 开场' },
      { section: '', file: 'top.txt', command: 'bash go.sh' },
    ])
    const w = await mountView(core)
    expect(w.find('.run-confirm').text()).toContain('以下快捷打开文件来自导入的直播间，确认前不会运行：')
    expect(rowsOf(w)).toEqual([
      ['0001 开场', 'obs.txt', '<img src=x onerror=alert(1)> --scene 开场'],
      ['（直播间目录）', 'top.txt', 'bash go.sh'],
    ])
    expect(w.find('.run-confirm img').exists()).toBe(false)

    await w.findAll('.run-row')[0].find('button.run-ok').trigger('click')
    await flushPromises()
    // Confirmed in the room the list shows.
    expect(core.named('confirm_run_file').map((c) => c.args)).toEqual([{ section: '0001 开场', file: 'obs.txt', room: '演示' }])
    expect(rowsOf(w)).toEqual([['（直播间目录）', 'top.txt', 'bash go.sh']])

    await w.find('button.run-ok').trigger('click')
    await flushPromises()
    expect(core.named('confirm_run_file').at(-1).args).toEqual({ section: '', file: 'top.txt', room: '演示' })
    expect(w.find('.run-confirm').exists()).toBe(false)
  })

  it('an error answer shows its text; a refused confirmation keeps the row and says why', async () => {
    const w = await mountView(
      fakeCore({
        list_unconfirmed_run_files: () => {
          throw '待确认列表无法读取：权限不足'
        },
      }),
    )
    expect(w.find('.run-confirm').text()).toContain('待确认列表无法读取：权限不足')
    expect(w.findAll('.run-row')).toHaveLength(0)

    const core = runCore([{ section: 's', file: 'a.txt', command: 'x' }], {
      confirm_run_file: () => {
        throw '文件已变'
      },
    })
    const w2 = await mountView(core)
    await w2.find('button.run-ok').trigger('click')
    await flushPromises()
    expect(w2.find('.toast').text()).toContain('文件已变')
    expect(rowsOf(w2)).toEqual([['s', 'a.txt', 'x']])
  })

  it.each([
    ['refresh', (w) => handlers.get('velmora://refresh')(null)],
    ['room switched', (w) => handlers.get('velmora://room-switched')('别的间')],
    [
      'room switched while edits are pending',
      async (w) => {
        await w.find('input.desc').setValue('改')
        await handlers.get('velmora://room-switched')('别的间')
      },
    ],
    ['save', () => ctrlS()],
  ])('the list is read again on %s', async (_name, act) => {
    const core = runCore([])
    const w = await mountView(core)
    expect(w.find('.run-confirm').exists()).toBe(false)
    core.waiting = [{ section: 's', file: 'new.txt', command: 'obs' }]
    await act(w)
    await flushPromises()
    expect(rowsOf(w)).toEqual([['s', 'new.txt', 'obs']])
  })

  it('a slow older answer does not replace a newer one', async () => {
    const pending = []
    const core = fakeCore({ list_unconfirmed_run_files: () => new Promise((r) => pending.push(r)) })
    const w = await mountView(core)
    await handlers.get('velmora://refresh')(null)
    await flushPromises()
    expect(pending.length).toBeGreaterThanOrEqual(2)
    pending.at(-1)([{ section: 's', file: 'newer.txt', command: 'b' }])
    await flushPromises()
    pending[0]([{ section: 's', file: 'older.txt', command: 'a' }])
    await flushPromises()
    expect(rowsOf(w)).toEqual([['s', 'newer.txt', 'b']])
  })
})

describe('window geometry', () => {
  it('moves and resizes save the geometry once they settle, in unscaled pixels', async () => {
    const core = fakeCore({ save_settings_win: () => null })
    currentWindow.outerPosition.mockResolvedValueOnce({ x: 300, y: 150 })
    currentWindow.scaleFactor.mockResolvedValueOnce(1.5)
    await mountView(core)
    handlers.get('velmora://window-moved')(null)
    vi.advanceTimersByTime(200)
    window.dispatchEvent(new Event('resize'))
    vi.advanceTimersByTime(200)
    handlers.get('velmora://window-moved')(null)
    vi.advanceTimersByTime(399)
    await flushPromises()
    expect(core.named('save_settings_win')).toHaveLength(0)
    vi.advanceTimersByTime(1)
    await flushPromises()
    expect(core.named('save_settings_win').map((c) => c.args)).toEqual([{ x: 200, y: 100, w: 640, h: 453 }])

    handlers.get('velmora://window-moved')(null)
    vi.advanceTimersByTime(400)
    await flushPromises()
    expect(core.named('save_settings_win')).toHaveLength(2)
  })
})

// A full disk: the core answers "设置无法保存：…" and keeps what it had; the
// status line says so for each of the settings this view saves.
describe('refused settings saves', () => {
  it('each refusal shows its error in the status line', async () => {
    const refusal = '设置无法保存：No space left on device'
    const refuse = () => {
      throw refusal
    }
    const core = fakeCore({
      set_subtitle_settings: refuse,
      set_slideshow_settings: refuse,
      set_anim_templates: refuse,
      save_settings_win: refuse,
    })
    const w = await mountView(core)
    const ed = editorOf(w)
    const saves = [
      ['set_subtitle_settings', () => ed.pushSubtitle()],
      ['set_slideshow_settings', () => ed.pushSlideshow()],
      ['set_anim_templates', () => ed.saveTemplates()],
      [
        'save_settings_win',
        async () => {
          handlers.get('velmora://window-moved')(null)
          vi.advanceTimersByTime(400)
          await flushPromises()
        },
      ],
    ]
    for (const [name, save] of saves) {
      ed.state.status = ''
      await save()
      await flushPromises()
      expect(core.named(name)).toHaveLength(1)
      expect(w.find('.status').text()).toBe('✗ ' + refusal)
    }
  })

  // The operator's click on the bar's box: the refusal is still in the footer
  // once everything the click started has settled.
  it.each([
    ['轮播循环', 'set_slideshow_settings', ['✗ 设置无法保存：满']],
    ['字幕总开关', 'set_subtitle_settings', ['● 有未保存的改动', '✗ 设置无法保存：满']],
  ])('a click on %s shows the refusal', async (label, name, footer) => {
    const core = fakeCore({
      [name]: () => {
        throw '设置无法保存：满'
      },
    })
    const w = await mountView(core)
    const box = w.findAll('.ws-bar label').find((l) => l.text().includes(label)).find('input')
    await box.setValue(!box.element.checked)
    await flushPromises()
    expect(core.named(name)).toHaveLength(1)
    expect(w.findAll('.footer .status').map((s) => s.text())).toEqual(footer)
  })
})

// Bounded generously: a room of 2,000 items takes a while to mount in this DOM
// on a loaded machine; nothing here is timed.
describe('a big room', { timeout: 60_000 }, () => {
  // 50 sections × 40 items, unfolded; the titles of sections 10 and 11 form a
  // take group. Nothing is measured in this DOM, so the view works from its
  // estimates: a section is about 1,350 px, its first row about 190 px down.
  function bigCore(sectionCount = 50, itemCount = 40) {
    const core = fakeCore()
    const proto = answer().sections[0]
    const item = proto.items[1]
    core.room.sections = Array.from({ length: sectionCount }, (_, s) => ({
      ...proto,
      title: s === 10 || s === 11 ? `开场#${s}` : `小节${s + 1}`,
      path: `s${s + 1}`,
      come_in_key: '',
      collapsed: false,
      items: Array.from({ length: itemCount }, (_, i) => ({ ...item, id: i + 1, hotkey: '', desc: `素材${s + 1}-${i + 1}` })),
    }))
    return core
  }
  const rowsOn = (w) => w.findAll('tr.item-row').map((r) => `${r.element.closest('fieldset').dataset.si}/${r.element.dataset.ii}`)
  async function scrollTo(w, top) {
    const sc = w.find('.scroller').element
    Object.defineProperty(sc, 'clientHeight', { value: 600, configurable: true })
    sc.scrollTop = top
    await w.find('.scroller').trigger('scroll')
    await flushPromises()
  }

  it('builds only the rows in view, and those of a section scrolled to', async () => {
    const w = await mountView(bigCore())
    const first = rowsOn(w)
    expect(first.length).toBeGreaterThan(10)
    expect(first.length).toBeLessThan(60)
    expect(first.every((r) => r.startsWith('0/'))).toBe(true)
    expect(w.findAll('fieldset.section').length).toBeLessThanOrEqual(2)

    await scrollTo(w, 20 * 1350 + 190 + 10 * 28)
    const there = rowsOn(w)
    expect(there).toContain('20/10')
    expect(there.some((r) => r.startsWith('0/'))).toBe(false)
    expect(there.length).toBeLessThan(100)
    // The page keeps the list's whole height, built or not.
    const gaps = w.findAll('.blocks > .gap').map((g) => parseFloat(g.element.style.height))
    expect(gaps.length).toBe(2)
    expect(gaps[0]).toBeGreaterThan(19 * 1000)
  })

  it('builds the rows ahead of the scroll while idle, and lets those far behind go', async () => {
    const w = await mountView(bigCore())
    // Row 10 of section 20 at the top of the view, scrolling down.
    await scrollTo(w, 20 * 1350 + 190 + 10 * 28)
    const now = rowsOn(w)
    expect(now).toContain('20/10')
    expect(now).not.toContain('20/40')
    expect(now.length).toBeLessThan(40) // the view and a notch either side
    const idle = async () => {
      for (let k = 0, before = ''; k < 200 && rowsOn(w).join() !== before; k++) {
        before = rowsOn(w).join()
        await vi.advanceTimersByTimeAsync(100)
      }
    }
    await idle()
    // Three views ahead: the rest of section 20 and all of 21.
    const ahead = rowsOn(w)
    expect(ahead).toEqual(expect.arrayContaining(['20/0', '20/39', '21/0', '21/39']))
    expect(ahead).not.toContain('19/39')
    expect(ahead).not.toContain('22/0')

    // Turned up, a page at a time: what lies ahead above is built, and what
    // the view left far below goes.
    for (let k = 1; k <= 2; k++) await scrollTo(w, 20 * 1350 + 190 + 10 * 28 - k * 600)
    await idle()
    const back = rowsOn(w)
    expect(back).toEqual(expect.arrayContaining(['18/0', '18/39', '19/0', '19/39', '20/0']))
    expect(back).not.toContain('17/39')
    expect(back).not.toContain('20/39')
    expect(back).not.toContain('21/0')
  })

  it('a focused field stays on the page, focused and typed into, when its row scrolls away; the edit is saved', async () => {
    const core = bigCore()
    const w = await mountView(core)
    const desc = w.find('tr.item-row[data-ii="1"] input.desc')
    desc.element.focus()
    await desc.trigger('focusin')
    await scrollTo(w, 30 * 1350)
    expect(desc.element.isConnected).toBe(true)
    expect(document.activeElement).toBe(desc.element)
    await desc.setValue('改了')
    expect(rowsOn(w)).toContain('0/1')
    expect(rowsOn(w)).toContain('30/5')
    await ctrlS()
    expect(core.named('save_room')[0].args.sections[0].items[1].desc).toBe('改了')
  })

  it('the rows next to the focused one are built, so Tab and Shift+Tab find them', async () => {
    const w = await mountView(bigCore())
    const last = rowsOn(w).at(-1).split('/').map(Number)
    const button = w.findAll(`tr.item-row[data-ii="${last[1]}"] td.ops button`).at(-1)
    button.element.focus()
    await button.trigger('focusin')
    await flushPromises()
    expect(rowsOn(w)).toEqual(expect.arrayContaining([`0/${last[1] + 1}`, `0/${last[1] + 2}`]))
  })

  it('a row built by scrolling edits the item it shows, and so does the row an item moved to', async () => {
    const core = bigCore()
    const w = await mountView(core)
    await scrollTo(w, 20 * 1350 + 190 + 10 * 28)
    const row = (ii) => w.find(`fieldset.section[data-si="20"] tr.item-row[data-ii="${ii}"]`)
    const click = (ii, text) => row(ii).findAll('button').find((b) => b.text() === text).trigger('click')
    expect(row(10).find('input.desc').element.value).toBe('素材21-11')

    await row(10).find('input.desc').setValue('改了')
    await row(10).find('td:first-child input').setValue(false)
    await row(10).find('select.anim').setValue('3')
    const insert = row(10).findAll('input[type="checkbox"]').at(-1)
    await insert.setValue(true)
    await click(10, '🔊')
    await click(10, '🔁')
    await click(10, '从头')
    await click(10, '不动')
    const hk = row(10).find('.hk-input')
    await hk.trigger('focus')
    await hk.trigger('keydown', { code: 'KeyK', key: 'K', ctrlKey: true, altKey: true })
    await hk.trigger('blur')
    // Moved up: the row above now shows it, and its buttons act on it.
    await click(10, '▲')
    await flushPromises()
    expect(row(9).find('input.desc').element.value).toBe('改了')
    expect(row(10).find('input.desc').element.value).toBe('素材21-10')
    expect(row(9).find('.hk-input').element.value).toBe('ctrl+alt+k')
    await click(9, '消失')
    await row(9).find('.hk-clear').trigger('click')

    await ctrlS()
    const items = core.named('save_room')[0].args.sections[20].items
    expect(items[9]).toMatchObject({
      desc: '改了', enabled: false, anim_id: 3, insert_play: true, muted: true, loop_play: true,
      restart_on_show: false, disappear_on_end: false, hotkey: '',
    })
    const untouched = { enabled: true, anim_id: null, insert_play: false, muted: null, loop_play: false, restart_on_show: true, disappear_on_end: false, hotkey: '' }
    expect(items[10]).toMatchObject({ desc: '素材21-10', ...untouched })
    expect(items[11]).toMatchObject({ desc: '素材21-12', ...untouched })
    expect(core.named('save_room')[0].args.sections[0].items[10]).toMatchObject({ desc: '素材1-11', ...untouched })
  })

  it('sections folded away are not built; a folded section has no rows', async () => {
    const core = bigCore(14, 3)
    core.room.sections[2].collapsed = true
    localStorage.setItem('velmora:foldedGroups:演示', JSON.stringify(['开场']))
    const w = await mountView(core)
    await scrollTo(w, 2600)
    const shown = w.findAll('fieldset.section').map((f) => Number(f.element.dataset.si))
    expect(shown).toContain(9)
    expect(shown).toContain(12)
    expect(shown).not.toContain(10)
    expect(shown).not.toContain(11)
    expect(w.find('.folded-group').text()).toContain('开场（2 个同名副本小节 · 已折叠成一行）')
    await scrollTo(w, 0)
    expect(w.find('fieldset[data-si="2"]').exists()).toBe(true)
    expect(w.find('fieldset[data-si="2"] tr.item-row').exists()).toBe(false)
  })
})

describe('a room loaded blank', () => {
  // The room on air as get_room answers it when its folder went away, or its
  // outline cannot be read: no sections, and why.
  const gone = '直播间目录 /ws/直播间_演示 不存在，直播间按空白载入：若是被移走或改了名，请把它放回原处后重新选这个直播间；若确实不要了，可以删除这个直播间，或在这里重新编辑后保存'

  it('shows why in place of the empty room, and a later load without a problem clears it', async () => {
    const core = fakeCore()
    core.room.sections = []
    core.room.load_problem = gone
    const w = await mountView(core)
    expect(w.find('.load-problem').text()).toBe('⚠️ ' + gone)
    expect(w.find('.empty').exists()).toBe(false)
    core.room = answer()
    await editorOf(w).load()
    await flushPromises()
    expect(w.find('.load-problem').exists()).toBe(false)
  })

  it('picked in the room selector: the problem shows, and the footer of the room left goes', async () => {
    const core = fakeCore({
      switch_room_cmd: ({ name }) => {
        core.room = { ...answer(), name, sections: [], load_problem: gone.replaceAll('演示', name) }
        return null
      },
    })
    const w = await mountView(core)
    editorOf(w).state.status = '✓ 已保存'
    await editorOf(w).selectRoom('空房')
    await flushPromises()
    expect(core.named('switch_room_cmd').map((c) => c.args)).toEqual([{ name: '空房' }])
    expect(w.find('.load-problem').text()).toContain('直播间目录 /ws/直播间_空房 不存在')
    expect(w.find('.empty').exists()).toBe(false)
    expect(w.find('.status').text()).toBe('')
  })
})

describe('sample materials and missing files', () => {
  it('with no download service a new room says nothing of samples; 下载示例 says so plainly', async () => {
    fakeCore({
      add_room: () => null,
      switch_room_cmd: () => null,
      download_sample_materials: () => {
        throw NO_SAMPLE_SERVICE
      },
    })
    const w = await mountView()
    await editorOf(w).addRoom('直播间2')
    await flushPromises()
    expect(w.find('.status').text()).toBe('')
    await editorOf(w).downloadSamples()
    await flushPromises()
    expect(w.find('.status').text()).toBe(NO_SAMPLE_SERVICE)
    expect(w.find('.status').text()).not.toContain('VELMORA')
  })

  it('a new room whose samples cannot come says so, and why', async () => {
    const reason = '下载失败: Couldn\'t connect to server'
    fakeCore({
      add_room: () => null,
      switch_room_cmd: () => null,
      download_sample_materials: () => {
        throw reason
      },
    })
    const w = await mountView()
    await editorOf(w).addRoom('直播间2')
    await flushPromises()
    expect(w.find('.status').text()).toBe(`（示例素材下载失败，可联网后点「下载示例」补下）：${reason}`)
  })

  it('marks the chip of a file get_room found missing from the section folder', async () => {
    const core = fakeCore()
    for (const sec of core.room.sections) for (const it of sec.items) it.missing = []
    const it0 = core.room.sections[0].items.find((it) => it.files.length)
    it0.missing = [it0.files[0]]
    const w = await mountView()
    const chips = w.findAll('.chip.missing')
    expect(chips).toHaveLength(1)
    expect(chips[0].find('.fname').text()).toBe(it0.files[0])
    expect(chips[0].attributes('title')).toContain('直播间目录里没有这个文件')
  })
})
