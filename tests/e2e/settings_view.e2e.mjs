// End-to-end: the room editor (settings window) in the real program under the
// X server of xvfb-run. A section and an item made in it reach the outline on
// disk with the item's hotkey, file and options; the hotkey field captures
// keys while the program's shortcuts are suspended (ctrl+shift+q does not
// quit there); a window-manager close with unsaved edits asks first; the
// dismissed first-steps banner stays away after a restart; quitting with an
// edit pending asks as well. At the window's default 960×680 the item table
// reads: no label of a button, header or switch breaks over two lines, every
// header and button shows whole, and the section header is one line under
// the frame's top border. Driven through
// the DevTools protocol (QTWEBENGINE_REMOTE_DEBUGGING) with playwright-core.
//
// Usage: node settings_view.e2e.mjs --velmora PATH --wm-delete PATH [--artefacts DIR]
import { spawnSync } from 'node:child_process'
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import assert from 'node:assert/strict'
import { chromium } from 'playwright-core'
import { BOUND_MS, bridgeAnswered, sleep, waitFor, freePort, watchBridge, xdotool, polyfillEveryContext, privateProgram, processGroup } from './harness.mjs'

const SETTINGS_TITLE = 'Velmora·导播中控 - 设置'
const HOTKEYS_DONE = '[velmora] 快捷键注册完成 '
const arg = (name) => (process.argv.includes(name) ? process.argv[process.argv.indexOf(name) + 1] : null)
const exe = arg('--velmora')
const wmDelete = arg('--wm-delete')
const artefacts = arg('--artefacts') || tmpdir()
if (!exe || !wmDelete) {
  console.error('usage: settings_view.e2e.mjs --velmora PATH --wm-delete PATH [--artefacts DIR]')
  process.exit(2)
}

const { root, home, env } = privateProgram('settings')
const port = await freePort()
Object.assign(env, {
  QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
})
const base = `http://127.0.0.1:${port}`
// A room of our own: the default room binds ctrl+shift+1 as a section key,
// which would take the settings window's shortcut.
const workspace = join(home, 'ws')
const roomDir = join(workspace, '直播间_A')
const outlineFile = join(roomDir, '直播间_A_大纲.md')
mkdirSync(roomDir, { recursive: true })
writeFileSync(
  outlineFile,
  '# 直播间_A 大纲\n\n## 一\n@path:one\n@expanded:开\n@keys:\n' +
    '\t1=片头,ctrl+alt+p,logo.png,logo.mp3,默认播放\n\t2=视频,ctrl+alt+v,clip.mp4,循环,播完消失\n',
)
mkdirSync(join(env.XDG_CONFIG_HOME, 'velmora'), { recursive: true })
// The window at the editor's own size, 960×680, as stored by an earlier run (a
// first opening takes most of the screen).
writeFileSync(
  join(env.XDG_CONFIG_HOME, 'velmora', 'app.json'),
  JSON.stringify({ workspace, rooms: ['A'], current_room: 'A', settings_win: [100, 80, 960, 680] }),
)

const { start, stopAll } = processGroup(env)
let programErr = ''
const settingsWindow = () => xdotool('search', '--onlyvisible', '--name', `^${SETTINGS_TITLE}$`)[0]
const alive = (p) => p.exitCode === null && p.signalCode === null
// Keys through XTEST to the window made active first: keys sent to a window
// directly (XSendEvent) can leave a press without its release in Qt.
function keyTo(win, ...keys) {
  xdotool('windowactivate', '--sync', win)
  xdotool('key', ...keys)
}

// Starts the program, opens the settings window with its shortcut and answers
// the loaded page.
async function openSettings() {
  const before = programErr.length
  const program = start(exe, [], { onOutput: (text, which) => which === 'stderr' && (programErr += text) })
  await waitFor('the shortcuts', () => programErr.slice(before).includes(HOTKEYS_DONE))
  xdotool('key', 'ctrl+shift+1')
  const win = await waitFor('the settings window', settingsWindow)
  const browser = await chromium.connectOverCDP(base, { noDefaults: true })
  const page = await waitFor('the settings page', () =>
    browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().includes('view=settings')),
  )
  await polyfillEveryContext(page)
  await page.waitForSelector('.add-section', { timeout: BOUND_MS })
  xdotool('windowactivate', '--sync', win)
  return { program, browser, page, win }
}

