// End-to-end: the AI-services settings window opened from the tray menu in the
// real program under the X server of xvfb-run. With no key anywhere it asks
// for the missing keys; a key typed into it is saved (wrapped, never in the
// clear, neither in app.json nor in the program's output) and is shown again
// after a restart. Driven through the DevTools protocol
// (QTWEBENGINE_REMOTE_DEBUGGING) with playwright-core.
//
// Usage: node llm_view.e2e.mjs --velmora <path to the velmora executable>
import { readFileSync, rmSync } from 'node:fs'
import { join } from 'node:path'
import assert from 'node:assert/strict'
import { chromium } from 'playwright-core'
import { BOUND_MS, waitFor, freePort, xdotool, trayIconWindow, polyfillEveryContext, privateProgram, processGroup } from './harness.mjs'

const SECRET = 'sk-e2e-llm-view-5c1d9e'
const DIALOG_TITLE = '🔑 还差几把 API Key'
const KEY_INPUT = '.key-card[data-field="deepseek_key"] input.key'

const exe = process.argv[process.argv.indexOf('--velmora') + 1]
if (!exe || !process.argv.includes('--velmora')) {
  console.error('usage: llm_view.e2e.mjs --velmora PATH')
  process.exit(2)
}

const { root, env } = privateProgram('llm')
const port = await freePort()
Object.assign(env, {
  QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
})
const appJson = join(env.XDG_CONFIG_HOME, 'velmora', 'app.json')
const base = `http://127.0.0.1:${port}`

const { start, stopAll } = processGroup(env)
let programOutput = ''
const keepOutput = { onOutput: (text) => (programOutput += text) }

// Tray menu by keyboard: the first Down selects the first enabled entry
// (全部隐藏), the third is 大模型设置….
async function openFromTray(icon) {
  const popups = () => new Set(xdotool('search', '--onlyvisible', '--classname', 'velmora'))
  const before = popups()
  xdotool('mousemove', '--window', icon, '8', '8', 'click', '1')
  await waitFor('the tray menu', () => [...popups()].some((id) => !before.has(id)))
  for (let i = 0; i < 3; i++) xdotool('key', 'Down')
  xdotool('key', 'Return')
}

// Opens the window from the tray, closes the missing-keys dialog, and answers
// the page ready to be driven.
async function openLlmView(icon) {
  const llmPage = async () => (await (await fetch(`${base}/json/list`)).json()).some((p) => p.url.includes('view=llm'))
  // Keys sent before the menu has taken the keyboard are lost: try again.
  for (let attempt = 1; ; attempt++) {
    await openFromTray(icon)
    try {
      await waitFor('the llm page over DevTools', llmPage, attempt < 3 ? 8000 : BOUND_MS)
      break
    } catch (e) {
      if (attempt >= 3) throw e
      xdotool('key', 'Escape')
    }
  }
  const browser = await chromium.connectOverCDP(base, { noDefaults: true })
  const page = await waitFor('the llm page', () =>
    browser
      .contexts()
      .flatMap((c) => c.pages())
      .find((p) => p.url().includes('view=llm')),
  )
  await polyfillEveryContext(page)
  const dialog = await waitFor('the missing-keys dialog', () => xdotool('search', '--onlyvisible', '--name', `^${DIALOG_TITLE}$`)[0])
  xdotool('windowactivate', '--sync', dialog)
  xdotool('key', '--window', dialog, 'Return')
  await waitFor('the dialog to close', () => xdotool('search', '--onlyvisible', '--name', `^${DIALOG_TITLE}$`).length === 0)
  await waitFor('the loaded form', () =>
    page.evaluate(() => !!document.querySelector('fieldset') && !document.querySelector('fieldset').disabled),
  )
  return { browser, page }
}

let browser
let failed = false
try {
  // Xvfb resets itself when its last client leaves: one client held throughout.
  start('xprop', ['-root', '-spy'])
  const trayer = start('trayer', ['--SetDockType', 'true', '--edge', 'top', '--align', 'right', '--widthtype', 'request', '--height', '32'])
  await waitFor('trayer', () => xdotool('search', '--pid', String(trayer.pid)).length > 0)
  let program = start(exe, [], keepOutput)
  let icon = await waitFor('the tray icon', () => trayIconWindow(trayer.pid))

  let page
  ;({ browser, page } = await openLlmView(icon))
  const saved = page.waitForFunction(() => document.querySelector('.footer')?.textContent === '✓ 已保存', null, {
    timeout: BOUND_MS,
  })
  await page.locator(KEY_INPUT).fill(SECRET)
  await saved
  const badge = await page.locator('.key-card[data-field="deepseek_key"] .badge').textContent()
  assert.equal(badge, '已配置')

  const stored = await waitFor('the wrapped key in app.json', () => {
    const text = readFileSync(appJson, 'utf8')
    const key = JSON.parse(text).llm?.deepseek_key
    return typeof key === 'string' && key.startsWith('enc:v1:') ? text : null
  })
  assert.ok(!stored.includes(SECRET), 'the key stands in the clear in app.json')

  await browser.close().catch(() => {})
  browser = null
  xdotool('key', 'ctrl+shift+q')
  await waitFor('the program to quit', () => program.exitCode !== null || program.signalCode !== null)
  assert.equal(program.exitCode, 0)

  program = start(exe, [], keepOutput)
  icon = await waitFor('the tray icon after the restart', () => trayIconWindow(trayer.pid))
  ;({ browser, page } = await openLlmView(icon))
  const shown = await waitFor('the stored key in its input', () =>
    page.evaluate((sel) => document.querySelector(sel)?.value || '', KEY_INPUT),
  )
  assert.equal(shown, SECRET)
  assert.ok(!readFileSync(appJson, 'utf8').includes(SECRET), 'the key stands in the clear in app.json')
  assert.ok(!programOutput.includes(SECRET), "the key stands in the clear in the program's output")
  console.error('ok: llm view saves a key wrapped and shows it after a restart')
} catch (e) {
  failed = true
  console.error(e)
} finally {
  if (browser) await browser.close().catch(() => {})
  stopAll()
  rmSync(root, { recursive: true, force: true })
}
process.exit(failed ? 1 : 0)
