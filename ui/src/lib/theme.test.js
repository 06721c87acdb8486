import { beforeEach, describe, expect, it, vi } from 'vitest'
import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'

const handlers = new Map()
vi.mock('./bridge.js', () => ({
  invoke: vi.fn(),
  listen: vi.fn((name, h) => {
    handlers.set(name, h)
    return () => handlers.delete(name)
  }),
}))

import { invoke } from './bridge.js'
import { applyTheme, startTheme, themeValue } from './theme.js'

const flush = () => new Promise((r) => setTimeout(r, 0))

describe('theme', () => {
  beforeEach(() => {
    handlers.clear()
    document.documentElement.setAttribute('data-theme', 'dark')
  })

  it('maps an empty or missing scheme to dark and keeps the rest', () => {
    expect(themeValue('')).toBe('dark')
    expect(themeValue(null)).toBe('dark')
    expect(themeValue(undefined)).toBe('dark')
    expect(themeValue('light')).toBe('light')
    expect(themeValue('system')).toBe('system')
    const el = document.createElement('div')
    applyTheme('light', el)
    expect(el.getAttribute('data-theme')).toBe('light')
  })

  it.each([
    ['answer light', () => Promise.resolve('light'), 'light'],
    ['answer system', () => Promise.resolve('system'), 'system'],
    ['empty answer', () => Promise.resolve(''), 'dark'],
    ['failed call', () => Promise.reject('Command get_color_scheme not found'), 'dark'],
  ])('asks the program once at start: %s', async (_, answer, expected) => {
    invoke.mockReset()
    invoke.mockImplementation(answer)
    document.documentElement.setAttribute('data-theme', 'light')
    startTheme()
    await flush()
    expect(invoke).toHaveBeenCalledWith('get_color_scheme')
    expect(document.documentElement.getAttribute('data-theme')).toBe(expected)
  })

  it('follows every colour-scheme event, empty meaning dark', async () => {
    invoke.mockReset()
    invoke.mockResolvedValue('dark')
    const off = startTheme()
    await flush()
    const send = handlers.get('velmora://color-scheme')
    send('light')
    expect(document.documentElement.getAttribute('data-theme')).toBe('light')
    send('system')
    expect(document.documentElement.getAttribute('data-theme')).toBe('system')
    send('')
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark')
    off()
    expect(handlers.has('velmora://color-scheme')).toBe(false)
  })
})

// The stylesheet holds exactly the colours the views are designed against.
describe('shared stylesheet', () => {
  const css = readFileSync(resolve(__dirname, '../styles/app.css'), 'utf8')
  const block = (selector) => {
    const start = css.indexOf(selector + ' {')
    expect(start).toBeGreaterThanOrEqual(0)
    const body = css.slice(start, css.indexOf('}', start))
    return Object.fromEntries([...body.matchAll(/(--[\w-]+):\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()]))
  }
  const dark = {
    '--win-bg': '#2c2c2e', '--group-bg': '#333335', '--table-bg': '#1c1c1e', '--table-header': '#3a3a3c',
    '--gutter-bg': '#29292b', '--row-alt': '#232325', '--row-sel': '#14457f', '--border': '#48484a',
    '--border-strong': '#565658', '--text': '#e6e6e6', '--text-dim': '#98989d', '--accent': '#0a84ff',
    '--accent-text': '#ffffff', '--current': '#32d74b', '--warn-text': '#ff9f0a',
  }
  const light = {
    '--win-bg': '#ececec', '--group-bg': '#f6f6f6', '--table-bg': '#ffffff', '--table-header': '#e9e9e9',
    '--gutter-bg': '#f0f0f0', '--row-alt': '#f7f7f9', '--row-sel': '#d6e6ff', '--border': '#cfcfcf',
    '--border-strong': '#b8b8b8', '--text': '#1d1d1f', '--text-dim': '#8a8a8a', '--accent': '#007aff',
    '--accent-text': '#ffffff', '--current': '#1a8a1a', '--warn-text': '#b25000',
  }

  it('defines the dark defaults, the light theme and light values for a light system', () => {
    expect(block(':root')).toEqual(dark)
    expect(block(":root[data-theme='light']")).toEqual(light)
    const media = css.slice(css.indexOf('@media (prefers-color-scheme: light)'))
    expect(block.call(null, ":root[data-theme='system']")).toEqual({})
    const sysLight = Object.fromEntries(
      [...media.slice(0, media.indexOf('}')).matchAll(/(--[\w-]+):\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()]),
    )
    expect(sysLight).toEqual(light)
  })
})
