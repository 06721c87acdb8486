// Shared pieces of the front-end end-to-end scripts: bounded waits, a free
// loopback port, xdotool, the tray icon trayer holds, and the checkVisibility
// polyfill for the web engine's pages.
import { spawnSync } from 'node:child_process'
import { createServer } from 'node:net'

export const BOUND_MS = 60_000 // generous bound for anything to appear

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

// Polls `probe` until it answers something truthy (thrown errors count as "not
// yet"); fails with the last answer once `bound` ms have passed.
export async function waitFor(what, probe, bound = BOUND_MS) {
  const end = Date.now() + bound
  let last
  while (Date.now() < end) {
    try {
      last = await probe()
      if (last) return last
    } catch (e) {
      last = e
    }
    await sleep(100)
  }
  throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`)
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer()
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => resolve(port))
    })
    s.on('error', reject)
  })
}

export function xdotool(...args) {
  const r = spawnSync('xdotool', args, { encoding: 'utf8', timeout: 30_000 })
  return r.status === 0 ? r.stdout.split(/\s+/).filter(Boolean) : []
}

// The window Qt embedded into trayer's panel (named after the program).
export function trayIconWindow(trayerPid) {
  for (const wid of xdotool('search', '--pid', String(trayerPid))) {
    const r = spawnSync('xwininfo', ['-tree', '-id', wid], { encoding: 'utf8' })
    for (const raw of (r.stdout || '').split('\n')) {
      const line = raw.trim()
      if (line.startsWith('0x') && line.includes('"velmora"')) return line.split(/\s+/)[0]
    }
  }
  return null
}

// The web engine (Chrome 102) lacks Element.prototype.checkVisibility, which
// playwright's actions use; defined in every execution context (playwright's
// own worlds included).
const POLYFILL = `(() => {
  if (typeof Element === 'undefined' || Element.prototype.checkVisibility) return
  Element.prototype.checkVisibility = function () {
    const s = getComputedStyle(this)
    if (s.display === 'none' || s.visibility === 'hidden' || s.visibility === 'collapse') return false
    const r = this.getBoundingClientRect()
    return r.width > 0 || r.height > 0
  }
})()`

// Defines the polyfill in every execution context of `page` (playwright's
// own worlds included); answers the CDP session it listens on.
export async function polyfillEveryContext(page) {
  const cdp = await page.context().newCDPSession(page)
  cdp.on('Runtime.executionContextCreated', ({ context }) => {
    cdp.send('Runtime.evaluate', { expression: POLYFILL, contextId: context.id }).catch(() => {})
  })
  await cdp.send('Page.addScriptToEvaluateOnNewDocument', { source: POLYFILL }).catch(() => {})
  await cdp.send('Runtime.enable')
  return cdp
}