// Runs in the page: what does not read in the editor as laid out now. A label
// drawn on more than one line, a header or button of the item table cut by
// its cell, a section header over more than one line.
function layoutFaults() {
  const faults = []
  const lines = (el) => {
    const r = document.createRange()
    r.selectNodeContents(el)
    const tops = new Set()
    for (const rect of r.getClientRects()) if (rect.width > 0.5) tops.add(Math.round(rect.top + rect.height / 2))
    // Glyphs of one line may sit a pixel apart (emoji beside Han).
    return [...tops].sort((a, b) => a - b).filter((t, k, all) => k === 0 || t - all[k - 1] > 3).length
  }
  const name = (el) => `${el.tagName.toLowerCase()} «${el.textContent.trim()}»`
  for (const el of document.querySelectorAll('.settings-view button, .settings-view th, .sec-settings label, .bar label'))
    if (el.textContent.trim() && lines(el) > 1) faults.push(`${name(el)} on ${lines(el)} lines`)
  for (const th of document.querySelectorAll('.items th'))
    if (th.scrollWidth > th.clientWidth + 1) faults.push(`${name(th)} cut (${th.scrollWidth} > ${th.clientWidth})`)
  for (const b of document.querySelectorAll('tr.item-row td:not(.files) button:not(.hk-clear), tr.item-row td:not(.files) select, .files-in > button')) {
    const cell = b.closest('td').getBoundingClientRect()
    const r = b.getBoundingClientRect()
    if (r.left < cell.left - 0.5 || r.right > cell.right + 0.5) faults.push(`${name(b)} cut by its cell`)
  }
  for (const legend of document.querySelectorAll('legend.sec-head')) {
    const mids = [...legend.children].map((c) => c.getBoundingClientRect()).map((r) => r.top + r.height / 2)
    if (Math.max(...mids) - Math.min(...mids) > 4) faults.push('a section header over more than one line')
  }
  return faults
}

