// End-to-end: the remote page in Debian's chromium (playwright-core) against
// real programs under the X server of xvfb-run, nothing intercepted: the page
// follows what the programs' own states and frames say.
//
// Auto-play: ▶ 自动播放 on the page, the section's entry hotkey (xdotool) and
// another client each start or stop the auto-play; every time the section's
// zone shows the controls of the new state within 2 s, without a reload.
// Two programs: a controller that also plays, whose one peer has another
// control token. The target bar never shows "null"; a tap relayed to that peer
// is refused, and the page says so on the peer's chip and in a toast. The
// section's zone follows the controller's own auto-play while the peer's state
// cannot be had: refused, then out of reach once the peer has ended.
//
// Usage: node remote_live.e2e.mjs --velmora PATH [--page FILE]
// (--page: a remote page to serve instead of the built-in one, through the
// per-user override file; for checking this script against another page.)
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import assert from 'node:assert/strict'
import { chromium } from 'playwright-core'
import { HOTKEYS_DONE, argValue, ffmpeg, freePort, privateProgram, processGroup, sleep, waitFor, xdotool } from './harness.mjs'

const exe = argValue('--velmora')
if (!exe) {
  console.error('usage: remote_live.e2e.mjs --velmora PATH [--page FILE]')
  process.exit(2)
}
const pageFile = argValue('--page')
// The section's auto-play zone, idle and running.
const IDLE = ['▶自动播放', '⏺录制']
const RUNNING = ['⏸立即暂停', '⏳缓时暂停', '⏹停止', '⏹停止并清屏']


// A program with the room "A": section 一 plays itself (自动轮播) from its
// entry key ctrl+alt+j and has auto-play; its first item is a long video, so
// an auto-play stays on it until stopped.
async function program(tag, config, processes) {
  const p = privateProgram(tag)
  const webPort = await freePort()
  p.env.VELMORA_WEB_PORT = String(webPort)
  const room = join(p.home, 'ws', '直播间_A')
  mkdirSync(join(room, 'one'), { recursive: true })
  writeFileSync(
    join(room, '直播间_A_大纲.md'),
    '# 直播间_A 大纲\n\n## 一\n@path:one\n@self_control:自动轮播\n@come_in_key:ctrl+alt+j\n@auto_play:开\n' +
      '@keys:\n\t1=片,,clip.webm\n\t2=图,ctrl+alt+p,p.png\n',
  )
  ffmpeg('-f', 'lavfi', '-i', 'color=c=blue:s=64x36:d=60:r=5', '-c:v', 'libvpx', '-b:v', '20k', join(room, 'one', 'clip.webm'))
  ffmpeg('-f', 'lavfi', '-i', 'color=c=red:s=16x16', '-frames:v', '1', join(room, 'one', 'p.png'))
  const cfgDir = join(p.env.XDG_CONFIG_HOME, 'velmora')
  mkdirSync(cfgDir, { recursive: true })
  writeFileSync(join(cfgDir, 'app.json'), JSON.stringify({ workspace: join(p.home, 'ws'), rooms: ['A'], current_room: 'A', ...config }))
  if (pageFile) writeFileSync(join(cfgDir, 'web_index_override.html'), readFileSync(pageFile))
  let out = ''
  const { start, stopAll } = processGroup(p.env)
  processes.push(stopAll)
  start('xprop', ['-root', '-spy']) // Xvfb resets when its last client leaves
  const child = start(exe, [], { onOutput: (text) => (out += text) })
  await waitFor(`${tag}: the shortcuts`, () => out.includes(HOTKEYS_DONE))
  const base = `http://127.0.0.1:${webPort}`
  await waitFor(`${tag}: the LAN server`, async () => (await fetch(base + '/api/state')).ok)
  return { base, addr: `127.0.0.1:${webPort}`, child, output: () => out, stop: stopAll }
}

const stateOf = async (base) => (await fetch(base + '/api/state')).json()

