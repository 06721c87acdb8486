import { describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { defineComponent, h } from 'vue'
import App from './App.vue'
import { viewName } from './lib/view_name.js'

const stub = (text) => () => Promise.resolve({ __esModule: true, default: defineComponent({ render: () => h('p', text) }) })
const loaders = { diag: stub('diag view'), overlay: stub('overlay view'), panel: stub('panel view') }

describe('view choice', () => {
  it.each([
    ['?view=diag', 'diag'],
    ['?view=overlay&s=1&i=2', 'overlay'],
    ['?view=settings&tab=rooms', 'settings'],
    ['', 'panel'],
    ['?view=', 'panel'],
    ['?other=1', 'panel'],
  ])('%s names %s', (search, name) => {
    expect(viewName(search)).toBe(name)
  })

  it.each([
    ['?view=diag', 'diag view'],
    ['?view=overlay&s=0&i=3', 'overlay view'],
    ['', 'panel view'],
  ])('App on %s shows that view only', async (search, text) => {
    const w = mount(App, { props: { loaders, search } })
    await flushPromises()
    expect(w.text()).toBe(text)
  })

  it('shows nothing for a view it does not know', async () => {
    for (const search of ['?view=nope', '?view=constructor', '?view=__proto__']) {
      const w = mount(App, { props: { loaders, search } })
      await flushPromises()
      expect(w.text()).toBe('')
    }
  })

  it('reads the page address when no query is given', async () => {
    window.history.replaceState({}, '', '/index.html?view=diag')
    const w = mount(App, { props: { loaders } })
    await flushPromises()
    expect(w.text()).toBe('diag view')
  })
})
