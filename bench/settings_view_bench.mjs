// Benchmark (not a test): the room editor in the real program with a room of
// 50 sections × 40 items. Prints the load average before and after, and:
// - load to usable: from a reload of the page to the first frame drawn after
//   the room's first rows are on it (the view answers clicks and keys from
//   then on); aim 1 s on a quiet machine;
// - a keystroke in one 描述 field, over 200 keys: its work on the main thread
//   (input handler, re-render, style and layout of the frame), p50/p95/max,
//   aim p95 ≤ 16 ms; and the time to the next frame, which adds the wait for
//   the display's frame slot;
// - scrolling: the time to the frame after each step, in wheel notches of
//   120 px at a person's fastest spin of the wheel (20 a second; aim: p95
//   within two frames, 33 ms) and back to back (one a frame, 7,200 px/s:
//   more rows to build than a frame has time for), and in pages of 600 px
//   back to back through the whole room; and the elements built per step, in
//   its frame or while idle (a count of the work, steady whatever the load);
// - the renderer's layout and style time per keystroke and the DOM size.
// Timings on a loaded machine swing several times over: read them with the
// load average printed beside them.
//
// Usage (needs `npm ci` in tests/e2e for playwright-core):
//   tests/e2e/xvfb_run.sh node bench/settings_view_bench.mjs --velmora build/src/shell/velmora
import { rmSync } from 'node:fs'
import { loadavg, cpus } from 'node:os'
import { BOUND_MS, argValue, bigRoomOutline, openSettingsPage, processGroup, programWithRoom } from '../tests/e2e/harness.mjs'

const SECTIONS = 50
const ITEMS = 40
const KEYSTROKES = 200
const LOADS = 5
const USABLE_AIM_MS = 1000
const FRAME_AIM_MS = 16
const NOTCH_AIM_MS = 33 // two frames
const SPIN_MS = 50 // a notch every 50 ms: 20 a second
const SETTLE_MS = 1000 // still after a jump, before a scroll starts
const exe = argValue('--velmora')
if (!exe) {
  console.error('usage: settings_view_bench.mjs --velmora PATH')
  process.exit(2)
}
const load = () => loadavg().map((v) => v.toFixed(2)).join(' ')
const loadBefore = load()

const { root, env, port } = await programWithRoom('bench-settings', 'B', bigRoomOutline('B', SECTIONS, ITEMS), {
  settings_win: [0, 0, 960, 680], // the editor's own size, as the figures before were taken
})

