// End-to-end: what the phone page shows and acts on is never older than what
// the console saved. The real program under the X server of xvfb-run, its
// editor driven over DevTools (its own commands through the page bridge), the
// remote page in Debian's chromium (playwright-core); nothing is intercepted
// but what a case names (a lost event stream, a refused outline fetch).
//
// 1. Sections reordered and saved in the editor (save_room) reach an open
//    phone, and ▶自动播放 under a section's label starts that section.
//    A quick-open file the editor makes a program ("#!run") changes the
//    phone's cue button.
// 2. A phone that missed a change (its event stream lost): its tap under the
//    old list is refused by the program, nothing starts, and the page loads
//    the outline again and says so.
// 3. An outline fetch that is refused (403), fails (503) or gets no answer is
//    shown as such, never as an empty room, and the page recovers by itself.
// 4. The running auto-play's countdown covers nothing at 420, 720 and 1000 px:
//    not the title, the header's buttons nor the 插播仓 panel.
// 5. A room added and the current room renamed in the editor reach the
//    phone's room list.
// 6. The program restarted with another outline on disk: the phone that stayed
//    open shows it, and a tap under a label acts on that section.
// 7. The editor's 自动轮播 switch and a take it chooses reach the phone.
// 8. A recording made on a second phone stays with its section while the
//    editor's save moves it, lands in that section's folder, and the first
//    phone marks that section as recorded.
//
// Usage: node remote_outline.e2e.mjs --velmora PATH
import { existsSync, mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import assert from 'node:assert/strict'
import { chromium } from 'playwright-core'
import { BOUND_MS, argValue, ffmpeg, freePort, installCommandChannel, openSettingsPage, processGroup, programWithRoom, runScript, sleep, waitFor } from './harness.mjs'

const exe = argValue('--velmora')
if (!exe) {
  console.error('usage: remote_outline.e2e.mjs --velmora PATH')
  process.exit(2)
}
const SEEN_MS = BOUND_MS // a change reaches an open phone; only a fault waits this long

// Each section's folder is named after its title, as the editor's save names it.
const section = (title, lines, script = '') => `## ${title}\n${script ? script + '\n' : ''}@path:${title}\n${lines}\n`
// Its script names a quick-open item (a web page until its file says "#!run").
const OPEN = section('0001 开场', '@keys:\n\t1=台标,,logo.png\n\t2=官网,,site.open', '欢迎 %site%')
const MID = section('0002 中场', '@keys:\n\t1=中场图,,mid.png,插播')
const END = section('0004 结尾', '@auto_play:开\n@keys:\n\t1=结尾片,,end.webm')
const AUTO = section('0004 自动', '@auto_play:开\n@keys:\n\t1=自动片,,auto.webm')
const AUTO_ITEM = '0004 自动/auto.webm'
const outlineOf = (room, ...sections) => `# 直播间_${room} 大纲\n\n` + sections.join('\n')

const p = await programWithRoom('outline', 'A', outlineOf('A', OPEN, MID, END, AUTO), { auto_start_server: true })
const webPort = await freePort() // the same port after the restart
p.env.VELMORA_WEB_PORT = String(webPort)
const base = `http://127.0.0.1:${webPort}`
for (const [dir, file, color] of [['0001 开场', 'logo.png', 'red'], ['0002 中场', 'mid.png', 'green']]) {
  mkdirSync(join(p.roomDir, dir), { recursive: true })
  ffmpeg('-f', 'lavfi', '-i', `color=c=${color}:s=16x16`, '-frames:v', '1', join(p.roomDir, dir, file))
}
writeFileSync(join(p.roomDir, '0001 开场', 'site.open'), 'https://example.invalid/\n')
// Long videos: an auto-play stays on its first item until stopped.
for (const [dir, file] of [['0004 结尾', 'end.webm'], ['0004 自动', 'auto.webm']]) {
  mkdirSync(join(p.roomDir, dir), { recursive: true })
  ffmpeg('-f', 'lavfi', '-i', 'color=c=blue:s=64x36:d=60:r=5', '-c:v', 'libvpx', '-b:v', '20k', join(p.roomDir, dir, file))
}

const stateOf = async () => (await fetch(base + '/api/state')).json()
const act = (body) => fetch(base + '/api/action', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })

