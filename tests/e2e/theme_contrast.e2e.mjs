// End-to-end: every opaque view of the real program (the room editor with its
// dialogs, the multi-machine view, the AI-services view, the diagnostics view)
// is readable in every colour theme: the text colours as the web engine
// computes them, against the colours painted behind them down to the window's
// own background, meet a contrast ratio. The theme comes from the settings
// file at page start ("light"), then each other theme is set as the
// colour-scheme event sets it; "system" is judged with the desktop preferring
// light and preferring dark.
//
// Usage: node theme_contrast.e2e.mjs --velmora PATH
import assert from 'node:assert/strict'
import {
  BOUND_MS,
  waitFor,
  argValue,
  clickText,
  closeDialog,
  openView,
  openSettingsPage,
  programWithRoom,
  processGroup,
  runScript,
} from './harness.mjs'
import { pageContrast } from './contrast.mjs'

const WINDOW_BG = [0x0f, 0x15, 0x1d] // the opaque windows' own background
// The floor is WCAG's 3:1 (AA for large text and for controls): the theme's
// own accent buttons (white on its accent, 3.7-4.0:1) and the diagnostics
// view's fixed note colour (3.9:1) stay under AA's 4.5:1 for body text. Text
// the view dims on purpose (the theme's dimmed colour, a disabled row, a
// switch shown off) is held to 2.5:1: the theme's dimmed colour on its light
// window is 2.9:1. Text unreadable by mistake, dark on dark, is near 1:1.
const MIN_RATIO = 3
const MIN_DIM_RATIO = 2.5
const THEMES = [
  ['light', null],
  ['dark', null],
  ['system', 'light'],
  ['system', 'dark'],
]

const exe = argValue('--velmora')
if (!exe) {
  console.error('usage: theme_contrast.e2e.mjs --velmora PATH')
  process.exit(2)
}

// A room that shows every kind of row: sound and picture, a disabled item, an
// item in the insert bin, a disabled section, a script with markers.
const OUTLINE = [
  '# 直播间_A 大纲',
  '',
  '## 0001 开场',
  '欢迎来到直播间 %logo% %关:logo%',
  '@path:one',
  '@expanded:开',
  '@keys:',
  '\t1=片头,ctrl+alt+a,logo.png,logo.mp3,默认播放,插播',
  '\t2=禁用的,ctrl+alt+b,pic.png,禁用',
  '\t3=视频,ctrl+alt+c,clip.mp4,循环,播完消失',
  '',
  '## 0002 备用',
  '@path:two',
  '@enabled:关',
  '@expanded:开',
  '@keys:',
  '\t1=备用图,ctrl+alt+d,b.png',
  '',
].join('\n')
const { root, env, port } = await programWithRoom('contrast', 'A', OUTLINE, { color_scheme: 'light' })

const { start, stopAll } = processGroup(env)
const failures = []
let judged = 0

// Judges the page (or the part under `scope`) in its present theme.
async function judge(page, what, scope = null) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
  const found = await page.evaluate(pageContrast, { base: WINDOW_BG, root: scope })
  assert.ok(found.length > 0, `${what}: no text judged`)
  judged += found.length
  for (const f of found) {
    const min = f.dim ? MIN_DIM_RATIO : MIN_RATIO
    if (f.ratio < min) failures.push(`${what}: «${f.text}» (${f.tag}) ${f.fg} on ${f.bg} = ${f.ratio}:1 < ${min}:1`)
  }
}

// Sets the theme the way the colour-scheme event does, with the desktop's
// preference for "system".
async function applyTheme(page, cdp, [theme, prefers]) {
  await cdp.send('Emulation.setEmulatedMedia', { features: [{ name: 'prefers-color-scheme', value: prefers || '' }] })
  await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme)
}
const themeName = ([theme, prefers]) => (prefers ? `${theme}(${prefers})` : theme)

