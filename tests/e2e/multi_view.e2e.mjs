// End-to-end: the multi-machine view (?view=multi) in the real program under
// the X server of xvfb-run saves through the real bridge into app.json:
// trimmed texts, blank peer rows dropped, the loaded controller_also_plays kept.
// A saved peer that refuses the token (a loopback peer answering 403) is
// marked "⚠ 口令不一致" once a request relayed to it was refused.
// Driven through the DevTools protocol (QTWEBENGINE_REMOTE_DEBUGGING) with
// playwright-core.
//
// Usage: node multi_view.e2e.mjs --velmora <path to the velmora executable>
import { mkdirSync, rmSync, readFileSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { join } from 'node:path'
import assert from 'node:assert/strict'
import { chromium } from 'playwright-core'
import { waitFor, freePort, xdotool, trayIconWindow, privateProgram, processGroup } from './harness.mjs'


const exe = process.argv[process.argv.indexOf('--velmora') + 1]
if (!exe || !process.argv.includes('--velmora')) {
  console.error('usage: multi_view.e2e.mjs --velmora PATH')
  process.exit(2)
}

const { root, home, env } = privateProgram('multi')
const port = await freePort()
const webPort = await freePort()
Object.assign(env, {
  QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
  VELMORA_WEB_PORT: String(webPort),
})
// A peer machine whose control token differs: it refuses every request.
const refusing = createServer((req, res) => {
  req.resume()
  res.writeHead(403, { 'Content-Type': 'application/json' })
  res.end('{"ok":false,"msg":"控制口令不正确"}')
})
await new Promise((r) => refusing.listen(0, '127.0.0.1', r))
const refusingAddr = `127.0.0.1:${refusing.address().port}`

const { start, stopAll } = processGroup(env)

let browser
let failed = false
try {
  const cfgDir = join(home, '.config', 'velmora')
  mkdirSync(cfgDir, { recursive: true })
  const appJson = join(cfgDir, 'app.json')
  writeFileSync(appJson, JSON.stringify({ controller_also_plays: true, control_token: 'old' }))
  const trayer = start('trayer', ['--SetDockType', 'true', '--edge', 'top', '--align', 'right', '--widthtype', 'request', '--height', '32'])
  await waitFor('trayer', () => xdotool('search', '--pid', String(trayer.pid)).length > 0)
  start(exe, [])
  const icon = await waitFor('the tray icon', () => trayIconWindow(trayer.pid))

  // A second start hands over to the running program, which opens the settings
  // window; its page is then sent to the diagnostics view.
  const second = start(exe, [])
  await waitFor('the second start to hand over', () => second.exitCode !== null)
  assert.equal(second.exitCode, 0)
  const base = `http://127.0.0.1:${port}`
  await waitFor('a page over DevTools', async () => {
    const r = await fetch(`${base}/json/list`)
    const pages = await r.json()
    return pages.some((p) => p.url.startsWith('app://'))
  })
  browser = await chromium.connectOverCDP(base, { noDefaults: true })
  const page = await waitFor('the settings page', () =>
    browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().includes('view=settings')),
  )
  await page.evaluate(() => location.replace('app://ui/index.html?view=multi'))
  await waitFor('the multi-machine view', () =>
    page.evaluate(() => location.search === '?view=multi' && !!document.querySelector('input.token')).catch(() => false),
  )
  await waitFor('the loaded token', () => page.evaluate(() => document.querySelector('input.token').value === 'old'))
  // No auto_start_server in the file: the box is ticked.
  assert.equal(await page.evaluate(() => document.querySelector('input.auto').checked), true)
  // The window may be off screen under a bare X server: drive the form through the DOM.
  const fill = (sel, i, value) =>
    page.evaluate(([sel, i, value]) => {
      const el = document.querySelectorAll(sel)[i]
      el.value = value
      el.dispatchEvent(new Event('input', { bubbles: true }))
    }, [sel, i, value])
  const click = (sel) => page.evaluate((sel) => document.querySelector(sel).click(), sel)
  await fill('input.name', 0, '  导播A ')
  await fill('input.token', 0, ' s3cret ')
  await click('input.ctrl')
  await waitFor('the peer list', () => page.evaluate(() => !!document.querySelector('button.add')))
  await click('button.add')
  await click('button.add')
  await click('button.add')
  await waitFor('three rows', () => page.evaluate(() => document.querySelectorAll('.peer').length === 3))
  await fill('.p-name', 0, ' 甲 ')
  await fill('.p-addr', 0, ' 192.168.1.20:9876 ')
  await fill('.p-addr', 1, '   ')
  await fill('.p-name', 2, '乙')
  await fill('.p-addr', 2, refusingAddr)
  await click('button.save')
  await waitFor('the saved mark', () => page.evaluate(() => document.querySelector('button.save').textContent.trim() === '✓ 已保存'))
  const cfg = await waitFor('app.json with the peers', () => {
    try {
      const c = JSON.parse(readFileSync(appJson, 'utf8'))
      return Array.isArray(c.peers) && c.peers.length ? c : null
    } catch {
      return null
    }
  })
  assert.equal(cfg.machine_name, '导播A')
  assert.equal(cfg.control_token, 's3cret')
  assert.equal(cfg.is_controller, true)
  assert.equal(cfg.controller_also_plays, true)
  assert.deepEqual(cfg.peers.map((p) => [p.name, p.addr]), [['甲', '192.168.1.20:9876'], ['乙', refusingAddr]])

  // A tap relayed to 乙 with the saved token is refused: its row says so.
  const marks = () => page.evaluate(() => [...document.querySelectorAll('.peer')].map((r) => r.querySelector('.refused')?.textContent.trim() ?? ''))
  assert.deepEqual(await marks(), ['', '', ''])
  const relayed = await fetch(`http://127.0.0.1:${webPort}/api/relay`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Control-Token': 's3cret' },
    body: JSON.stringify({ action: 'set_section', index: 0, __mt: 1 }),
  })
  assert.equal(relayed.status, 200)
  await waitFor('the refusal in the view', async () => JSON.stringify(await marks()) === JSON.stringify(['', '', '⚠ 口令不一致']))
  console.error('ok: multi-machine view')
} catch (e) {
  failed = true
  console.error(e)
} finally {
  if (browser) await browser.close().catch(() => {})
  refusing.close()
  stopAll()
  rmSync(root, { recursive: true, force: true })
}
process.exit(failed ? 1 : 0)
