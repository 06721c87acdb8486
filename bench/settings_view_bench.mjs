// Benchmark (not a test): the room editor in the real program with a room of
// 50 sections × 40 items. Prints the time from reload to the whole table on
// the page, and the keystroke-to-frame times (p50/p95/max) of typing into one
// 描述 field; typing should stay within 50 ms at p95.
//
// Usage (needs `npm ci` in tests/e2e for playwright-core):
//   xvfb-run -a -s "-screen 0 1920x1080x24" node bench/settings_view_bench.mjs --velmora build/src/shell/velmora
import { spawn } from 'node:child_process'
import { mkdtempSync, mkdirSync, chmodSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from '../tests/e2e/node_modules/playwright-core/index.mjs'
import { BOUND_MS, waitFor, freePort, xdotool } from '../tests/e2e/harness.mjs'

const SECTIONS = 50
const ITEMS = 40
const KEYSTROKES = 200
const exe = process.argv.includes('--velmora') ? process.argv[process.argv.indexOf('--velmora') + 1] : null
if (!exe) {
  console.error('usage: settings_view_bench.mjs --velmora PATH')
  process.exit(2)
}

const root = mkdtempSync(join(tmpdir(), 'velmora-bench-settings-'))
const home = join(root, 'home')
const runtime = join(root, 'runtime')
mkdirSync(runtime, { recursive: true })
chmodSync(runtime, 0o700)
const port = await freePort()
const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !/^(XDG_|VELMORA_|QT_)/.test(k)))
Object.assign(env, {
  HOME: home,
  XDG_CONFIG_HOME: join(home, '.config'),
  XDG_RUNTIME_DIR: runtime,
  VELMORA_INSTANCE_NAME: `velmora-bench-settings-${process.pid}`,
  QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
  LANG: 'C.UTF-8',
})
const workspace = join(home, 'ws')
const roomDir = join(workspace, '直播间_B')
mkdirSync(roomDir, { recursive: true })
let outline = '# 直播间_B 大纲\n\n'
for (let s = 1; s <= SECTIONS; s++) {
  outline += `## ${String(s).padStart(4, '0')} 小节${s}\n讲稿${s} %素材1%\n@path:s${s}\n@expanded:开\n@keys:\n`
  for (let i = 1; i <= ITEMS; i++) outline += `\t${i}=素材${s}-${i},\n`
  outline += '\n'
}
writeFileSync(join(roomDir, '直播间_B_大纲.md'), outline)
mkdirSync(join(env.XDG_CONFIG_HOME, 'velmora'), { recursive: true })
writeFileSync(join(env.XDG_CONFIG_HOME, 'velmora', 'app.json'), JSON.stringify({ workspace, rooms: ['B'], current_room: 'B' }))

const children = []
let err = ''
function start(cmd, args) {
  const c = spawn(cmd, args, { env, detached: true, stdio: ['ignore', 'ignore', 'pipe'] })
  c.stderr.on('data', (d) => (err += d.toString('utf8')))
  children.push(c)
  return c
}
const pct = (xs, p) => xs[Math.min(xs.length - 1, Math.floor((p / 100) * xs.length))]
let browser
let code = 0
try {
  start('xprop', ['-root', '-spy'])
  start(exe, [])
  await waitFor('the shortcuts', () => err.includes('[velmora] 快捷键注册完成 '))
  xdotool('key', 'ctrl+shift+1')
  browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { noDefaults: true })
  const page = await waitFor('the settings page', () =>
    browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().includes('view=settings')),
  )
  const rows = SECTIONS * ITEMS
  await page.waitForFunction((n) => document.querySelectorAll('tr.item-row').length >= n, rows, { timeout: BOUND_MS }).catch(async (e) => {
    console.error('rows', await page.evaluate(() => [document.querySelectorAll('fieldset.section').length, document.querySelectorAll('tr.item-row').length, document.querySelector('.footer')?.textContent]))
    throw e
  })

  const loads = []
  for (let k = 0; k < 3; k++) {
    await page.reload({ waitUntil: 'commit', timeout: BOUND_MS })
    const ms = await page.evaluate(
      (n) =>
        new Promise((resolve) => {
          const check = () =>
            document.querySelectorAll('tr.item-row').length >= n ? resolve(performance.now()) : requestAnimationFrame(check)
          check()
        }),
      rows,
    )
    loads.push(ms)
  }

  // The renderer's own layout and style time over the typing, per keystroke:
  // what the page costs apart from waiting for the frame.
  const cdp = await page.context().newCDPSession(page)
  await cdp.send('Performance.enable')
  const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]))
  const before = await metrics()
  const measured = await page.evaluate(async (count) => {
    const fields = document.querySelectorAll('input.desc')
    const el = fields[Math.floor(fields.length / 2)]
    el.focus()
    const out = []
    const script = []
    for (let i = 0; i < count; i++) {
      const t0 = performance.now()
      el.value += i % 2 ? '字' : 'a'
      el.dispatchEvent(new Event('input', { bubbles: true }))
      await Promise.resolve()
      await Promise.resolve()
      script.push(performance.now() - t0)
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)))
      out.push(performance.now() - t0)
    }
    return { out, script }
  }, KEYSTROKES)
  const after = await metrics()
  const perKey = (k) => (((after[k] - before[k]) * 1000) / KEYSTROKES).toFixed(1)
  const times = measured.out.sort((a, b) => a - b)
  const script = measured.script.sort((a, b) => a - b)
  loads.sort((a, b) => a - b)
  const p95 = pct(times, 95)

  console.log(`room: ${SECTIONS} sections × ${ITEMS} items (${rows} rows)`)
  console.log(`load-to-render (reload → every row on the page): min ${loads[0].toFixed(0)} ms, median ${loads[1].toFixed(0)} ms`)
  console.log(`keystroke-to-frame in a 描述 field (${KEYSTROKES} keys): p50 ${pct(times, 50).toFixed(1)} ms, p95 ${p95.toFixed(1)} ms, max ${times.at(-1).toFixed(1)} ms`)
  console.log(`  of which the view's own update (input handler and re-render): p50 ${pct(script, 50).toFixed(1)} ms, p95 ${pct(script, 95).toFixed(1)} ms`)
  console.log(`  renderer per keystroke: layout ${perKey('LayoutDuration')} ms, style ${perKey('RecalcStyleDuration')} ms; ${after.Nodes} DOM nodes`)
  console.log(p95 <= 50 ? 'typing within 50 ms p95: yes' : 'typing within 50 ms p95: NO')
  if (p95 > 50) code = 1
} catch (e) {
  console.error(e)
  code = 1
} finally {
  if (browser) await browser.close().catch(() => {})
  for (const c of children.reverse()) {
    try {
      process.kill(-c.pid, 'SIGTERM')
    } catch {
      // gone
    }
  }
  rmSync(root, { recursive: true, force: true })
}
process.exit(code)
