// End-to-end: the room editor on a room of 50 sections × 40 items in the real
// program under the X server of xvfb-run. The mouse wheel scrolls the editor.
// The page holds only the rows around the view, yet every row is reachable:
// scrolled to the end the last row is
// drawn where the operator looks; Tab from the last row built moves into the
// next row and Shift+Tab back; a field being typed into keeps its focus and
// its text when scrolled far away; the edit reaches the outline with 保存.
// Nothing here is timed. Driven through the DevTools protocol with
// playwright-core; keys go through XTest to the window.
//
// Usage: node settings_big_room.e2e.mjs --velmora PATH
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import assert from 'node:assert/strict'
import { chromium } from 'playwright-core'
import { BOUND_MS, sleep, waitFor, freePort, xdotool, polyfillEveryContext, privateProgram, processGroup } from './harness.mjs'

const SECTIONS = 50
const ITEMS = 40
const HOTKEYS_DONE = '[velmora] 快捷键注册完成 '
const exe = process.argv.includes('--velmora') ? process.argv[process.argv.indexOf('--velmora') + 1] : null
if (!exe) {
  console.error('usage: settings_big_room.e2e.mjs --velmora PATH')
  process.exit(2)
}

const { root, home, env } = privateProgram('bigroom')
const port = await freePort()
Object.assign(env, { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` })
const workspace = join(home, 'ws')
const roomDir = join(workspace, '直播间_B')
const outlineFile = join(roomDir, '直播间_B_大纲.md')
mkdirSync(roomDir, { recursive: true })
let outline = '# 直播间_B 大纲\n\n'
for (let s = 1; s <= SECTIONS; s++) {
  outline += `## ${String(s).padStart(4, '0')} 小节${s}\n讲稿${s}\n@path:s${s}\n@expanded:开\n@keys:\n`
  for (let i = 1; i <= ITEMS; i++) outline += `\t${i}=素材${s}-${i},\n`
  outline += '\n'
}
writeFileSync(outlineFile, outline)
mkdirSync(join(env.XDG_CONFIG_HOME, 'velmora'), { recursive: true })
writeFileSync(join(env.XDG_CONFIG_HOME, 'velmora', 'app.json'), JSON.stringify({ workspace, rooms: ['B'], current_room: 'B' }))

const { start, stopAll } = processGroup(env)

// Where the focus is: [section, row] of the focused control (row -1 outside rows).
const focusAt = (page) =>
  page.evaluate(() => {
    const a = document.activeElement
    const f = a && a.closest('fieldset.section')
    const tr = a && a.closest('tr.item-row')
    return f ? [Number(f.dataset.si), tr ? Number(tr.dataset.ii) : -1] : null
  })
const rowsOnPage = (page) => page.evaluate(() => document.querySelectorAll('tr.item-row').length)

let browser
let failed = false
try {
  start('xprop', ['-root', '-spy']) // Xvfb resets when its last client leaves
  let err = ''
  start(exe, [], { onOutput: (text, which) => which === 'stderr' && (err += text) })
  await waitFor('the shortcuts', () => err.includes(HOTKEYS_DONE))
  xdotool('key', 'ctrl+shift+1')
  const win = await waitFor('the settings window', () => xdotool('search', '--onlyvisible', '--name', '^Velmora·导播中控 - 设置$')[0])
  browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { noDefaults: true })
  const page = await waitFor('the settings page', () =>
    browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().includes('view=settings')),
  )
  await polyfillEveryContext(page)
  await page.waitForSelector('tr.item-row', { timeout: BOUND_MS })
  await page.locator('.guide-ok').click()
  const keys = (...k) => {
    xdotool('windowactivate', '--sync', win)
    xdotool('key', ...k)
  }

  // Only the rows around the view are on the page.
  const first = await rowsOnPage(page)
  assert.ok(first > 5 && first < 200, `${first} rows on the page`)

  // The wheel over the window scrolls the sections.
  const topRow = () =>
    page.evaluate(() => {
      const sc = document.querySelector('.scroller').getBoundingClientRect()
      const hit = document.elementFromPoint(sc.left + sc.width / 2, sc.top + sc.height / 2)
      const tr = hit && hit.closest('tr.item-row')
      return tr ? Number(tr.closest('fieldset.section').dataset.si) * 1000 + Number(tr.dataset.ii) : -1
    })
  const before = await topRow()
  xdotool('mousemove', '--window', win, '480', '400')
  xdotool('click', '--repeat', '10', '--delay', '50', '5')
  await waitFor('the wheel to scroll the editor', async () => (await page.evaluate(() => document.querySelector('.scroller').scrollTop)) > 300)
  await waitFor('other rows under the pointer', async () => (await topRow()) > before)

  // Scrolled to the very end, the last row is drawn in the view.
  await page.evaluate(() => {
    const sc = document.querySelector('.scroller')
    sc.scrollTop = sc.scrollHeight
  })
  await waitFor('the last row under the view', () =>
    page.evaluate(([s, i]) => {
      const row = document.querySelector(`fieldset.section[data-si="${s}"] tr.item-row[data-ii="${i}"]`)
      if (!row) return false
      const r = row.getBoundingClientRect()
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)
      return hit && row.contains(hit)
    }, [SECTIONS - 1, ITEMS - 1]),
  )
  assert.ok((await rowsOnPage(page)) < 200)

  // Tab from the last row built goes on to the next row; Shift+Tab comes back.
  await page.evaluate(() => {
    document.querySelector('.scroller').scrollTop = 0
  })
  await sleep(300)
  const lastBuilt = await page.evaluate(() => {
    const rows = document.querySelectorAll('fieldset.section[data-si="0"] tr.item-row')
    const row = rows[rows.length - 1]
    row.querySelector('td.ops button:last-child').focus()
    return Number(row.dataset.ii)
  })
  assert.ok(lastBuilt < ITEMS - 1, 'every row of the first section was built')
  keys('Tab')
  await waitFor('the focus in the next row', async () => JSON.stringify(await focusAt(page)) === JSON.stringify([0, lastBuilt + 1]))
  keys('shift+Tab')
  await waitFor('the focus back in its row', async () => JSON.stringify(await focusAt(page)) === JSON.stringify([0, lastBuilt]))

  // Typing into a field, scrolling it far out of view, typing on.
  const field = page.locator('fieldset.section[data-si="0"] tr.item-row[data-ii="2"] input.desc')
  await field.click()
  keys('End')
  xdotool('type', '--delay', '30', 'ab')
  await page.evaluate(() => {
    document.querySelector('.scroller').scrollTop = 40000
  })
  await sleep(500)
  xdotool('type', '--delay', '30', 'cd')
  await waitFor('the typed text', async () => (await field.inputValue()) === '素材1-3abcd')
  assert.deepEqual(await focusAt(page), [0, 2])
  keys('ctrl+s')
  await page.waitForFunction(() => document.querySelector('.footer .status')?.textContent === '✓ 已保存', null, { timeout: BOUND_MS })
  assert.ok(readFileSync(outlineFile, 'utf8').includes('素材1-3abcd'), 'the edit did not reach the outline')
  console.error('ok: a big room builds only its rows in view, every row reachable by scroll and keyboard, edits kept')
} catch (e) {
  failed = true
  console.error(e)
} finally {
  if (browser) await browser.close().catch(() => {})
  stopAll()
  rmSync(root, { recursive: true, force: true })
}
process.exit(failed ? 1 : 0)