const processes = []
let browser
let failed = false
try {
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  })
  async function open(base, token) {
    const ctx = await browser.newContext({ viewport: { width: 1000, height: 800 } })
    const page = await ctx.newPage()
    const errors = []
    page.on('pageerror', (e) => errors.push(String(e)))
    await page.addInitScript((t) => {
      localStorage.setItem('vl_ctrl_token', t)
      localStorage.setItem('lanHintNever', '1')
    }, token)
    await page.goto(base + '/')
    await page.waitForSelector('.kb')
    // Gone after a reload: the page must change without one.
    await page.evaluate(() => (window.__sameLoad = true))
    return { page, ctx, errors }
  }

  // --- auto-play: the zone follows the program, whoever starts or stops it -------------
  {
    const a = await program('live', { control_token: 'tok' }, processes)
    const { page, ctx, errors } = await open(a.base, 'tok')
    const zone = page.locator('#outline .apzone').first()
    const buttons = async () => (await zone.locator('button').allInnerTexts()).map((t) => t.replace(/\s+/g, ''))
    const zoneShows = async (what, want) => {
      const t0 = Date.now()
      await waitFor(what, async () => JSON.stringify(await buttons()) === JSON.stringify(want))
      return Date.now() - t0
    }
    assert.deepEqual(await buttons(), IDLE)
    const running = () => stateOf(a.base).then((s) => s.autoplay !== null)
    // What the auto-play does not change is not drawn again: the section stays
    // the same element, and (below) a slider in the open settings keeps the focus.
    await page.evaluate(() => (document.querySelector('#outline details').__kept = true))

    // Started on the page: the pause and stop controls, no second ▶.
    await zone.locator('button', { hasText: '自动播放' }).click()
    const tStart = await zoneShows('the running controls after ▶ 自动播放', RUNNING)
    assert.ok(await running(), 'the program runs the auto-play')
    assert.ok(await page.locator('#banner').isVisible(), 'the banner')
    // Stopped on the page.
    await zone.locator('button', { hasText: /^⏹停止$/ }).click()
    const tStop = await zoneShows('▶ back after ⏹ 停止', IDLE)
    assert.equal(await running(), false)

    // Started by the section's entry hotkey on the director machine.
    await page.click('#gear')
    await page.focus('#settings input[type="range"]')
    xdotool('key', 'ctrl+alt+j')
    await waitFor('the hotkey to start the auto-play', running)
    const tKey = await zoneShows('the running controls after the hotkey', RUNNING)
    // Paused and stopped from another client (another phone, a controller).
    const act = (body) =>
      fetch(a.base + '/api/action', { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Control-Token': 'tok' }, body: JSON.stringify(body) })
    await act({ action: 'autoplay', cmd: 'pause' })
    await zoneShows('▶ 继续 while paused elsewhere', ['▶继续', '⏹停止', '⏹停止并清屏'])
    await act({ action: 'autoplay', cmd: 'stop_clear' })
    await zoneShows('▶ back after a stop elsewhere', IDLE)
    assert.equal(await page.evaluate(() => window.__sameLoad), true, 'the page was reloaded')
    assert.equal(await page.evaluate(() => document.querySelector('#outline details').__kept), true, 'the outline was drawn again')
    assert.equal(await page.evaluate(() => document.activeElement?.type), 'range', 'the slider lost the focus')
    assert.deepEqual(errors, [])
    console.error(`zone after ▶: ${tStart} ms, after ⏹: ${tStop} ms, after the hotkey: ${tKey} ms`)
    await ctx.close()
    a.stop() // its shortcuts are free for the next programs
  }

  // --- a controller and a peer with another token ---------------------------------------
  {
    const peer = await program('peer', { control_token: 'other' }, processes)
    const ctl = await program('ctl', { control_token: 'tok', is_controller: true, controller_also_plays: true, peers: [{ name: '副机', group: '', addr: peer.addr, discovered: false }] }, processes)
    const { page, ctx, errors } = await open(ctl.base, 'tok')
    const bar = page.locator('#targetbar')
    assert.equal(await bar.locator('.chip').count(), 2)
    const barText = () => bar.innerText()
    assert.ok(!(await barText()).includes('null'), await barText())
    assert.deepEqual(await bar.locator('.chip').allInnerTexts(), ['全部', '副机'])
    // A tap relayed to the peer, which refuses the token: nothing shows there,
    // and the page says why.
    await page.locator('#kpgrid .kb button', { hasText: '图' }).first().click()
    await waitFor('the refusal on the peer chip', async () => (await bar.locator('.chip').nth(1).innerText()).includes('口令不一致'))
    await waitFor('the toast', async () => (await page.locator('#toast').innerText()).includes('口令不一致'))
    assert.ok((await bar.locator('.chip').nth(1).getAttribute('title')).includes('口令不一致'))
    assert.ok(!(await barText()).includes('null'), await barText())
    assert.equal((await stateOf(peer.base)).keys['one/p.png'].visible, false, 'the refused tap reached the peer')
    // Choosing the peer (Alt+1) keeps the mark; "全部" is never marked.
    await page.keyboard.press('Alt+1')
    await waitFor('the peer chosen', async () => (await bar.locator('.chip').nth(1).getAttribute('class')).includes('sel'))
    await sleep(500) // the mark does not go
    assert.ok((await bar.locator('.chip').nth(1).innerText()).includes('口令不一致'))
    assert.ok(!(await bar.locator('.chip').first().innerText()).includes('口令不一致'))

    // Back to "全部": the auto-play started on the page runs on the controller
    // (the peer refuses it), and the zone shows it running.
    await page.keyboard.press('Alt+0')
    const zone = page.locator('#outline .apzone').first()
    const buttons = async () => (await zone.locator('button').allInnerTexts()).map((t) => t.replace(/\s+/g, ''))
    const zoneShows = (what, want) => waitFor(what, async () => JSON.stringify(await buttons()) === JSON.stringify(want))
    await zoneShows('▶ while nothing runs', IDLE)
    await zone.locator('button', { hasText: '自动播放' }).click()
    await waitFor("the controller's own auto-play", () => stateOf(ctl.base).then((s) => s.autoplay !== null))
    assert.equal((await stateOf(peer.base)).autoplay, null, 'the refused auto-play runs on the peer')
    await zoneShows('the running controls while the peer refuses the token', RUNNING)
    // The peer ends: its state is out of reach. Stopped and started again on
    // the controller, the zone follows.
    peer.stop()
    await waitFor('the peer gone', () => fetch(peer.base + '/api/state').then(() => false, () => true))
    const act = (body) =>
      fetch(ctl.base + '/api/action', { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Control-Token': 'tok' }, body: JSON.stringify(body) })
    await act({ action: 'autoplay', cmd: 'stop_clear' })
    await zoneShows('▶ after a stop elsewhere, the peer out of reach', IDLE)
    await zone.locator('button', { hasText: '自动播放' }).click()
    await zoneShows('the running controls, the peer out of reach', RUNNING)
    assert.deepEqual(errors, [])
    await ctx.close()
  }
  // --- a controller showing its peer: a change made on the peer by another hand -----------
  {
    const peer = await program('peer2', { control_token: 'tok' }, processes)
    const ctl = await program('ctl2', { control_token: 'tok', is_controller: true, peers: [{ name: '副机', group: '', addr: peer.addr, discovered: false }] }, processes)
    const { page, ctx, errors } = await open(ctl.base, 'tok')
    await page.keyboard.press('Alt+1')
    const picture = page.locator('#kpgrid .kb button', { hasText: '图' }).first()
    await waitFor('the peer’s state on the page', async () => !(await picture.getAttribute('class')).includes('on'))
    // The peer's own phone shows the picture; the controller sends nothing and hears no frame of it.
    const onPeer = (body) =>
      fetch(peer.base + '/api/action', { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Control-Token': 'tok' }, body: JSON.stringify(body) })
    await onPeer({ action: 'key', key: 'one/p.png' })
    await waitFor('the picture shown on the peer', () => stateOf(peer.base).then((s) => s.keys['one/p.png'].visible))
    await waitFor('the peer’s change on the controller’s page', async () => (await picture.getAttribute('class')).includes('on'))
    await onPeer({ action: 'key', key: 'one/p.png', hide: true })
    await waitFor('the peer’s hide on the controller’s page', async () => !(await picture.getAttribute('class')).includes('on'))
    assert.equal((await stateOf(ctl.base)).keys['one/p.png'].visible, false, 'the controller itself showed it')
    assert.deepEqual(errors, [])
    await ctx.close()
  }
  console.log('ok: remote page live')
} catch (e) {
  failed = true
  console.error(e)
} finally {
  if (browser) await browser.close().catch(() => {})
  for (const stop of processes.reverse()) stop()
}
process.exit(failed ? 1 : 0)
