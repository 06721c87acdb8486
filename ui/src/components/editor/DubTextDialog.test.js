import { describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { reactive } from 'vue'

const handlers = new Map()
vi.mock('../../lib/bridge.js', () => ({
  invoke: vi.fn((name) => Promise.resolve(name === 'generate_dubbing' ? { name: '尾图.mp3', cached: false } : '')),
  listen: vi.fn((name, fn) => {
    handlers.set(name, fn)
    return () => handlers.delete(name)
  }),
  message: vi.fn(() => Promise.resolve(true)),
}))
import { invoke } from '../../lib/bridge.js'
import DubTextDialog from './DubTextDialog.vue'

// The dialog's commands name the section's folder as the recorder and the file
// copy do: a saved section's path, else the folder its title gives.
describe('dubbing dialog section folder', () => {
  const cases = [
    { name: 'a section never saved', section: { path: '', title: '3. 结尾' }, folder: '结尾' },
    { name: 'a saved section', section: { path: '结尾_2', title: '3. 结尾' }, folder: '结尾_2' },
  ]
  for (const c of cases) {
    it(c.name, async () => {
      invoke.mockClear()
      const state = reactive({
        workspace: '/ws', room: 'A', graphic: false, runMarks: {},
        sections: [{ ...c.section, items: [{ desc: '尾图', files: ['尾图.png'], origins: [''] }] }],
      })
      const editor = { state, closeDialog: vi.fn(), touch: vi.fn(), stopPeek: vi.fn(), setGraphic: vi.fn() }
      const w = mount(DubTextDialog, { props: { dialog: { si: 0, ii: 0 } }, global: { provide: { editor } } })
      await flushPromises()
      await w.find('textarea').setValue('欢迎来到直播间。')
      await w.find('button.ok').trigger('click')
      await flushPromises()
      const sent = invoke.mock.calls.filter(([, args]) => args && 'sectionPath' in args)
      expect(sent.map(([name]) => name)).toEqual(expect.arrayContaining(['get_material_text', 'save_material_text', 'generate_dubbing']))
      for (const [name, args] of sent) expect([name, args.sectionPath]).toEqual([name, c.folder])
      // The writers name the room the dialog was opened in; a switch meanwhile gets nothing.
      for (const [name, args] of sent.filter(([n]) => !n.startsWith('get_'))) expect([name, args.room]).toEqual([name, 'A'])
      w.unmount()
    })
  }
})

// The text and subtitle files of the open dialog's item, as the core holds
// them: reads answer the disk; a save carrying `loaded` is refused, as the
// core refuses it, when the file holds something else.
function fakeDisk(files) {
  const disk = { ...files }
  const changed = (extra = {}) =>
    handlers.get('velmora://material-changed')?.({ room: 'A', sectionPath: '讲解', primaryFile: 'talk.webm', ...extra })
  invoke.mockReset()
  invoke.mockImplementation((name, args) => {
    if (name === 'get_material_text') return Promise.resolve(disk.txt ?? '')
    if (name === 'get_material_file') return Promise.resolve(disk[args.ext] ?? '')
    if (name === 'save_material_text' || name === 'save_material_file') {
      const ext = name === 'save_material_text' ? 'txt' : args.ext
      if ('loaded' in args && args.loaded !== (disk[ext] ?? ''))
        return Promise.reject(`没有保存：文件「talk.${ext}」已在别处改动，请重新打开后再改`)
      disk[ext] = name === 'save_material_text' ? args.text : args.content
      return Promise.resolve(null)
    }
    if (name === 'generate_subtitle') {
      // The writer tells the pages once its file landed, before it answers.
      disk.srt = srt('识别出的第一句')
      changed()
      return Promise.resolve({ name: 'talk.srt', cached: false })
    }
    return Promise.reject(`Command ${name} not found`)
  })
  return { disk, changed }
}
const srt = (line) => `1\n00:00:00,000 --> 00:00:02,000\n${line}\n`

async function openDialog() {
  const state = reactive({
    workspace: '/ws', room: 'A', graphic: false, runMarks: {},
    sections: [{ path: '讲解', title: '1. 讲解', items: [{ desc: '讲解视频', files: ['talk.webm'], origins: [''] }] }],
  })
  const editor = {
    state, closeDialog: vi.fn(), touch: vi.fn(), stopPeek: vi.fn(), setGraphic: vi.fn(),
    askDiscard: vi.fn(() => Promise.resolve(false)),
  }
  const w = mount(DubTextDialog, { props: { dialog: { si: 0, ii: 0 } }, global: { provide: { editor } } })
  await flushPromises()
  return { w, editor }
}
const fields = (w) => ({ text: w.find('textarea.dub-box').element.value, srt: w.find('textarea.srt').element.value })
const saves = (name) => invoke.mock.calls.filter(([n]) => n === name).map(([, a]) => a)

describe('the 文字 dialog follows its files while open', () => {
  it('an unedited dialog takes what was written for its item, never for another, and saves over that', async () => {
    const { disk, changed } = fakeDisk({ txt: '旧稿', srt: srt('旧字幕') })
    const { w, editor } = await openDialog()
    expect(fields(w)).toEqual({ text: '旧稿', srt: srt('旧字幕') })
    disk.srt = srt('别处生成的字幕')
    disk.txt = '别处改的稿'
    for (const other of [{ primaryFile: 'two.webm' }, { sectionPath: '结尾' }, { room: 'B' }]) {
      changed(other)
      await flushPromises()
      expect(fields(w)).toEqual({ text: '旧稿', srt: srt('旧字幕') })
    }
    changed()
    await flushPromises()
    expect(fields(w)).toEqual({ text: '别处改的稿', srt: srt('别处生成的字幕') })
    expect(w.find('.dub-stale').exists()).toBe(false)
    // Nothing typed: Escape closes without a question.
    await w.vm.escape()
    expect([editor.askDiscard.mock.calls.length, editor.closeDialog.mock.calls.length]).toEqual([0, 1])
    // A hand edit of the file shows when the window is back in front.
    disk.srt = srt('手改的字幕')
    window.dispatchEvent(new Event('focus'))
    await flushPromises()
    expect(fields(w).srt).toBe(srt('手改的字幕'))
    // Its save carries what it now holds as loaded, and goes through.
    await w.find('textarea.srt').setValue(srt('我的字幕'))
    await w.find('button.ok').trigger('click')
    await flushPromises()
    expect(w.find('.dub-status').text()).toBe('已保存 ✓')
    expect(saves('save_material_text').at(-1).loaded).toBe('别处改的稿')
    expect(saves('save_material_file').at(-1).loaded).toBe(srt('手改的字幕'))
    expect(disk.srt).toBe(srt('我的字幕'))
    w.unmount()
    expect(handlers.has('velmora://material-changed')).toBe(false)
  })

  it.each([
    ['its subtitles', 'textarea.srt', 'srt', srt('我正在改的字幕'), '字幕', '文字已保存；字幕没有保存：文件「talk.srt」已在别处改动，请重新打开后再改'],
    ['its text', 'textarea.dub-box', 'txt', '我正在改的稿', '文字', '失败：没有保存：文件「talk.txt」已在别处改动，请重新打开后再改'],
  ])('an edit of %s is kept over a file changed elsewhere, the dialog says so, and its save writes nothing over it', async (_, box, ext, typed, named, refusal) => {
    const { disk, changed } = fakeDisk({ txt: '旧稿', srt: srt('旧字幕') })
    const { w, editor } = await openDialog()
    await w.find(box).setValue(typed)
    const elsewhere = ext === 'srt' ? srt('别处生成的字幕') : '别处改的稿'
    disk[ext] = elsewhere
    changed()
    await flushPromises()
    expect(w.find(box).element.value).toBe(typed)
    expect(w.find('.dub-stale').text()).toContain(`${named}文件已在别处改动`)
    await w.find('button.ok').trigger('click')
    await flushPromises()
    expect(w.find('.dub-status').text()).toBe(refusal)
    expect(disk[ext]).toBe(elsewhere)
    expect(w.find(box).element.value).toBe(typed)
    expect(editor.closeDialog).not.toHaveBeenCalled()
    // Escape asks before the typing goes.
    await w.vm.escape()
    expect(editor.askDiscard).toHaveBeenCalled()
    w.unmount()
  })

  it('its own recognition raises no note, and the subtitles it made replace the unedited field', async () => {
    const { disk } = fakeDisk({ txt: '', srt: srt('旧字幕') })
    const { w } = await openDialog()
    await w.findAll('button').find((b) => b.text() === '🎧 识别文字').trigger('click')
    await flushPromises()
    expect(fields(w)).toEqual({ text: '识别出的第一句', srt: srt('识别出的第一句') })
    expect(w.find('.dub-stale').exists()).toBe(false)
    // 确定 then saves the recognised text and keeps the subtitles just made.
    await w.find('button.ok').trigger('click')
    await flushPromises()
    expect(w.find('.dub-status').text()).toBe('已保存 ✓')
    expect(disk).toEqual({ txt: '识别出的第一句', srt: srt('识别出的第一句') })
    w.unmount()
  })
})
