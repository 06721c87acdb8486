// End-to-end: the room editor by keyboard, in the real program under Xvfb,
// with real keys (xdotool to the settings window). ＋ 新建 then typing a name
// and Enter makes the room; 重命名 the same way renames it, and the script it
// started with names it by its new name; Escape closes each dialog of the editor, after a
// click inside it, and a running cue positioning with it; Escape in the 文字
// dialog holding typed text asks before it throws the text away; 字幕总开关
// clicked off and on leaves nothing unsaved; a mouse recording saved and
// cleared from the phone shows and goes in the section header; a section
// unlinked from the phone reaches an editor with unsaved edits and its save;
// a room switched from the phone leaves its edits with a note.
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
  freePort,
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
const { root, env, port, roomDir, workspace } = await programWithRoom('keys', 'A', OUTLINE, { settings_win: [0, 0, 960, 680], auto_start_server: true })
const webPort = await freePort()
env.VELMORA_WEB_PORT = String(webPort)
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
  await waitFor('the typed name in the field', () => page.evaluate(() => document.querySelector('input.room-name')?.value === 'Night2'))
  keys('Return')
  await waitFor('the new room in the selector', () =>
    page.evaluate(() => document.querySelector('.room-select')?.value === 'Night2').catch(() => false),
  )
  assert.ok(existsSync(join(workspace, '直播间_Night2')), 'no folder for the new room')
  const rooms = () => JSON.parse(readFileSync(join(env.XDG_CONFIG_HOME, 'velmora', 'app.json'), 'utf8')).rooms
  assert.deepEqual(rooms(), ['A', 'Night2'])
  // 重命名 by keys: the script the new room started with names the room by its new name.
  const script = () => page.evaluate(() => document.querySelector('fieldset.section textarea.script')?.value ?? '')
  const unfold = async () => {
    const fold = page.locator('fieldset.section button.fold').first()
    await fold.waitFor({ timeout: BOUND_MS })
    if ((await fold.textContent()) === '▶ 展开') await fold.click()
  }
  await unfold()
  await waitFor('the new room\'s script', async () => (await script()).includes('workspace/直播间_Night2/直播间_Night2_大纲.md'))
  await page.locator('.room-bar button', { hasText: '重命名' }).click()
  await page.waitForSelector('input.room-name', { timeout: BOUND_MS })
  xdotool('windowfocus', '--sync', win)
  xdotool('type', '--delay', '40', 'Night3')
  await waitFor('the typed name', () => page.evaluate(() => document.querySelector('input.room-name')?.value === 'Night3'))
  keys('Return')
  await waitFor('the renamed room in the selector', () =>
    page.evaluate(() => document.querySelector('.room-select')?.value === 'Night3').catch(() => false),
  )
  await unfold()
  await waitFor('the script to name the renamed room', async () => (await script()).includes('workspace/直播间_Night3/直播间_Night3_大纲.md'))
  assert.ok(!(await script()).includes('直播间_Night2'), await script())
  assert.ok(readFileSync(join(workspace, '直播间_Night3', '直播间_Night3_大纲.md'), 'utf8').startsWith('# 🎙️ 直播间_Night3 大纲\n'))
  assert.deepEqual(rooms(), ['A', 'Night3'])
  // Back to the room with items.
  await page.selectOption('.room-select', 'A')
  await page.waitForSelector('tr.item-row', { timeout: BOUND_MS })

  // 字幕总开关 clicked off and on again: the items are as saved, nothing unsaved.
  const footer = () => page.evaluate(() => document.querySelector('.footer .status')?.textContent ?? '')
  const master = page.locator('.ws-bar label', { hasText: '字幕总开关' }).locator('input')
  assert.equal(await master.isChecked(), true)
  await master.click()
  await waitFor('the switch off, unsaved', async () => (await footer()) === '● 有未保存的改动' && !(await master.isChecked()))
  await master.click()
  await waitFor('the switch on, nothing unsaved', async () => (await footer()) !== '● 有未保存的改动' && (await master.isChecked()))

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
    await waitFor(`Escape to close the dialog of ${label}`, async () => !(await dialogOpen(page)))
  }

  // Text typed in the 文字 dialog and not saved: Escape asks first (the
  // editor's close question); Escape there keeps the dialog and the text,
  // Return (its 关闭) throws the text away, and nothing was written.
  await clickText(page, 'tr.item-row td:nth-child(7) button', '＋')
  await page.waitForSelector('.dub-text .dub-box', { timeout: BOUND_MS })
  await page.locator('.dub-box').click()
  // The X focus may have gone back to the root with a window the dialogs
  // above closed (keys then go where the pointer is): the window takes it.
  xdotool('windowfocus', '--sync', win)
  xdotool('type', '--delay', '40', 'hello')
  await waitFor('the typed text', () => page.evaluate(() => document.querySelector('.dub-box')?.value === 'hello'))
  const question = () => xdotool('search', '--onlyvisible', '--name', '^关闭$')[0]
  for (const [answer, closes] of [['Escape', false], ['Return', true]]) {
    xdotool('windowfocus', '--sync', win)
    keys('Escape')
    const ask = await waitFor('the close question', question)
    // Qt hands a key to its focus window, whichever window it was sent to.
    await waitFor('the question focused', () => xdotool('getwindowfocus')[0] === ask)
    xdotool('key', answer) // typed, as the operator's key: the question holds the focus
    await waitFor('the question to go', () => !question())
    await waitFor(`the dialog after ${answer} in the question`, async () => (await dialogOpen(page)) === !closes)
    if (!closes) assert.equal(await page.evaluate(() => document.querySelector('.dub-box')?.value), 'hello')
  }
  assert.ok(!existsSync(join(roomDir, 'one', 'logo.txt')), 'the thrown-away text was written')
  // Without a window manager the X focus goes back to the root with the
  // question (keys then go where the pointer is): the editor takes it again.
  xdotool('windowfocus', '--sync', win)

  // Escape during a cue positioning closes the dialog and puts the item away.
  await clickText(page, '.settings-view button', '⚙ 埋点定位')
  await page.waitForSelector('.cue-positions tbody tr', { timeout: BOUND_MS })
  const overlays = () => xdotool('search', '--onlyvisible', '--name', '^Velmora$')
  const before = overlays().length
  await clickText(page, '.cue-positions button', '📐 定位')
  await waitFor('the positioned item on screen', () => overlays().length > before)
  keys('Escape')
  await waitFor('the dialog to close', async () => !(await dialogOpen(page)))
  await waitFor('the positioned item to go', () => overlays().length === before)

  // A mouse recording saved and cleared from the phone (its wire format):
  // the section's 🎬 已录制 in the editor follows.
  const recorded = () => page.evaluate(() => document.querySelector('fieldset.section legend')?.textContent.includes('🎬 已录制'))
  assert.equal(await recorded(), false)
  const mouserec = (body) =>
    fetch(`http://127.0.0.1:${webPort}/api/mouserec`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
  assert.equal((await mouserec({ sec: 0, cmd: 'save', actions: [{ t: 0, x: 0.5, y: 0.5 }] })).status, 200)
  await waitFor('🎬 已录制 in the editor', recorded)
  assert.equal((await mouserec({ sec: 0, cmd: 'clear' })).status, 200)
  await waitFor('🎬 已录制 gone from the editor', async () => !(await recorded()))

  // With an unsaved edit in the editor, the phone unlinks the section: the
  // editor shows it and its 保存 keeps it; then the phone switches the room:
  // the editor keeps its edits and says whose they are.
  const action = (body) =>
    fetch(`http://127.0.0.1:${webPort}/api/action`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
  const linkOff = () => page.evaluate(() => document.querySelector('tr.item-row button[data-act="link"]')?.classList.contains('off'))
  assert.equal(await linkOff(), false)
  await page.locator('tr.item-row input.desc').first().fill('片头改')
  assert.equal((await action({ action: 'section_link', sec: 0, linked: false })).status, 200)
  await waitFor('the phone\'s unlink in the editor', linkOff)
  await page.locator('button.save').click()
  await waitFor('the editor saved', () => page.evaluate(() => document.querySelector('.footer .status')?.textContent === '✓ 已保存'))
  const outline = readFileSync(join(roomDir, '直播间_A_大纲.md'), 'utf8')
  assert.match(outline, /片头改,ctrl\+alt\+a,.*解链/, outline)
  await page.locator('tr.item-row input.desc').first().fill('片头再改')
  assert.equal((await action({ action: 'scene', target: 'Night3' })).status, 200)
  await waitFor('the note of the switch elsewhere', () =>
    page.evaluate(() => document.querySelector('.footer .status.detail')?.textContent.includes('直播间已切换为「Night3」')))
  assert.equal(await page.locator('tr.item-row input.desc').first().inputValue(), '片头再改')
  console.error('ok: ＋ 新建 takes typed keys; Escape closes every dialog of the editor')
}, { stopAll, root })
