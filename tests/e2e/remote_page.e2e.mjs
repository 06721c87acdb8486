// End-to-end: the remote page served by the real program (xvfb-run, loopback
// port, empty private folders) in Debian's chromium driven by playwright-core.
// States and outlines the fixture room cannot make on demand come from
// intercepting that one response; every request the page sends is recorded.
//
// Usage: node remote_page.e2e.mjs --velmora <path to the velmora executable>
import { spawn, spawnSync } from 'node:child_process'
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import assert from 'node:assert/strict'
import { isDeepStrictEqual } from 'node:util'
import { chromium } from 'playwright-core'
import { BOUND_MS, sleep, waitFor, freePort, privateProgram } from './harness.mjs'

// Waits (up to BOUND_MS) until probe() deep-equals `expected`, then checks it
// once more after `quiet` ms, so a post that comes late or one too many still
// fails (the sleep stands before a check that nothing more comes).
async function settles(probe, expected, quiet = 150) {
  const end = Date.now() + BOUND_MS
  while (!isDeepStrictEqual(probe(), expected) && Date.now() < end) await sleep(20)
  await sleep(quiet)
  assert.deepEqual(probe(), expected)
}

const exe = process.argv[process.argv.indexOf('--velmora') + 1]
if (!exe || !process.argv.includes('--velmora')) {
  console.error('usage: remote_page.e2e.mjs --velmora PATH')
  process.exit(2)
}

const { home, env } = privateProgram('page')
const cfgDir = join(home, '.config', 'velmora')
const ws = join(home, 'ws')
mkdirSync(join(ws, '直播间_A'), { recursive: true })
mkdirSync(cfgDir, { recursive: true })
writeFileSync(
  join(ws, '直播间_A', '直播间_A_大纲.md'),
  '# 直播间_A 大纲\n\n## 一\n@path:one\n@come_in_key:f9\n@keys:\n\t1=图,,p.png,tone.wav,插播\n\t2=片,,clip.webm,插播\n',
)
// The insert items' media: a picture with its sound, and a video long enough to be seen playing.
const media = join(ws, '直播间_A', 'one')
mkdirSync(media, { recursive: true })
for (const argv of [
  ['-f', 'lavfi', '-i', 'color=c=red:s=16x16', '-frames:v', '1', join(media, 'p.png')],
  ['-f', 'lavfi', '-i', 'sine=frequency=440:duration=1', '-ar', '8000', join(media, 'tone.wav')],
  ['-f', 'lavfi', '-i', 'color=c=blue:s=160x90:d=6:r=25', '-c:v', 'libvpx', '-b:v', '100k', join(media, 'clip.webm')],
]) {
  const r = spawnSync('ffmpeg', ['-loglevel', 'error', '-y', ...argv], { timeout: 60_000 })
  if (r.status !== 0) throw new Error('ffmpeg: ' + r.stderr)
}
writeFileSync(join(cfgDir, 'app.json'), JSON.stringify({ workspace: ws, rooms: ['A'], current_room: 'A', control_token: 'right' }))
const port = await freePort()
Object.assign(env, {
  VELMORA_WEB_PORT: String(port),
})
const base = `http://127.0.0.1:${port}`
const program = spawn(exe, [], { env, detached: true, stdio: ['ignore', 'ignore', 'pipe'] })
program.stderr.on('data', (d) => process.stderr.write(`[velmora] ${d}`))

// A section with script cues a, st-less b, a close mark, an invalid key and a state item
// the script never names; a second, disabled section.
const OUTLINE =
  '<details class="outline-section" data-keys="sec::0,a,st,b,zz" data-sec="0" data-autoplay="1" data-linked="none" data-rec="0" data-disabled="0">\n' +
  '<summary>第一节</summary>\n<div class="section-body">开场 <button class="cue" data-key="a" data-type="image" data-cuekey="k1">▶</button> ' +
  '然后 <button class="cue" data-key="b" data-type="video">▶</button><button class="cue cue-close" data-key="b" data-type="关" data-hide="1">✕</button> ' +
  '<button class="cue" data-key="zz" data-type="image">▶</button></div></details>\n' +
  '<details class="outline-section" data-keys="sec::1,c" data-sec="1" data-autoplay="0" data-linked="none" data-rec="0" data-disabled="1">\n' +
  '<summary>第二节</summary>\n<div class="section-body"><button class="cue" data-key="c" data-type="image">▶</button></div></details>\n'
