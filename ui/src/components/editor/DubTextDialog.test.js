import { describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { reactive } from 'vue'

vi.mock('../../lib/bridge.js', () => ({
  invoke: vi.fn((name) => Promise.resolve(name === 'generate_dubbing' ? { name: '尾图.mp3', cached: false } : '')),
  listen: vi.fn(() => () => {}),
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
