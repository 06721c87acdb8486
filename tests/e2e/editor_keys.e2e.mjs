// End-to-end: the room editor by keyboard, in the real program under Xvfb,
// with real keys (xdotool to the settings window). ＋ 新建 then typing a name
// and Enter makes the room; Escape closes each dialog of the editor, after a
// click inside it, and a running cue positioning with it.
//
// Usage: node editor_keys.e2e.mjs --velmora PATH
import assert from 'node:assert/strict'
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import {
  BOUND_MS,
  SETTINGS_TITLE,
  argValue,
  clickText,
  openSettingsPage,
  processGroup,
  programWithRoom,
  runScript,
  waitFor,
  xdotool,
} from './harness.mjs'

const exe = argValue('--velmora')
if (!exe) {
  console.error('usage: editor_keys.e2e.mjs --velmora PATH')
  process.exit(2)
}

// Two items, the second pulled by the first: the cue-position dialog lists it.
const OUTLINE = [
  '# 直播间_A 大纲',
  '',
  '## 0001 开场',
  '@path:one',
  '@expanded:开',
  '@keys:',
  '\t1=片头,ctrl+alt+a,logo.png,logo.mp3,默认播放,拉起:one/clip.mp4',
  '\t2=视频,ctrl+alt+c,clip.mp4,循环',
  '',
].join('\n')
const { root, env, port, roomDir, workspace } = await programWithRoom('keys', 'A', OUTLINE, { settings_win: [0, 0, 960, 680] })
mkdirSync(join(roomDir, 'one'), { recursive: true })
for (const f of ['logo.png', 'logo.mp3', 'clip.mp4']) writeFileSync(join(roomDir, 'one', f), 'x')
const { start, stopAll } = processGroup(env)

const dialogOpen = (page) => page.evaluate(() => !!document.querySelector('.modal-box'))

await runScript(async (held) => {
  const opened = await openSettingsPage(start, exe, port)
  held.browser = opened.browser
  const { page } = opened
  const win = xdotool('search', '--onlyvisible', '--name', `^${SETTINGS_TITLE}$`)[0]
  const keys = (...k) => {
    xdotool('windowactivate', '--sync', win)
    xdotool('key', '--clearmodifiers', ...k)
  }
  await page.waitForSelector('tr.item-row', { timeout: BOUND_MS })

  // ＋ 新建, then the name typed and Enter: the room is made and opened.
  await page.locator('.room-bar button', { hasText: '＋ 新建' }).click()
  await page.waitForSelector('input.room-name', { timeout: BOUND_MS })
  xdotool('windowactivate', '--sync', win)
  xdotool('type', '--delay', '40', 'Night2')
  await waitFor('the typed name in the field', () => page.evaluate(() => document.querySelector('input.room-name')?.value === 'Night2'), 10_000)
  keys('Return')
  await waitFor('the new room in the selector', () =>
    page.evaluate(() => document.querySelector('.room-select')?.value === 'Night2').catch(() => false),
  )
  assert.ok(existsSync(join(workspace, '直播间_Night2')), 'no folder for the new room')
  const rooms = () => JSON.parse(readFileSync(join(env.XDG_CONFIG_HOME, 'velmora', 'app.json'), 'utf8')).rooms
  assert.deepEqual(rooms(), ['A', 'Night2'])
  // Back to the room with items.
  await page.selectOption('.room-select', 'A')
  await page.waitForSelector('tr.item-row', { timeout: BOUND_MS })

  // Each dialog by its own button; a click inside it; Escape closes it.
  const dialogs = [
    ['🎬 动效模板', '.settings-view button'],
    ['⚙ 埋点定位', '.settings-view button'],
    ['🎨 字幕样式', '.settings-view button'],
    ['📦 打包到本地', '.settings-view button'],
    ['＋ 网页 / 程序', '.settings-view button'],
    ['入', 'tr.item-row td.sfx button'],
    ['1', 'tr.item-row td:nth-child(19) button'], // 拉起: the link picker
    ['👁', 'tr.item-row td:nth-child(6) button'], // the preview player
    ['＋', 'tr.item-row td:nth-child(7) button'], // 文字: the dubbing text
  ]
  for (const [label, sel] of dialogs) {
    await clickText(page, sel, label)
    await waitFor(`the dialog of ${label}`, () => dialogOpen(page))
    // Opened and still: no animation runs (the click below aims at its corner).
    await waitFor(`the dialog of ${label} at rest`, () =>
      page.evaluate(() => document.getAnimations().every((a) => a.playState !== 'running')))
    // A click on the dialog's own ground, away from its controls.
    const at = await page.evaluate(() => {
      const r = document.querySelector('.modal-box').getBoundingClientRect()
      return { x: r.right - 3, y: r.bottom - 3 }
    })
    await page.mouse.click(at.x, at.y)
    keys('Escape')
    await waitFor(`Escape to close the dialog of ${label}`, async () => !(await dialogOpen(page)), 10_000)
  }

  // Escape during a cue positioning closes the dialog and puts the item away.
  await clickText(page, '.settings-view button', '⚙ 埋点定位')
  await page.waitForSelector('.cue-positions tbody tr', { timeout: BOUND_MS })
  const overlays = () => xdotool('search', '--onlyvisible', '--name', '^Velmora$')
  const before = overlays().length
  await clickText(page, '.cue-positions button', '📐 定位')
  await waitFor('the positioned item on screen', () => overlays().length > before)
  keys('Escape')
  await waitFor('the dialog to close', async () => !(await dialogOpen(page)), 10_000)
  await waitFor('the positioned item to go', () => overlays().length === before)
  console.error('ok: ＋ 新建 takes typed keys; Escape closes every dialog of the editor')
}, { stopAll, root })
