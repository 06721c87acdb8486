// End-to-end: the real program under the X server of xvfb-run shows the
// diagnostics report in a window's page (?view=diag), with the lines a cue
// adds while it is open, and choosing the light
// scheme in the tray re-themes that open page at once. Driven through the
// DevTools protocol (QTWEBENGINE_REMOTE_DEBUGGING) with playwright-core.
//
// Usage: node diag_view.e2e.mjs --velmora <path to the velmora executable>
import { rmSync } from 'node:fs'
import assert from 'node:assert/strict'
import { chromium } from 'playwright-core'
import { waitFor, freePort, xdotool, trayIconWindow, privateProgram, processGroup } from './harness.mjs'

const SECRET = 'sk-e2e-secret-7f3a'

const exe = process.argv[process.argv.indexOf('--velmora') + 1]
if (!exe || !process.argv.includes('--velmora')) {
  console.error('usage: diag_view.e2e.mjs --velmora PATH')
  process.exit(2)
}

const { root, env } = privateProgram('diag')
const port = await freePort()
Object.assign(env, {
  QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
  MINIMAX_API_KEY: SECRET,
})

const { start, stopAll } = processGroup(env)

let browser
let failed = false
try {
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
  await page.evaluate(() => location.replace('app://ui/index.html?view=diag'))
  await waitFor('the diagnostics view', () =>
    page.evaluate(() => location.search === '?view=diag' && document.readyState === 'complete').catch(() => false),
  )

  const report = await waitFor('the report', () =>
    page.evaluate(() => document.querySelector('textarea')?.value || '').catch(() => ''),
  )
  console.error(report)
  assert.ok(report.startsWith('Velmora·导播中控 · 诊断信息\n'), report)
  assert.match(report, /\n系统：linux \/ [a-z0-9_]+\n/)
  assert.ok(report.includes('MiniMax 有 / 阿里 — / 火山 —'), report)
  assert.ok(!report.includes(SECRET), 'a key shown in the clear')
  assert.ok(report.endsWith('（不含任何 API Key 明文，可放心复制发客服）'), report)

  // A cue elsewhere adds a line while the window is up (the default room's
  // sample files are not there): the open report shows it.
  assert.ok(!report.includes('[缺文件]'), report)
  xdotool('key', 'ctrl+shift+a')
  await waitFor('the new line in the open report', () =>
    page.evaluate(() => document.querySelector('textarea')?.value.includes('[缺文件]')).catch(() => false),
  )

  const theme = () =>
    page.evaluate(() => [
      document.documentElement.getAttribute('data-theme'),
      getComputedStyle(document.documentElement).getPropertyValue('--win-bg').trim(),
    ])
  assert.deepEqual(await theme(), ['dark', '#2c2c2e'])

  // Tray menu by keyboard: the fifth entry is the colour scheme, its first choice light.
  const popups = () => new Set(xdotool('search', '--onlyvisible', '--classname', 'velmora'))
  const before = popups()
  xdotool('mousemove', '--window', icon, '8', '8', 'click', '1')
  await waitFor('the tray menu', () => [...popups()].some((id) => !before.has(id)))
  for (let i = 0; i < 5; i++) xdotool('key', 'Down')
  xdotool('key', 'Right')
  xdotool('key', 'Return')
  await waitFor('the light theme in the open view', async () => {
    const [t, bg] = await theme()
    return t === 'light' && bg === '#ececec'
  })
  console.error('ok: diagnostics view and colour scheme')
} catch (e) {
  failed = true
  console.error(e)
} finally {
  if (browser) await browser.close().catch(() => {})
  stopAll()
  rmSync(root, { recursive: true, force: true })
}
process.exit(failed ? 1 : 0)