let browser
let failed = false
try {
  start('xprop', ['-root', '-spy']) // Xvfb resets when its last client leaves
  const png = join(root, 'logo.png')
  const ff = spawnSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'color=c=red:s=64x48', '-frames:v', '1', png])
  assert.equal(ff.status, 0, String(ff.stderr))

  let program, page, win
  ;({ program, browser, page, win } = await openSettings())

  // Screenshot artefact at the default size; two different Han characters
  // must draw differently (a missing font draws every one as the same box).
  assert.deepEqual(await page.evaluate(() => [innerWidth, innerHeight]), [960, 680])
  await page.waitForSelector('tr.item-row', { timeout: BOUND_MS })
  await page.screenshot({ path: join(artefacts, 'settings_view.png') })
  assert.deepEqual(await page.evaluate(layoutFaults), [], 'the editor does not read at 960×680')
  const glyph = async (ch) => {
    await page.evaluate((c) => {
      let el = document.getElementById('glyph-probe')
      if (!el) {
        el = document.createElement('div')
        el.id = 'glyph-probe'
        el.style.cssText = 'position:fixed;left:0;top:0;font-size:48px;line-height:60px;width:60px;height:60px;background:#fff;color:#000;z-index:99'
        document.body.appendChild(el)
      }
      el.textContent = c
    }, ch)
    return page.locator('#glyph-probe').screenshot()
  }
  assert.notDeepEqual(await glyph('开'), await glyph('场'), 'two Han characters draw the same pixels')
  await page.evaluate(() => document.getElementById('glyph-probe').remove())

  await page.locator('.guide-ok').click()
  await page.locator('.add-section').click()
  const section = page.locator('fieldset.section').last()
  await section.locator('.add-item').click()
  const row = section.locator('tr.item-row').last()
  await row.locator('input.desc').fill('开场白')

  // Capture: the program's shortcuts are suspended, so ctrl+shift+q reaches the
  // field (reserved-key toast) and does not quit.
  const bridge = await watchBridge(page)
  const since = (await bridge()).length
  await row.locator('.hk-input').click()
  await bridgeAnswered(bridge, 'invoke:suspend_hotkeys', since)
  keyTo(win, 'ctrl+shift+q')
  await page.waitForFunction(() => document.querySelector('.toast')?.textContent.includes('是软件保留快捷键'), null, { timeout: BOUND_MS })
  await sleep(500) // the program does not quit
  assert.ok(alive(program), 'ctrl+shift+q quit the program during capture')
  keyTo(win, 'ctrl+alt+k')
  await page.waitForFunction(() => [...document.querySelectorAll('tr.item-row')].at(-1)?.querySelector('.hk-input')?.value === 'ctrl+alt+k', null, { timeout: BOUND_MS })
  await row.locator('input.desc').click()

  // The file through the file dialog.
  const shown = new Set(xdotool('search', '--onlyvisible', '--name', '.'))
  await row.locator('.add-file').click()
  const dialog = await waitFor('the file dialog', () => xdotool('search', '--onlyvisible', '--name', '.').find((id) => !shown.has(id)))
  xdotool('windowactivate', '--sync', dialog)
  await waitFor('the file dialog focused', () => xdotool('getwindowfocus')[0] === dialog)
  xdotool('type', '--delay', '20', png)
  keyTo(dialog, 'Return')
  await page.waitForFunction(() => [...[...document.querySelectorAll('tr.item-row')].at(-1).querySelectorAll('.fname')].some((e) => e.textContent === 'logo.png'), null, { timeout: BOUND_MS })
  await row.locator('button.disappear').click()

  keyTo(win, 'ctrl+s')
  await page.waitForFunction(() => document.querySelector('.footer .status')?.textContent === '✓ 已保存', null, { timeout: BOUND_MS })
  const outline = readFileSync(outlineFile, 'utf8')
  const heading = outline.split('\n').find((l) => /^## 0002 /.test(l))
  assert.ok(heading, outline)
  const itemLine = outline.split('\n').find((l) => l.includes('开场白'))
  assert.ok(itemLine && itemLine.includes('ctrl+alt+k') && itemLine.includes('logo.png') && itemLine.includes('播完消失'), itemLine)
  const folder = readdirSync(roomDir).find((d) => existsSync(join(roomDir, d, 'logo.png')))
  assert.ok(folder, `logo.png is in no section folder of ${roomDir}`)

  // An edit pending: the window manager's close asks; Escape keeps window and edit.
  await row.locator('input.desc').fill('开场白二')
  spawnSync(wmDelete, [win])
  const ask = await waitFor('the close question', () => xdotool('search', '--onlyvisible', '--name', '^关闭$')[0])
  keyTo(ask, 'Escape')
  await waitFor('the question to go', () => xdotool('search', '--onlyvisible', '--name', '^关闭$').length === 0)
  await sleep(3500) // longer than the shell's wait for a silent page: the window stays
  assert.ok(settingsWindow(), 'the window closed although the close was refused')
  assert.equal(await row.locator('input.desc').inputValue(), '开场白二')
  // Agreeing closes; the outline keeps what was saved.
  spawnSync(wmDelete, [win])
  const ask2 = await waitFor('the close question again', () => xdotool('search', '--onlyvisible', '--name', '^关闭$')[0])
  keyTo(ask2, 'Return')
  await waitFor('the settings window to close', () => !settingsWindow())
  assert.equal(readFileSync(outlineFile, 'utf8'), outline)

  await browser.close().catch(() => {})
  browser = null
  xdotool('key', 'ctrl+shift+q')
  await waitFor('the program to quit', () => !alive(program))

  // After a restart the dismissed banner stays away (local storage on disk).
  ;({ program, browser, page, win } = await openSettings())
  assert.equal(await page.locator('.guide').count(), 0, 'the first-steps banner came back after a restart')

  // Quitting with an edit pending asks too: refused, the program stays; agreed, it quits.
  await page.locator('fieldset.section').last().locator('input.desc').fill('退出前的改动')
  keyTo(win, 'ctrl+shift+q')
  const ask3 = await waitFor('the question on quitting', () => xdotool('search', '--onlyvisible', '--name', '^关闭$')[0])
  keyTo(ask3, 'Escape')
  await waitFor('the question to go', () => xdotool('search', '--onlyvisible', '--name', '^关闭$').length === 0)
  await sleep(3500) // longer than the shell's wait for a silent page: the program stays
  assert.ok(alive(program) && settingsWindow(), 'refusing the question still quit the program')
  keyTo(win, 'ctrl+shift+q')
  const ask4 = await waitFor('the question on quitting again', () => xdotool('search', '--onlyvisible', '--name', '^关闭$')[0])
  keyTo(ask4, 'Return')
  await waitFor('the program to quit after agreeing', () => !alive(program))
  assert.equal(program.exitCode, 0)
  assert.ok(!readFileSync(outlineFile, 'utf8').includes('退出前的改动'))
  console.error('ok: settings view edits reach the outline, capture suspends shortcuts, close asks, storage persists')
} catch (e) {
  failed = true
  console.error(e)
} finally {
  if (browser) await browser.close().catch(() => {})
  stopAll()
  rmSync(root, { recursive: true, force: true })
}
process.exit(failed ? 1 : 0)
