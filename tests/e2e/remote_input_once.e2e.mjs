// End-to-end: the remote page's input acts at most once and while fresh, or
// the page says it may not have been done. The real program (xvfb-run,
// loopback port, private folders) serves the page to Debian's chromium
// (playwright-core); what the program does is read from its own event stream
// (each "section" frame is one set_section that acted).
//
// - The phone's clock stands still (a phone asleep) while a tap is on its way
//   for 3.5 s: the program refuses it, and the page shows the refusal instead of
//   stamping it anew and sending it once more.
// - A tap whose answer is lost after the program read it, sent once more as
//   the browser does on a fresh connection: done once, and the page says the
//   answer never came.
//
// Usage: node remote_input_once.e2e.mjs --velmora <path to the velmora executable>
import { spawn } from 'node:child_process'
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import assert from 'node:assert/strict'
import { chromium } from 'playwright-core'
import { BOUND_MS, sleep, waitFor, freePort, privateProgram } from './harness.mjs'

const exe = process.argv[process.argv.indexOf('--velmora') + 1]
if (!exe || !process.argv.includes('--velmora')) {
  console.error('usage: remote_input_once.e2e.mjs --velmora PATH')
  process.exit(2)
}

const { home, env } = privateProgram('once')
const cfgDir = join(home, '.config', 'velmora')
const ws = join(home, 'ws')
mkdirSync(join(ws, '直播间_晚场'), { recursive: true })
mkdirSync(cfgDir, { recursive: true })
writeFileSync(join(ws, '直播间_晚场', '直播间_晚场_大纲.md'), '# 直播间_晚场 大纲\n\n## 开场\n@path:开场\n')
writeFileSync(join(cfgDir, 'app.json'), JSON.stringify({ workspace: ws, rooms: ['晚场'], current_room: '晚场' }))
const port = await freePort()
env.VELMORA_WEB_PORT = String(port)
const base = `http://127.0.0.1:${port}`
const program = spawn(exe, [], { env, detached: true, stdio: ['ignore', 'ignore', 'pipe'] })
program.stderr.on('data', (d) => process.stderr.write(`[velmora] ${d}`))

// Every set_section the program did: [index, when it was seen here].
const acted = []
async function readFrames() {
  const res = await fetch(base + '/api/events')
  const decoder = new TextDecoder()
  let buf = ''
  for await (const chunk of res.body) {
    buf += decoder.decode(chunk, { stream: true })
    let at
    while ((at = buf.indexOf('\n\n')) >= 0) {
      const frame = buf.slice(0, at)
      buf = buf.slice(at + 2)
      if (!frame.startsWith('data: ')) continue
      const doc = JSON.parse(frame.slice(6))
      if (doc.type === 'section') acted.push([doc.index, Date.now()])
    }
  }
}
const timesActed = (index) => acted.filter(([i]) => i === index).length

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
  readFrames().catch(() => {})
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  })
  const ctx = await browser.newContext({ viewport: { width: 420, height: 860 } })
  // The page's steady clock, made to stand still on demand as a sleeping phone's does.
  await ctx.addInitScript(() => {
    localStorage.setItem('lanHintNever', '1')
    const real = performance.now.bind(performance)
    let lost = 0
    let frozenAt = null
    performance.now = () => (frozenAt !== null ? frozenAt : real() - lost)
    window.__sleep = () => (frozenAt = real() - lost)
    window.__wake = () => {
      lost = real() - frozenAt
      frozenAt = null
    }
  })
  const page = await ctx.newPage()
  const ids = [] // X-Input-Id of every /api/action the page sent
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/action') ids.push(r.headers()['x-input-id'])
  })
  const toasts = []
  await page.exposeFunction('__toastSeen', (t) => toasts.push(t))
  await page.goto(base + '/')
  await page.waitForFunction(() => typeof RemotePage === 'object' && typeof RemotePage.sendAction === 'function')
  await page.evaluate(() => {
    new MutationObserver(() => {
      const t = document.getElementById('toast')
      if (!t.hidden) window.__toastSeen(t.textContent)
    }).observe(document.getElementById('toast'), { attributes: true, childList: true, subtree: true })
  })
  const tap = (index) => page.evaluate((i) => void RemotePage.sendAction({ action: 'set_section', index: i }), index)

  // A tap in time acts once; each input is named once.
  await tap(1)
  await waitFor('tap 1 done', () => timesActed(1) === 1)

  // --- the phone's clock stands still while a tap is on its way -----------------------
  {
    let held = null
    await page.route('**/api/action', async (route) => {
      held = route
    })
    await page.evaluate(() => window.__sleep())
    await tap(2)
    await waitFor('the tap on its way', () => held !== null)
    await sleep(3500) // the phone asleep, its clock standing still
    await page.evaluate(() => window.__wake())
    await held.continue()
    await page.unroute('**/api/action')
    // The refusal, or on a machine so loaded that it came after 5 s, the page's giving up: either way it is told.
    await waitFor('the refusal shown', () => toasts.some((t) => t.includes('这一下已过时') || t.includes('可能没有执行')))
    await sleep(1500) // a tap sent once more would act now: none does
    assert.equal(timesActed(2), 0, 'a tap held 3.5 s while the phone slept acted late')
    assert.equal(ids.length, 2, 'the refused tap was sent again: ' + JSON.stringify(ids))
  }

  // --- the answer lost after the program read the tap, the request sent again ----------
  {
    toasts.length = 0
    await page.route('**/api/action', async (route) => {
      await route.fetch() // read and done by the program; its answer lost
      await route.fetch() // the same request once more, as the browser resends it on a fresh connection
      await route.abort('connectionreset')
    })
    await tap(3)
    await waitFor('the lost answer shown', () => toasts.some((t) => t.includes('这一下可能没有执行')))
    await waitFor('tap 3 done', () => timesActed(3) >= 1)
    await sleep(1000) // a second copy would act now: none does
    assert.equal(timesActed(3), 1, 'a tap whose answer was lost acted ' + timesActed(3) + ' times')
    await page.unroute('**/api/action')
  }

  // Every tap of the page had its own name, the same on its copies.
  assert.equal(new Set(ids).size, ids.length, JSON.stringify(ids))
  assert.ok(ids.every((id) => /^[a-z0-9]+:\d+$/.test(id)), JSON.stringify(ids))
  assert.equal(timesActed(1), 1)
  await ctx.close()
  console.log('ok: remote input once')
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
