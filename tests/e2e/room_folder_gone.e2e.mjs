// End-to-end: room folders that went away behind the program, in the real
// program under openbox (a window manager that stacks windows kept on top in a
// layer of their own), driven through the settings page over DevTools.
// At start the room on air is the example room, whose folder is gone: the
// editor says so in its place (no empty room), and the example check fills
// nothing in its name. A room picked in the editor whose folder is gone says
// so too, and the log names it. Then, with a full-size picture on air, the
// open room's folder is moved away and 保存 is pressed: the save is refused
// with what happened and what to do, nothing is made in the folder's place,
// the editor is not held at "保存中…", and the refusal's box is stacked above
// the picture.
//
// Usage: node room_folder_gone.e2e.mjs --velmora PATH
import { createServer } from 'node:http'
import { existsSync, mkdirSync, renameSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { spawnSync } from 'node:child_process'
import assert from 'node:assert/strict'
import { chromium } from 'playwright-core'
import {
  BOUND_MS, HOTKEYS_DONE, SETTINGS_TITLE, argValue, ffmpeg, freePort, polyfillEveryContext, privateProgram,
  processGroup, runScript, waitFor, xdotool,
} from './harness.mjs'

const EXAMPLE = 'Velmora示例'
const SAVE_FAILED_TITLE = '保存未完成 —— 已全部撤回（目录名未改）'
const exe = argValue('--velmora')
if (!exe) {
  console.error('usage: room_folder_gone.e2e.mjs --velmora PATH')
  process.exit(2)
}

const p = privateProgram('folder-gone')
const port = await freePort()
p.env.QTWEBENGINE_REMOTE_DEBUGGING = `127.0.0.1:${port}`
const workspace = join(p.home, 'ws')
const roomA = join(workspace, '直播间_A')
mkdirSync(join(roomA, '开场'), { recursive: true })
writeFileSync(join(roomA, '直播间_A_大纲.md'), '# 直播间_A 大纲\n\n## 0001. 开场\n@path:开场\n@expanded:开\n@keys:\n\t1=全屏图,ctrl+alt+k,full.png\n')
writeFileSync(join(roomA, '.state.json'), JSON.stringify({ '开场/full.png': { visible: false, pos: [0, 0], size: [1920, 1080] } }))
ffmpeg('-f', 'lavfi', '-i', 'color=c=red:s=1920x1080', '-frames:v', '1', join(roomA, '开场', 'full.png'))
mkdirSync(join(p.env.XDG_CONFIG_HOME, 'velmora'), { recursive: true })
// The example room on air, listed, its folder gone; room B listed, its folder gone.
writeFileSync(
  join(p.env.XDG_CONFIG_HOME, 'velmora', 'app.json'),
  JSON.stringify({ workspace, rooms: [EXAMPLE, 'A', 'B'], current_room: EXAMPLE }),
)

// The maker's download server: every request is counted; the example room would be served.
const asked = []
const mock = createServer((req, res) => {
  asked.push(req.url)
  res.writeHead(404).end('none')
})
await new Promise((r) => mock.listen(0, '127.0.0.1', r))
p.env.VELMORA_SERVICE_URL = `http://127.0.0.1:${mock.address().port}`

// Client windows bottom to top, as openbox stacks them.
function stacking() {
  const out = spawnSync('xprop', ['-root', '_NET_CLIENT_LIST_STACKING'], { encoding: 'utf8', timeout: BOUND_MS }).stdout
  if (!out.includes('#')) return []
  return out.split('#')[1].split(',').map((w) => parseInt(w.trim(), 16)).filter((n) => !Number.isNaN(n))
}
const windowsNamed = (name) => xdotool('search', '--onlyvisible', '--name', `^${name}$`).map(Number)

const { start, stopAll } = processGroup(p.env)
await runScript(async (held) => {
  start('xprop', ['-root', '-spy']) // Xvfb resets when its last client leaves
  start('openbox', [])
  await waitFor('openbox to manage the screen', () =>
    spawnSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { encoding: 'utf8' }).stdout.includes('window id'))
  let out = ''
  start(exe, [], { onOutput: (text) => (out += text) })
  await waitFor('the shortcuts', () => out.includes(HOTKEYS_DONE))

  // At start: the example check leaves the example room's name alone.
  await waitFor('the example check to stand back', () =>
    out.includes('[example] 示例直播间获取失败（忽略，下次再试）: 示例直播间正在使用、它的目录不见了'))
  assert.deepEqual(asked, [])
  assert.equal(existsSync(join(workspace, `直播间_${EXAMPLE}`)), false)

  xdotool('key', 'ctrl+shift+1')
  await waitFor('the settings window', () => windowsNamed(SETTINGS_TITLE)[0])
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { noDefaults: true })
  held.browser = browser
  const page = await waitFor('the settings page', () =>
    browser.contexts().flatMap((c) => c.pages()).find((pg) => pg.url().includes('view=settings')),
  )
  await polyfillEveryContext(page)
  const problem = () => page.evaluate(() => document.querySelector('.load-problem')?.textContent ?? '')
  const shown = await waitFor('the example room said to be gone', problem)
  assert.ok(shown.includes(`直播间目录 ${workspace}/直播间_${EXAMPLE} 不存在`), shown)
  assert.ok(shown.includes('放回原处后重新选这个直播间'), shown)
  assert.equal(await page.evaluate(() => !!document.querySelector('.empty')), false)

  const pick = (name) =>
    page.evaluate((n) => {
      const sel = document.querySelector('select.room-select')
      sel.value = n
      sel.dispatchEvent(new Event('change'))
    }, name)
  // Picked in the editor: B's folder is gone; the view and the log say so.
  await pick('B')
  await waitFor('room B said to be gone', async () => (await problem()).includes('直播间_B 不存在'))
  await waitFor('the log naming B', () => out.includes(`[velmora] 直播间目录 ${workspace}/直播间_B 不存在`))
  assert.equal(existsSync(join(workspace, '直播间_B')), false)

  // Room A, its full-size picture on air.
  await pick('A')
  await page.waitForSelector('fieldset.section', { timeout: BOUND_MS })
  assert.equal(await problem(), '')
  xdotool('key', 'ctrl+alt+k')
  const picture = await waitFor('the picture on air', () => windowsNamed('Velmora')[0])

  // The folder moved away behind the open room, then an edit and 保存.
  renameSync(roomA, join(p.root, 'A-aside'))
  await page.fill('input.desc', '改过的描述')
  await page.evaluate(() => document.querySelector('button.save').click())
  const box = await waitFor('the refusal box', () => windowsNamed(SAVE_FAILED_TITLE)[0])
  const footer = await waitFor('the refusal in the footer', () =>
    page.evaluate(() => document.querySelector('.footer .status.detail')?.textContent ?? ''))
  assert.ok(footer.startsWith(`✗ 没有保存：直播间目录 ${roomA} 在打开之后不见了`), footer)
  assert.equal(await page.evaluate(() => document.querySelector('button.save').textContent), '保存')
  await waitFor('the box above the picture', () => {
    const order = stacking()
    return order.includes(box) && order.includes(picture) && order.indexOf(box) > order.indexOf(picture)
  })
  assert.equal(existsSync(roomA), false)

  xdotool('windowactivate', '--sync', String(box), 'key', 'Return')
  await waitFor('the box closed', () => windowsNamed(SAVE_FAILED_TITLE).length === 0)
  assert.equal(await page.evaluate(() => document.querySelector('.footer .status').textContent), '● 有未保存的改动')
  assert.equal(existsSync(roomA), false)
  mock.close()
}, { stopAll, root: p.root })