const { start, stopAll } = processGroup(env)
const pct = (xs, p) => xs[Math.min(xs.length - 1, Math.floor((p / 100) * xs.length))]
const ms = (v) => `${v.toFixed(1)} ms`
let browser
let code = 0
try {
  start('xprop', ['-root', '-spy']) // Xvfb resets when its last client leaves
  const opened = await openSettingsPage(start, exe, port)
  browser = opened.browser
  const { page, cdp } = opened
  await page.waitForFunction(() => document.querySelector('tr.item-row'), null, { timeout: BOUND_MS })
  await cdp.send('Performance.enable')
  const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]))

  // Load to usable: navigation start to the frame after the first rows.
  const loads = []
  for (let k = 0; k < LOADS; k++) {
    await page.reload({ waitUntil: 'commit', timeout: BOUND_MS })
    loads.push(
      await page.evaluate(
        () =>
          new Promise((resolve) => {
            const check = () =>
              document.querySelector('tr.item-row') ? requestAnimationFrame(() => resolve(performance.now())) : requestAnimationFrame(check)
            check()
          }),
      ),
    )
  }
  await page.waitForTimeout(500)
  const dom = await page.evaluate(() => ({ nodes: document.getElementsByTagName('*').length, rows: document.querySelectorAll('tr.item-row').length }))

  // Keystrokes into one 描述 field in the middle of what is on the page.
  const before = await metrics()
  const typed = await page.evaluate(async (count) => {
    const fields = document.querySelectorAll('input.desc')
    const el = fields[Math.floor(fields.length / 2)]
    el.focus()
    const out = []
    const script = []
    const work = []
    for (let i = 0; i < count; i++) {
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)))
      const t0 = performance.now()
      el.value += i % 2 ? '字' : 'a'
      el.dispatchEvent(new Event('input', { bubbles: true }))
      await Promise.resolve()
      await Promise.resolve()
      script.push(performance.now() - t0)
      void document.body.offsetHeight // the frame's style and layout, now
      work.push(performance.now() - t0)
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)))
      out.push(performance.now() - t0)
    }
    el.blur()
    return { out, script, work }
  }, KEYSTROKES)
  const after = await metrics()
  const perKey = (k) => (((after[k] - before[k]) * 1000) / KEYSTROKES).toFixed(1)

  // Scrolling, one step a frame: wheel notches over the first sections, then
  // page by page through the whole room.
  const scrolling = (step, limit, every = 0) =>
    page.evaluate(
      async ([step, limit, every, settle]) => {
        const sc = document.querySelector('.scroller') || document.scrollingElement
        const out = []
        sc.scrollTop = 0
        await new Promise((r) => setTimeout(r, settle))
        let built = 0
        const watch = new MutationObserver((records) => {
          for (const m of records) for (const n of m.addedNodes) if (n.nodeType === 1) built += 1 + n.getElementsByTagName('*').length
        })
        watch.observe(sc, { childList: true, subtree: true })
        // The list's height settles as sections are measured: the end is read
        // again at every step.
        for (let before = -1; sc.scrollTop < Math.min(limit, sc.scrollHeight - sc.clientHeight) && sc.scrollTop !== before; ) {
          before = sc.scrollTop
          const t0 = performance.now()
          sc.scrollTop += step
          await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)))
          out.push(performance.now() - t0)
          const rest = t0 + every - performance.now()
          if (rest > 0) await new Promise((r) => setTimeout(r, rest))
        }
        watch.disconnect()
        return { out: out.sort((a, b) => a - b), height: sc.scrollHeight, built: built / Math.max(1, out.length) }
      },
      [step, limit, every, SETTLE_MS],
    )
  const spin = await scrolling(120, 12000, SPIN_MS)
  const wheel = await scrolling(120, 12000)
  const pages = await scrolling(600, Infinity)

  const times = typed.out.sort((a, b) => a - b)
  const script = typed.script.sort((a, b) => a - b)
  const work = typed.work.sort((a, b) => a - b)
  loads.sort((a, b) => a - b)
  const p95 = pct(work, 95)
  const usable = loads[Math.floor(loads.length / 2)]
  console.log(`room: ${SECTIONS} sections × ${ITEMS} items (${SECTIONS * ITEMS} rows); ${cpus().length} CPUs`)
  console.log(`load average before: ${loadBefore}`)
  console.log(`load to usable (reload → first frame with the room's rows, ${LOADS} loads): min ${ms(loads[0])}, median ${ms(usable)}, max ${ms(loads.at(-1))}`)
  console.log(`on the page: ${dom.rows} item rows, ${dom.nodes} elements`)
  console.log(`keystroke in a 描述 field (${KEYSTROKES} keys), its frame's work (handler, re-render, style, layout): p50 ${ms(pct(work, 50))}, p95 ${ms(p95)}, max ${ms(work.at(-1))}`)
  console.log(`  of which the view's own update (input handler and re-render): p50 ${ms(pct(script, 50))}, p95 ${ms(pct(script, 95))}`)
  console.log(`  keystroke to the next frame (with the wait for the frame slot): p50 ${ms(pct(times, 50))}, p95 ${ms(pct(times, 95))}, max ${ms(times.at(-1))}`)
  console.log(`  renderer per keystroke: layout ${perKey('LayoutDuration')} ms, style ${perKey('RecalcStyleDuration')} ms`)
  for (const [what, r] of [
    [`120 px (a wheel notch) every ${SPIN_MS} ms`, spin],
    ['120 px (a wheel notch) back to back, one a frame', wheel],
    ['600 px (a page) back to back', pages],
  ])
    if (r.out.length)
      console.log(`scrolling in steps of ${what}, ${r.out.length} steps, to the frame after each: p50 ${ms(pct(r.out, 50))}, p95 ${ms(pct(r.out, 95))}, max ${ms(r.out.at(-1))}; ${r.built.toFixed(0)} elements built a step`)
  console.log(`load average after: ${load()}`)
  const notch = spin.out.length ? pct(spin.out, 95) : Infinity
  console.log(
    `usable within ${USABLE_AIM_MS} ms: ${usable <= USABLE_AIM_MS ? 'yes' : 'NO'}; keystroke work p95 within ${FRAME_AIM_MS} ms: ${p95 <= FRAME_AIM_MS ? 'yes' : 'NO'}; ` +
      `a notch every ${SPIN_MS} ms, p95 within ${NOTCH_AIM_MS} ms: ${notch <= NOTCH_AIM_MS ? 'yes' : 'NO'}`,
  )
} catch (e) {
  console.error(e)
  code = 1
} finally {
  if (browser) await browser.close().catch(() => {})
  stopAll()
  rmSync(root, { recursive: true, force: true })
}
process.exit(code)