const XSS = '<img src=x onerror="window.__pwned=1">'
function stateDoc(over = {}) {
  return {
    type: 'state',
    current_scene: 'A',
    scenes: ['A'],
    current_section: 0,
    toggle_all_key: '',
    keys: {
      'sec::0': { kind: 'group', label: '第一节', visible: true },
      a: { kind: 'binding', label: XSS, visible: false, s: 0, i: 0, remain: 65, paused: true },
      b: { kind: 'binding', label: 'B', visible: false, s: 0, i: 1, remain: 45, paused: true },
      st: { kind: 'state', label: '状态', visible: false },
    },
    ...over,
  }
}

let browser
let failed = false
try {
  await waitFor('the LAN server', async () => {
    try {
      return (await fetch(base + '/api/state')).ok
    } catch {
      return false
    }
  })
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  })

  // One page with the given interceptions; `sent` records [method, url path+query, body].
  async function open({ state = stateDoc(), own = null, outline = OUTLINE, storage = {}, peerState = null, viewport = { width: 1000, height: 800 } } = {}) {
    const ctx = await browser.newContext({ viewport })
    const page = await ctx.newPage()
    const sent = []
    page.on('request', (r) => {
      const u = new URL(r.url())
      if (u.pathname.startsWith('/api/')) sent.push([r.method(), u.pathname + u.search, r.postData() || ''])
    })
    let first = true
    await page.route('**/api/state', (route) => {
      const doc = first && own ? own : typeof state === 'function' ? state() : state
      first = false
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(doc) })
    })
    if (peerState) await page.route('**/api/peer_state**', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(peerState) }))
    // The fixture room's own state frames would replace the served state.
    await page.route('**/api/events', (route) => route.fulfill({ status: 200, contentType: 'text/event-stream', body: ': quiet\n\n' }))
    await page.route('**/api/outline', (route) => route.fulfill({ status: 200, contentType: 'text/html', body: outline }))
    await page.addInitScript((s) => {
      if (!sessionStorage.getItem('seeded')) {
        for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v)
        if (!('lanHintNever' in s)) localStorage.setItem('lanHintNever', '1')
        sessionStorage.setItem('seeded', '1')
      }
    }, storage)
    await page.goto(base + '/')
    await page.waitForSelector('.kb')
    return { page, sent, ctx, posts: (path) => sent.filter(([m, p]) => m === 'POST' && p === path).map(([, , b]) => JSON.parse(b)) }
  }

  // --- the document, the key panel, texts stay text ----------------------------------
  {
    const { page, ctx } = await open({ storage: { vl_ctrl_token: 'right' } })
    assert.equal(await page.title(), 'Velmora·导播中控 互动端')
    const panel = await page.locator('#kpgrid').innerText()
    assert.ok(panel.includes(XSS), panel)
    assert.ok(panel.includes('无效键'))
    assert.ok(panel.includes('1:05') && panel.includes('45秒'), panel)
    assert.ok(panel.includes('隐'), 'group toggle')
    assert.equal(await page.evaluate(() => window.__pwned), undefined)
    assert.equal(await page.locator('#kpgrid img').count(), 0)
    assert.equal(await page.locator('#kptitle').innerText(), '🎛️ 第一节 · 本节快捷键')
    // The page refers to no other file.
    const html = await (await fetch(base + '/')).text()
    assert.ok(!/ src="| href="/.test(html))
    await ctx.close()
  }

  // --- the insert panel: preview of the room's media; closing; texts stay text ----------
  {
    const inserts = [
      { hotkey: 'one/p.png', i: 0, label: XSS, s: 0, sec: '一', type: '图+音' },
      { hotkey: 'one/clip.webm', i: 1, label: '片', s: 0, sec: '一', type: '视频' },
    ]
    const { page, ctx } = await open({ state: stateDoc({ insert_list: inserts }), storage: { vl_ctrl_token: 'right' } })
    const material = [] // {path, status, type, body}
    page.on('response', async (r) => {
      const u = new URL(r.url())
      if (u.pathname !== '/api/material') return
      const body = await r.body().catch(() => null)
      material.push({ path: u.pathname + u.search, status: r.status(), type: r.headers()['content-type'], body })
    })
    const panel = page.locator('#insertPanel')
    const preview = page.locator('#preview')
    await page.click('#insertBtn')
    await panel.waitFor()
    assert.equal(await panel.locator('.row').count(), 2)
    const first = await panel.locator('.row').first().innerText()
    assert.ok(first.startsWith('图+音 ' + XSS + ' 一 · one/p.png'), first)
    assert.equal(await panel.locator('img').count(), 0)
    // The explanation opens and closes with "?".
    const help = panel.locator('.inshelp')
    assert.equal(await help.isVisible(), false)
    await panel.locator('button[title="怎么用？点开说明"]').click()
    assert.ok((await help.innerText()).startsWith('每条素材两排按钮'))
    assert.equal(await help.locator('b').count(), 8)
    await panel.locator('button[title="怎么用？点开说明"]').click()
    assert.equal(await help.isVisible(), false)

    // A picture with sound: the picture's bytes, and a player asking for the sound.
    await panel.locator('.row').first().locator('button:has-text("👁")').click()
    await preview.waitFor()
    await waitFor('the picture', () => page.evaluate(() => document.querySelector('#preview img')?.naturalWidth === 16))
    assert.equal(await preview.locator('img').getAttribute('src'), '/api/material?s=0&i=0&k=one%2Fp.png')
    assert.equal(await preview.locator('audio').getAttribute('src'), '/api/material?s=0&i=0&k=one%2Fp.png&a=1')
    assert.equal(await preview.locator('video').count(), 0)
    const png = readFileSync(join(media, 'p.png'))
    await waitFor('the picture response', () => material.some((m) => m.path === '/api/material?s=0&i=0&k=one%2Fp.png' && m.body && png.equals(m.body)))
    await waitFor('the sound response', () => material.some((m) => m.path === '/api/material?s=0&i=0&k=one%2Fp.png&a=1' && m.type === 'audio/wav' && m.status < 300))
    assert.equal(await page.evaluate(() => window.__pwned), undefined)
    await preview.locator('button:has-text("关闭")').click()
    assert.equal(await preview.isVisible(), false)
    assert.equal(await panel.isVisible(), true, 'closing the preview keeps the panel')

    // A video plays, with controls; a tap outside closes it.
    await panel.locator('.row').nth(1).locator('button:has-text("👁")').click()
    await waitFor('the video playing', () =>
      page.evaluate(() => {
        const v = document.querySelector('#preview video')
        return v && v.controls && !v.paused && v.currentTime > 0.2 && v.getAttribute('src') === '/api/material?s=0&i=1&k=one%2Fclip.webm'
      }), 20_000)
    assert.equal(await preview.locator('img, audio').count(), 0)
    assert.ok(material.some((m) => m.path === '/api/material?s=0&i=1&k=one%2Fclip.webm' && m.type === 'video/webm'))
    await page.mouse.click(5, 5)
    assert.equal(await preview.isVisible(), false)
    assert.equal(await page.locator('#preview video').count(), 0)
    assert.equal(await panel.isVisible(), true)
    // A tap outside the panel closes it; "关闭" closes it too.
    await page.mouse.click(3, 400)
    assert.equal(await panel.isVisible(), false)
    await page.click('#insertBtn')
    await panel.locator('button:has-text("关闭")').last().click()
    assert.equal(await panel.isVisible(), false)
    await ctx.close()
  }

  // --- fold modes and hotkeys in the page ------------------------------------------------
  {
    const keys = { ...stateDoc().keys, 'Control+Alt+F9': { kind: 'scene', label: '场景' } }
    const { page, posts, ctx } = await open({ state: stateDoc({ keys }), storage: { vl_ctrl_token: 'right' } })
    const outline = page.locator('#outline')
    const off = page.locator('#outline .outline-section.dis')
    const fold = async (cap) => {
      await page.locator('#foldbar label', { hasText: cap }).click()
      return [await outline.getAttribute('class'), await page.evaluate(() => localStorage.getItem('foldMode'))]
    }
    assert.equal(await outline.getAttribute('class'), 'outline fold-light')
    assert.deepEqual(await fold('深折叠'), ['outline fold-heavy', 'heavy'])
    assert.ok((await off.locator('summary').boundingBox()).height <= 2)
    assert.deepEqual(await fold('隐藏'), ['outline fold-hidden', 'hidden'])
    assert.equal(await off.isVisible(), false)
    assert.deepEqual(await fold('隐藏'), ['outline fold-none', 'none'])
    assert.ok((await off.locator('summary').boundingBox()).height > 10)
    await page.reload()
    await page.waitForSelector('.kb')
    assert.equal(await outline.getAttribute('class'), 'outline fold-none')

    const sentKeys = () => posts('/api/action').filter((b) => b.action === 'key').map((b) => [b.key, b.hide, b.cue_key])
    await page.keyboard.press('a')
    await page.keyboard.press('Control+Alt+F9')
    await page.keyboard.press('x')
    await page.focus('#realtext')
    await page.keyboard.press('a')
    await settles(sentKeys, [['a', false, ''], ['Control+Alt+F9', false, '']], 300)
    await ctx.close()
  }

  // --- token prompt: one per 403, cancel re-arms after 1.5 s ---------------------------
  {
    const { page, ctx } = await open({ storage: { vl_ctrl_token: 'wrong' } })
    const prompts = () => page.locator('#modal h3', { hasText: '控制口令' }).count()
    await page.click('#micBtn')
    await waitFor('the prompt', async () => (await prompts()) === 1)
    await page.evaluate(() => fetch('/api/action', { method: 'POST' }))
    await page.evaluate(() => document.getElementById('micBtn').click())
    await sleep(300) // no second prompt comes
    assert.equal(await prompts(), 1)
    // The page's 1.5 s are read from its clock (Date.now in the click's
    // handler), held here, so that a slow run does not pass them by itself.
    const cancelledAt = Date.now()
    await page.clock.setFixedTime(cancelledAt)
    await page.click('#modal button:has-text("取消")')
    await page.clock.setFixedTime(cancelledAt + 1400)
    const refused = page.waitForResponse((r) => r.status() === 403, { timeout: BOUND_MS })
    await page.click('#micBtn')
    await refused
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0))) // the answer handled
    assert.equal(await prompts(), 0, 'no prompt within 1.5 s of a cancel')
    // Past the page's 1.5 s after the cancel.
    await page.clock.setFixedTime(cancelledAt + 1600)
    await page.click('#micBtn')
    await waitFor('the prompt again', async () => (await prompts()) === 1)
    await ctx.close()
  }

  // --- the Tab tip on a desktop browser covers nothing, narrow or wide ----------------
  for (const width of [420, 560, 720, 1000]) {
    const { page, ctx } = await open({ storage: { vl_ctrl_token: 'right' }, viewport: { width, height: 700 } })
    const overlaps = await page.evaluate(() => {
      const box = (r) => ({ l: r.left, r: r.right, t: r.top, b: r.bottom })
      const tip = document.getElementById('modehint')
      if (tip.hidden || !tip.getClientRects().length) return ['the tip is not shown']
      const t = box(tip.getBoundingClientRect())
      const title = document.createRange()
      title.selectNodeContents(document.querySelector('.head h1'))
      const others = { title: title.getBoundingClientRect(), insert: document.getElementById('insertBtn').getBoundingClientRect(), mic: document.getElementById('micBtn').getBoundingClientRect(), gear: document.getElementById('gear').getBoundingClientRect() }
      return Object.entries(others)
        .filter(([, r]) => { const o = box(r); return o.l < t.r && t.l < o.r && o.t < t.b && t.t < o.b })
        .map(([name]) => name)
    })
    assert.deepEqual(overlaps, [], `at ${width} px the tip covers ${overlaps.join(', ')}`)
    await ctx.close()
  }

  // --- pointer modes and real control --------------------------------------------------
  {
    const { page, posts, ctx } = await open({ storage: { vl_ctrl_token: 'right' } })
    const actions = () => posts('/api/pointer').map((b) => b.action)
    // The page's mode (0 off, 1 pointer, 2 real control), as its bar shows it.
    const mode = () =>
      page.evaluate(() => {
        const bar = document.getElementById('ptrbar')
        return bar.hidden ? 0 : bar.classList.contains('m2') ? 2 : 1
      })
    for (const [k, to] of [['Tab', 1], ['Tab', 2], ['Tab', 1], ['Escape', 0]]) {
      await page.keyboard.press(k)
      await waitFor(`mode ${to} after ${k}`, async () => (await mode()) === to)
    }
    await settles(actions, ['show', 'real_on', 'rmove', 'real_off', 'hide'])
    // A word composed by an input method goes out as one rtext.
    await page.keyboard.press('Tab')
    await page.keyboard.press('Tab')
    await waitFor('real control', async () => (await mode()) === 2)
    await page.evaluate(() => {
      const t = document.getElementById('realtext')
      t.dispatchEvent(new CompositionEvent('compositionstart', { data: '' }))
      for (const part of ['n', 'ni', '你', '你好']) {
        t.value = part
        t.dispatchEvent(new InputEvent('input', { data: part, isComposing: true }))
      }
      t.dispatchEvent(new CompositionEvent('compositionend', { data: '你好' }))
    })
    await page.keyboard.press('Control+c')
    await settles(() => posts('/api/pointer').filter((b) => b.action === 'rtext').map((b) => b.text), ['你好'])
    await settles(() => posts('/api/pointer').filter((b) => b.action === 'rkey').map((b) => [b.code, b.ctrl]), [['KeyC', true]])
    await page.keyboard.press('Escape')
    await settles(() => actions().slice(-2), ['real_off', 'hide'])
    await ctx.close()
  }

  // --- views, the cue sequence and ←/→ ------------------------------------------------
  {
    // The console as the server would report it: what the page showed is visible.
    let live = stateDoc()
    const { page, posts, ctx } = await open({ state: () => live, storage: { vl_ctrl_token: 'right', tg_viewmode: 'twoblock' } })
    // The state reads in flight: one answered after a change below would bring the page the old state.
    const reading = new Set()
    page.on('request', (r) => new URL(r.url()).pathname === '/api/state' && reading.add(r))
    page.on('requestfinished', (r) => reading.delete(r))
    page.on('requestfailed', (r) => reading.delete(r))
    await page.waitForSelector('.tb-down')
    assert.ok((await page.locator('.tb-up').innerText()).includes('还没开始'))
    const keys = () => posts('/api/action').filter((b) => b.action === 'key').map((b) => [b.key, b.hide])
    // The served state follows the key actions, as the console's would.
    page.on('request', (r) => {
      if (new URL(r.url()).pathname !== '/api/action') return
      const b = JSON.parse(r.postData() || '{}')
      if (b.action === 'key' && live.keys[b.key]) live.keys[b.key].visible = !b.hide
    })
    await page.keyboard.press('ArrowRight')
    await waitFor('the first step sent', () => keys().length >= 1)
    await page.keyboard.press('ArrowRight')
    // a (with its cue key), then the state item the script never names.
    await settles(keys, [['a', false], ['st', false]])
    assert.equal(posts('/api/action').find((b) => b.key === 'a').cue_key, 'k1')
    // The operator hid a by hand meanwhile: ← hides st and shows a again.
    live.keys.a.visible = false
    await page.evaluate(() => (window.__remote.S.keys.a.visible = false))
    await waitFor('the page to hold a as hidden, no state read in flight', async () =>
      reading.size === 0 && (await page.evaluate(() => window.__remote.S.keys.a.visible)) === false)
    await page.keyboard.press('ArrowLeft')
    await settles(() => keys().slice(2), [['st', true], ['a', false]])
    for (const [mode, sel] of [['accordion', 'details.outline-section'], ['paged', '.navbar']]) {
      await page.evaluate((m) => localStorage.setItem('tg_viewmode', m), mode)
      await page.reload()
      await page.waitForSelector(sel)
    }
    assert.ok((await page.locator('.navbar').innerText()).includes('1/2'))
    assert.equal(await page.locator('.cue.invalid').count(), 1) // zz has no entry
    await ctx.close()
    const allOff = OUTLINE.replace('data-disabled="0"', 'data-disabled="1"')
    const p2 = await open({ outline: allOff, storage: { vl_ctrl_token: 'right', tg_viewmode: 'twoblock' } })
    await p2.page.waitForSelector('.tb-down')
    assert.ok((await p2.page.locator('.tb-down').innerText()).includes('没有埋点'))
    await p2.ctx.close()
  }

  // --- a controller: relay rewrite, Alt+digit, a peer's error body --------------------
  {
    const own = stateDoc({ multi: { is_controller: true, also_plays: false, peers: [{ name: '甲', addr: '10.0.0.1:9876' }, { name: '', addr: '10.0.0.2:9876' }] } })
    const { page, sent, ctx } = await open({ own, storage: { vl_ctrl_token: 'right' }, peerState: { ok: false, msg: '拉取失败: x' } })
    assert.equal(await page.locator('#targetbar .chip').count(), 3)
    const bar = await page.locator('#targetbar').innerText()
    assert.ok(!bar.includes('null') && !bar.includes('未配置受控机'), bar)
    const relays = () => sent.filter(([m, p]) => m === 'POST' && p === '/api/relay').map(([, , b]) => JSON.parse(b))
    const peerRead = []
    page.on('requestfinished', (r) => new URL(r.url()).pathname === '/api/peer_state' && peerRead.push(r.url()))
    await page.locator('#outline .cue[data-key="a"]').click().catch(() => {})
    await page.click('#kpgrid .kb button:has-text("状态")')
    await waitFor('the state key relayed to all', () => relays().some((b) => b.action === 'key' && b.key === 'st' && b.__mt === 'all'))
    assert.ok(!sent.some(([m, p]) => m === 'POST' && p === '/api/action'))
    await page.keyboard.press('Alt+2')
    await waitFor('the peer state of peer 1 read', () => peerRead.some((u) => u.endsWith('/api/peer_state?i=1')))
    await sleep(200) // the page has its answer: it does not apply it
    // The peer's error body was not applied: the panel still shows the section.
    assert.equal(await page.locator('#kptitle').innerText(), '🎛️ 第一节 · 本节快捷键')
    const before = relays().length
    await page.click('#kpgrid .kb button:has-text("状态")')
    await waitFor('the next relay', () => relays().length > before)
    const last = relays().pop()
    assert.equal(last.__mt, 1)
    await ctx.close()
  }
  // --- the LAN hint on a controller comes from this machine's own document ----------
  {
    const own = stateDoc({ lan_url: 'http://192.168.9.9:9876', multi: { is_controller: true, peers: [{ addr: '10.0.0.1:9876' }] } })
    const peer = stateDoc({ lan_url: 'http://10.0.0.1:9876' })
    const { page, ctx } = await open({ own, peerState: peer, storage: { vl_ctrl_token: 'right', lanHintNever: '0' } })
    await page.waitForSelector('#lanhint:not([hidden])')
    await waitFor("this machine's address in the hint", async () => (await page.locator('#lanhint').innerText()).includes('http://192.168.9.9:9876'))
    await sleep(300) // the peer's address does not replace it
    const hint = await page.locator('#lanhint').innerText()
    assert.ok(hint.includes('http://192.168.9.9:9876') && !hint.includes('10.0.0.1'), hint)
    assert.equal(await page.locator('#lanhint .box').count(), 1)
    await ctx.close()
  }

  // --- recordings: a refused save keeps recording; save; replay with pause and resume --
  {
    const { page, posts, ctx } = await open({ storage: { vl_ctrl_token: 'right' } })
    const toastText = () => page.locator('#toast').innerText()
    await page.click('#outline .apzone button:has-text("录制")')
    await settles(() => posts('/api/pointer').map((b) => b.action), ['show'])
    await page.click('#kpgrid .kb button:has-text("状态")')
    // A save the server answers 200 with ok false does not count.
    await page.route('**/api/mouserec', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":false,"msg":"保存失败"}' }))
    await page.click('#outline .apzone button:has-text("停止录制")')
    await waitFor('the failure toast', async () => (await toastText()).includes('❌ 录制保存失败，请再点「⏹停止录制」重试'))
    assert.equal(await page.locator('#outline .apzone button:has-text("停止录制")').count(), 1)
    await page.unroute('**/api/mouserec')
    await page.click('#outline .apzone button:has-text("停止录制")')
    await waitFor('the saved toast', async () => /🎬 演示已录制（\d+ 帧）/.test(await toastText()))
    const saved = posts('/api/mouserec').filter((b) => b.cmd === 'save').pop()
    assert.equal(saved.sec, 0)
    assert.equal(saved.actions[0].action, 'show')
    assert.equal(saved.actions[0].via, 'pointer')
    assert.ok(saved.actions.some((r) => r.via === 'action' && r.key === 'st'))
    const stored = await page.evaluate(async () =>
      (await fetch('/api/mouserec', { method: 'POST', headers: { 'X-Control-Token': 'right' }, body: '{"cmd":"get","sec":0}' })).json())
    assert.deepEqual(stored.map((r) => r.action), saved.actions.map((r) => r.action))

    // A demonstration with a record after 6 s: a pause before it holds it back
    // past its time, until resumed. The page's clock is the test's: it stands
    // still from before the replay begins and moves only as far as told, so
    // the pause lands after the record at 0.5 s and before the one at 6 s.
    const demo = [
      { t: 0, via: 'pointer', action: 'show' },
      { t: 500, via: 'pointer', action: 'move', x: 0.1, y: 0.1, draw: false, color: '#ff3b30', width: 3, acolor: '#fff', asize: 68, tool: 'pen' },
      { t: 6000, via: 'pointer', action: 'move', x: 0.6, y: 0.6, draw: false, color: '#ff3b30', width: 3, acolor: '#fff', asize: 68, tool: 'pen' },
    ]
    await page.evaluate(async (actions) => {
      await fetch('/api/mouserec', { method: 'POST', headers: { 'X-Control-Token': 'right' }, body: JSON.stringify({ cmd: 'save', sec: 0, actions }) })
    }, demo)
    await page.keyboard.press('Escape')
    await page.clock.install()
    await page.reload()
    await page.waitForSelector('.kb')
    await page.clock.pauseAt(Date.now() + 1000)
    const before = posts('/api/pointer').length
    const moves = () => posts('/api/pointer').slice(before).filter((b) => b.action === 'move').map((b) => b.x)
    await page.click('#outline .apzone button:has-text("自动播放")')
    await waitFor('the replay toast', async () => (await toastText()).includes('▶ 正在重现录制的演示…'))
    await page.clock.runFor(500)
    await waitFor('the first move', () => moves().length === 1)
    await page.click('#outline .apzone button:has-text("暂停")')
    // Held 7.5 s past its start, beyond the next record's time: it does not play.
    await page.clock.runFor(7500)
    await sleep(500) // a post the held replay sent would have come by now: none does
    assert.deepEqual(moves(), [0.1])
    await page.click('#outline .apzone button:has-text("继续")')
    await page.clock.runFor(5500)
    await waitFor('the rest of the replay', () => moves().length === 2)
    assert.deepEqual(moves(), [0.1, 0.6])
    await page.clock.runFor(1000)
    await waitFor('the closing hide', () => posts('/api/pointer').slice(before).some((b) => b.action === 'hide'))
    assert.ok(!posts('/api/action').some((b) => b.action === 'autoplay'), 'a recording replaces the auto-play')
    await ctx.close()
  }
  // --- the input's age: stamped on the console's clock, refusals shown, no answer given up on ---
  {
    const inserts = [{ hotkey: 'one/p.png', i: 0, label: '图', s: 0, sec: '一', type: '图+音' }]
    const { page, ctx } = await open({ state: stateDoc({ insert_list: inserts }), storage: { vl_ctrl_token: 'right' } })
    const toastText = () => page.locator('#toast').innerText()
    const stamps = [] // [body, X-Input-Clock or null] of each action the page sends
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/api/action') stamps.push([JSON.parse(r.postData()), r.headers()['x-input-clock'] ?? null])
    })
    const serverClock = async () => Number((await fetch(base + '/api/state')).headers.get('x-server-clock'))
    // The first tap teaches the page the console's clock (its answer carries
    // it); the next is stamped with a moment on that clock.
    const firstAnswer = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/action', { timeout: BOUND_MS })
    await page.click('#kpgrid .kb button:has-text("状态")')
    await waitFor('the first answer', () => stamps.length === 1)
    await firstAnswer
    // The page reads the answer's clock in the task that got it: one more
    // task of the page's runs after it.
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)))
    const before = await serverClock()
    await page.click('#kpgrid .kb button:has-text("状态")')
    const after = await serverClock()
    await waitFor('the second tap', () => stamps.length === 2)
    assert.ok(stamps[1][1] !== null && before > 0, 'the tap carries no stamp, or the console no clock')
    const stamp = Number(stamps[1][1])
    assert.ok(stamp >= before - 1000 && stamp <= after, `stamp ${stamp} not within ${before - 1000}..${after}`)

    // A refusal for its age (410) is shown with the console's words.
    await page.route('**/api/action', (route) =>
      route.fulfill({ status: 410, contentType: 'application/json', headers: { 'X-Server-Clock': String(stamp) }, body: JSON.stringify({ ok: false, msg: '这一下已过时，导播机没有执行' }) }),
    )
    await page.click('#kpgrid .kb button:has-text("状态")')
    await waitFor('the refusal toast', async () => (await toastText()) === '⏱ 这一下已过时，导播机没有执行')
    await page.unroute('**/api/action')

    // An insert says it plays only once the console took it: one refused
    // (its outline changed) shows that instead.
    await page.route('**/api/action', (route) =>
      route.fulfill({ status: 409, contentType: 'application/json', body: JSON.stringify({ ok: false, msg: '大纲已变动，没有执行：请按刷新后的大纲再点' }) }),
    )
    await page.click('#insertBtn')
    await page.locator('#insertPanel .row').first().locator('button:has-text("▶完后继续")').first().click()
    await waitFor('the stale toast', async () => (await toastText()).startsWith('🔄 大纲已在别处改动'))
    await sleep(300) // an "插播中" toast would come with the answer: none does
    assert.ok(!(await toastText()).includes('插播中'), await toastText())
    await page.unroute('**/api/action')

    // No answer within 5 s of the tap: the page stops waiting and says so.
    await page.route('**/api/action', () => {}) // held, never answered
    await page.click('#kpgrid .kb button:has-text("状态")')
    await waitFor('the give-up toast', async () => (await toastText()) === '⏱ 导播机 5 秒没有回应：这一下可能没有执行', 15_000)
    await page.unroute('**/api/action')
    await ctx.close()
  }
  console.log('ok: remote page')
} catch (e) {
  failed = true
  console.error(e)
} finally {
  if (browser) await browser.close().catch(() => {})
  try {
    process.kill(-program.pid, 'SIGTERM')
  } catch {
    // already gone
  }
}
process.exit(failed ? 1 : 0)