const { start, stopAll } = processGroup(p.env)
await runScript(async (held) => {
  const editor = await openSettingsPage(start, exe, p.port)
  held.browser = editor.browser
  // The editor's own commands through its bridge, answered by call id.
  const installBridge = (page) => installCommandChannel(page, 'e2e-outline')
  await installBridge(editor.page)
  const command = async (name, args) => {
    const a = await editor.page.evaluate(([n, x]) => window.e2eCommand(n, x), [name, args])
    assert.equal(a.ok, true, `${name}: ${a.payload}`)
    return a.payload
  }
  // The editor's save of the room with its sections in the order of `titles`.
  const saveInOrder = async (room, titles) => {
    const sections = JSON.parse(await command('get_room', {})).sections
    const byTitle = new Map(sections.map((s) => [s.title, s]))
    await command('save_room', { sections: titles.map((t) => byTitle.get(t)), room })
  }
  await waitFor('the LAN server', async () => (await fetch(base + '/api/state')).ok)

  const phones = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  })
  try {
    async function phone(viewport = { width: 1000, height: 800 }) {
      const ctx = await phones.newContext({ viewport })
      const page = await ctx.newPage()
      const errors = []
      page.on('pageerror', (e) => errors.push(String(e)))
      await page.addInitScript(() => localStorage.setItem('lanHintNever', '1'))
      return { ctx, page, errors }
    }
    const titles = (page) => page.locator('#outline .navtitle').allInnerTexts()
    const shows = (page, want) => async () => JSON.stringify(await titles(page)) === JSON.stringify(want)
    const toastSays = (page, text) => async () => (await page.locator('#toast').innerText().catch(() => '')).includes(text)
    const autoplayUnder = (page, title) =>
      page.locator('#outline details', { has: page.locator('.navtitle', { hasText: new RegExp(`^${title}$`) }) })
        .locator('.apzone button', { hasText: '自动播放' })

    const { ctx, page, errors } = await phone()
    await page.goto(base + '/')
    await waitFor('the phone’s outline', shows(page, ['0001 开场', '0002 中场', '0004 结尾', '0004 自动']))
    await page.evaluate(() => (window.__sameLoad = true))

    // --- 1. a reorder saved in the editor reaches the phone; a tap acts on its label --------
    await saveInOrder('A', ['0001 开场', '0004 自动', '0002 中场', '0004 结尾'])
    const t0 = Date.now()
    await waitFor('the new order on the phone', shows(page, ['0001 开场', '0004 自动', '0002 中场', '0004 结尾']), SEEN_MS)
    console.error(`the phone showed the saved order ${Date.now() - t0} ms after the save answered`)
    await autoplayUnder(page, '0004 自动').click()
    await waitFor('the auto-play of 0004 自动', async () => (await stateOf()).autoplay?.item_key === AUTO_ITEM)
    const started = (await stateOf()).autoplay
    assert.equal(started.sec, 1, JSON.stringify(started))

    // --- 1b. a quick-open file the editor makes a program reaches the phone's cue button ----
    await page.locator('#outline .navtitle', { hasText: '0001 开场' }).click()
    const site = page.locator('#outline .cue[data-key="0001 开场/site.open"]')
    await waitFor('the web-page face', async () => (await site.isVisible()) && (await site.innerText()) === '🔗')
    await command('write_open_material', { sectionPath: '0001 开场', filename: 'site.open', content: '#!run\necho hi\n' })
    await waitFor('the program face', async () => (await site.innerText()) === '💻', SEEN_MS)

    // --- 4. the countdown covers nothing while the auto-play runs --------------------------
    for (const width of [420, 720, 1000]) {
      const v = await phone({ width, height: 700 })
      await v.page.goto(base + '/')
      await v.page.waitForSelector('#banner:not([hidden])')
      await v.page.click('#insertBtn')
      await v.page.waitForSelector('#insertPanel:not([hidden])')
      const covered = await v.page.evaluate(() => {
        const box = (r) => ({ l: r.left, r: r.right, t: r.top, b: r.bottom })
        const banner = box(document.getElementById('banner').getBoundingClientRect())
        const title = document.createRange()
        title.selectNodeContents(document.querySelector('.head h1'))
        const others = {
          title: title.getBoundingClientRect(),
          insert: document.getElementById('insertBtn').getBoundingClientRect(),
          mic: document.getElementById('micBtn').getBoundingClientRect(),
          gear: document.getElementById('gear').getBoundingClientRect(),
          panel: document.getElementById('insertPanel').getBoundingClientRect(),
        }
        return Object.entries(others)
          .filter(([, r]) => { const o = box(r); return o.l < banner.r && banner.l < o.r && o.t < banner.b && banner.t < o.b })
          .map(([name]) => name)
      })
      assert.deepEqual(covered, [], `at ${width} px the countdown covers ${covered.join(', ')}`)
      assert.ok((await v.page.locator('#banner').innerText()).startsWith('⏱ 本条 '))
      await v.ctx.close()
    }
    await act({ action: 'autoplay', cmd: 'stop_clear' })
    await waitFor('the auto-play to stop', async () => (await stateOf()).autoplay === null)

    // --- 2. a phone that missed the change: its stale taps are refused ----------------------
    // Its event stream is lost and cannot come back.
    await page.route('**/api/events', (route) => route.abort())
    await page.evaluate(() => window.dispatchEvent(new Event('pagehide')))
    // 0002 中场 moves up: where the phone's 插播仓 names it (section 2) stands 0004 结尾 now.
    await saveInOrder('A', ['0001 开场', '0002 中场', '0004 结尾', '0004 自动'])
    await sleep(1000)
    assert.deepEqual(await titles(page), ['0001 开场', '0004 自动', '0002 中场', '0004 结尾'], 'the phone heard of the save')
    await page.click('#insertBtn')
    const row = page.locator('#insertPanel .row', { hasText: '中场图' })
    assert.ok((await row.innerText()).includes('0002 中场/mid.png'))
    await row.locator('button', { hasText: '▶完后继续' }).first().click()
    await waitFor('the insert refusal told', toastSays(page, '大纲已在别处改动，已重新加载'))
    await waitFor('the outline loaded again', shows(page, ['0001 开场', '0002 中场', '0004 结尾', '0004 自动']))
    await sleep(1000)
    assert.equal((await stateOf()).insert_status, 'none', 'a stale insert tap started an insert')
    // 0004 自动 moves up: under the phone's label "0004 自动" (section 3) stands 0002 中场 now.
    await saveInOrder('A', ['0001 开场', '0004 结尾', '0004 自动', '0002 中场'])
    await sleep(1000)
    assert.deepEqual(await titles(page), ['0001 开场', '0002 中场', '0004 结尾', '0004 自动'], 'the phone heard of the save')
    await autoplayUnder(page, '0004 自动').click()
    await waitFor('the refusal told', toastSays(page, '大纲已在别处改动，已重新加载'))
    await waitFor('the outline loaded again', shows(page, ['0001 开场', '0004 结尾', '0004 自动', '0002 中场']))
    await sleep(1000)
    assert.equal((await stateOf()).autoplay, null, 'a stale tap started an auto-play')
    // The same label, now where it is, starts its own section.
    await autoplayUnder(page, '0004 自动').click()
    await waitFor('the auto-play of 0004 自动', async () => (await stateOf()).autoplay?.item_key === AUTO_ITEM)
    assert.equal((await stateOf()).autoplay.sec, 2)
    await act({ action: 'autoplay', cmd: 'stop_clear' })
    await waitFor('the auto-play to stop', async () => (await stateOf()).autoplay === null)
    await page.unroute('**/api/events')
    await page.evaluate(() => window.dispatchEvent(new Event('pageshow')))
    await waitFor('the stream back', () => page.evaluate(() => document.getElementById('dot').classList.contains('live')))

    // --- 3. a refused outline fetch is a refusal, and the page recovers ---------------------
    {
      const v = await phone()
      let mode = 403
      await v.page.route('**/api/outline', (route) => {
        if (mode === 'pass') return route.continue()
        if (mode === 'none') return route.abort()
        return route.fulfill({ status: mode, contentType: 'application/json', body: '{"error":"forbidden"}' })
      })
      await v.page.goto(base + '/')
      const area = () => v.page.locator('#outline').innerText()
      for (const [m, why] of [[403, '被拒绝：HTTP 403'], [503, '服务出错：HTTP 503'], ['none', '连不上直播电脑']]) {
        mode = m
        await waitFor(`the refusal ${m} shown`, async () => (await area()).includes('加载失败，请检查服务（' + why + '）'))
        assert.ok(!(await area()).includes('本场景大纲为空'))
      }
      mode = 'pass'
      await waitFor('the outline after the refusals', shows(v.page, ['0001 开场', '0004 结尾', '0004 自动', '0002 中场']))
      assert.deepEqual(v.errors, [])
      await v.ctx.close()
    }

    // --- 5. rooms added and renamed in the editor reach the phone's list --------------------
    await page.click('#gear')
    const rooms = () => page.locator('#settings select option').allInnerTexts()
    await waitFor('the room list', async () => JSON.stringify(await rooms()) === '["A"]')
    await command('add_room', { name: 'B' })
    await waitFor('the added room on the phone', async () => JSON.stringify(await rooms()) === '["A","B"]', SEEN_MS)
    await command('rename_room', { old: 'A', new: '甲' })
    await waitFor('the renamed room on the phone', async () => JSON.stringify(await rooms()) === '["甲","B"]', SEEN_MS)
    assert.equal(await page.locator('#settings select').inputValue(), '甲')
    await page.locator('#settings button', { hasText: '关闭' }).click()
    // Its outline came with it (the room's name is part of what the phone loaded).
    await waitFor('the outline of the renamed room', shows(page, ['0001 开场', '0004 结尾', '0004 自动', '0002 中场']))

    // --- 6. a restart with another outline on disk reaches the phone that stayed open -------
    const renamed = join(p.workspace, '直播间_甲')
    await editor.browser.close().catch(() => {})
    held.browser = null
    const ended = new Promise((r) => editor.program.once('exit', r))
    process.kill(-editor.program.pid, 'SIGTERM')
    await ended
    await waitFor('the phone to lose the program', () => page.evaluate(() => !document.getElementById('dot').classList.contains('live')))
    // Two versions of an encore: a take group (0005 加演#A / #B).
    const encore = (v) => section('0005 加演#' + v, '@keys:\n\t1=加演图,,mid.png')
    writeFileSync(join(renamed, '直播间_甲_大纲.md'), outlineOf('甲', AUTO, OPEN, MID, END, encore('A'), encore('B')))
    const again = await openSettingsPage(start, exe, p.port)
    held.browser = again.browser
    editor.page = again.page
    await installBridge(again.page)
    const t1 = Date.now()
    const restarted = ['0004 自动', '0001 开场', '0002 中场', '0004 结尾', '0005 加演#A', '0005 加演#B']
    await waitFor('the outline on disk on the phone', shows(page, restarted))
    console.error(`the phone showed the restarted program's outline ${Date.now() - t1} ms after its editor opened`)
    await autoplayUnder(page, '0004 自动').click()
    await waitFor('the auto-play of 0004 自动 after the restart', async () => (await stateOf()).autoplay?.item_key === AUTO_ITEM)
    assert.equal((await stateOf()).autoplay.sec, 0)
    await act({ action: 'autoplay', cmd: 'stop_clear' })

    // --- 7. the desktop's 自动轮播 switch reaches the phone's takes row -----------------------
    await page.click('#gear')
    const autoRotate = page.locator('#settings button', { hasText: '自动轮播：' })
    await waitFor('the takes row', async () => (await autoRotate.innerText()) === '自动轮播：关')
    await command('take_toggle_auto', {})
    await waitFor('the switch on the phone', async () => (await autoRotate.innerText()) === '自动轮播：开', SEEN_MS)
    await command('take_toggle_auto', {})
    await waitFor('the switch back on the phone', async () => (await autoRotate.innerText()) === '自动轮播：关', SEEN_MS)
    await page.locator('#settings button', { hasText: '关闭' }).click()
    // A take chosen in the editor: the phone folds the encore it leaves out.
    const leftOut = () => page.locator('#outline details.dis .navtitle').allInnerTexts()
    assert.deepEqual(await leftOut(), [])
    await command('take_next', {})
    await waitFor('the take on the phone', async () => (await leftOut()).length === 1 && (await leftOut())[0].startsWith('0005 加演#'), SEEN_MS)
    const cancelled = await fetch(base + '/api/action', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ action: 'take', op: 'cancel' }) })
    assert.equal(cancelled.status, 200)
    await waitFor('the take cancelled on the phone', async () => (await leftOut()).length === 0, SEEN_MS)

    // --- 8. a recording follows its section through a save, and its mark reaches the others --
    {
      const v = await phone()
      await v.page.goto(base + '/')
      await waitFor('the second phone’s outline', shows(v.page, restarted))
      const under = (pg, title, caption) =>
        pg.locator('#outline details', { has: pg.locator('.navtitle', { hasText: new RegExp(`^${title}$`) }) })
          .locator('.apzone button', { hasText: caption })
      await under(v.page, '0004 自动', '录制').click()
      await waitFor('the recording', async () => (await under(v.page, '0004 自动', '停止录制').count()) === 1)
      const moved = ['0001 开场', '0002 中场', '0004 自动', '0004 结尾', '0005 加演#A', '0005 加演#B']
      await saveInOrder('甲', moved)
      await waitFor('the new order on the recording phone', shows(v.page, moved), SEEN_MS)
      // Still recording its own section, wherever it stands now.
      await waitFor('the stop under its label', async () => (await under(v.page, '0004 自动', '停止录制').count()) === 1)
      await under(v.page, '0004 自动', '停止录制').click()
      await waitFor('the saved toast', toastSays(v.page, '🎬 演示已录制'))
      assert.ok(existsSync(join(renamed, '0004 自动', '.mouserec.json')), 'the recording is not in its section')
      for (const other of ['0001 开场', '0002 中场', '0004 结尾'])
        assert.ok(!existsSync(join(renamed, other, '.mouserec.json')), `the recording landed in ${other}`)
      // The first phone marks the section as recorded.
      await waitFor('the recording’s mark on the other phone', async () => (await under(page, '0004 自动', '重录').count()) === 1, SEEN_MS)
      assert.deepEqual(v.errors, [])
      await v.ctx.close()
    }

    assert.equal(await page.evaluate(() => window.__sameLoad), true, 'the phone was reloaded')
    assert.deepEqual(errors, [])
    await ctx.close()
    console.error('ok: the phone keeps up with the saved outline')
  } finally {
    await phones.close().catch(() => {})
  }
}, { stopAll, root: p.root })
