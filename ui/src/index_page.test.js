import { afterEach, describe, expect, it } from 'vitest'
import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'

// The page every window loads: its head and the early background that keeps
// the web view from flashing before the stylesheet arrives.
const html = readFileSync(resolve(__dirname, '../index.html'), 'utf8')
const page = new DOMParser().parseFromString(html, 'text/html')
const early = page.querySelector('head > script:not([src])')

describe('index.html', () => {
  afterEach(() => document.getElementById('early-background')?.remove())

  it('is a Chinese page titled for the program, dark until the theme is known', () => {
    expect(page.documentElement.getAttribute('lang')).toBe('zh-CN')
    expect(page.documentElement.getAttribute('data-theme')).toBe('dark')
    expect(page.title).toBe('Velmora·导播中控')
    expect(page.querySelector('meta[name=viewport]').getAttribute('content')).toBe(
      'width=device-width, initial-scale=1.0',
    )
    expect(page.querySelector('body > #app')).not.toBeNull()
  })

  it('runs its background script before the module script', () => {
    const scripts = [...page.querySelectorAll('script')]
    expect(scripts.indexOf(early)).toBeLessThan(scripts.findIndex((s) => s.type === 'module'))
  })

  it.each([
    ['?view=overlay&s=0&i=1', 'transparent'],
    ['?view=subtitle', 'transparent'],
    ['?view=settings&tab=rooms', '#0f151d'],
    ['?view=diag', '#0f151d'],
    ['', '#0f151d'],
  ])('paints %s with %s', (search, background) => {
    window.history.replaceState({}, '', '/index.html' + search)
    new Function(early.textContent)()
    const rule = document.getElementById('early-background').textContent.replace(/\s/g, '')
    expect(rule).toBe(`html,body{background:${background}}`)
  })
})