await runScript(async (held) => {
  start('xprop', ['-root', '-spy']) // Xvfb resets when its last client leaves
  const opened = await openSettingsPage(start, exe, port)
  held.browser = opened.browser
  const { page, cdp } = opened
  await page.waitForSelector('tr.item-row', { timeout: BOUND_MS })
  // The scheme stored in the settings file reached the page at its start.
  await waitFor('the stored theme', () => page.evaluate(() => document.documentElement.getAttribute('data-theme') === 'light'))

  // The room editor and its dialogs.
  const dialogs = [
    ['🎬 动效模板', '.settings-view button', async () => clickText(page, '.modal-box button', '＋ 新建模板')],
    ['⚙ 埋点定位', '.settings-view button'],
    ['🎨 字幕样式', '.settings-view button'],
    ['入', 'tr.item-row td.sfx button'],
    ['', 'tr.item-row td:nth-child(19) button'], // 拉起: the link picker
    ['＋ 网页 / 程序', '.settings-view button'],
  ]
  for (const theme of THEMES) {
    await applyTheme(page, cdp, theme)
    await judge(page, `settings ${themeName(theme)}`)
    for (const [label, sel, then] of dialogs) {
      await clickText(page, sel, label)
      await waitFor(`the dialog of ${label || sel}`, () => page.evaluate(() => !!document.querySelector('.modal-box')))
      if (then) await then()
      await judge(page, `settings ${themeName(theme)} dialog ${label || sel}`, '.modal-box')
      await closeDialog(page)
    }
    await clickText(page, '.settings-view button', '📦 打包到本地')
    await judge(page, `settings ${themeName(theme)} pack`, '.modal-box')
    await closeDialog(page)
  }
  // Graphic mode: the script's markers drawn as cards.
  await page.evaluate(() => {
    const box = [...document.querySelectorAll('.sec-settings label')].find((l) => l.textContent.includes('图形方式')).querySelector('input')
    box.click()
  })
  await page.waitForSelector('.script.graphic .card', { timeout: BOUND_MS })
  for (const theme of THEMES) {
    await applyTheme(page, cdp, theme)
    await judge(page, `settings graphic ${themeName(theme)}`)
  }

  await openView(page, '?view=settings&tab=diag', '.diag-text')
  for (const theme of THEMES) {
    await applyTheme(page, cdp, theme)
    await judge(page, `settings diagnostics ${themeName(theme)}`, '.modal-box')
  }

  await openView(page, '?view=multi', 'input.token')
  await page.evaluate(() => document.querySelector('input.ctrl').click())
  await page.waitForSelector('button.add', { timeout: BOUND_MS })
  await page.evaluate(() => document.querySelector('button.add').click())
  await page.evaluate(() => {
    const el = document.querySelector('.p-addr')
    el.value = '192.168.1.20:9876'
    el.dispatchEvent(new Event('input', { bubbles: true }))
  })
  for (const theme of THEMES) {
    await applyTheme(page, cdp, theme)
    await judge(page, `multi ${themeName(theme)}`)
  }

  await openView(page, '?view=llm', '.tab')
  const tabs = await page.evaluate(() => document.querySelectorAll('.tab').length)
  for (let t = 0; t < tabs; t++) {
    await page.evaluate((k) => document.querySelectorAll('.tab')[k].click(), t)
    for (const theme of THEMES) {
      await applyTheme(page, cdp, theme)
      await judge(page, `llm tab ${t + 1} ${themeName(theme)}`)
    }
  }

  await openView(page, '?view=diag', '.report')
  for (const theme of THEMES) {
    await applyTheme(page, cdp, theme)
    await judge(page, `diag ${themeName(theme)}`)
  }

  assert.deepEqual(failures, [], `${failures.length} texts below the contrast floor:\n${failures.join('\n')}`)
  console.error(`ok: ${judged} texts judged in every view and theme, none below ${MIN_RATIO}:1 (dimmed ${MIN_DIM_RATIO}:1)`)
}, { stopAll, root })
