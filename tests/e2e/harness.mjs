// Shared pieces of the front-end end-to-end scripts: the program's private
// folders and environment, child processes in their own groups, bounded waits,
// a free loopback port, xdotool, the tray icon trayer holds, the
// checkVisibility polyfill for the web engine's pages, and the settings page
// opened in a freshly started program.
import { spawn, spawnSync } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import {
  chmodSync,
  closeSync,
  fstatSync,
  linkSync,
  mkdirSync,
  mkdtempSync,
  openSync,
  readdirSync,
  readFileSync,
  rmSync,
  unlinkSync,
  writeFileSync,
} from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'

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
  // Asked once more at the bound: a starved loop may have last asked well before it.
  try {
    last = await probe()
    if (last) return last
  } catch (e) {
    last = e
  }
  throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`)
}

// A fresh temporary folder `root` holding the program's private HOME and
// runtime folder, and its environment: the caller's variables without any
// XDG_*, VELMORA_*, QT_* or *_API_KEY, the XDG folders under HOME, the
// single-instance name "velmora-e2e-{tag}-{pid}", C.UTF-8, no settings window
// standing in for a missing tray, the LAN server on port 0, then `extra`.
export function privateProgram(tag, extra = {}) {
  const root = mkdtempSync(join(tmpdir(), `velmora-e2e-${tag}-`))
  const home = join(root, 'home')
  const runtime = join(root, 'runtime')
  mkdirSync(home)
  mkdirSync(runtime)
  chmodSync(runtime, 0o700)
  const env = Object.fromEntries(
    Object.entries(process.env).filter(([k]) => !/^(XDG_|VELMORA_|QT_)/.test(k) && !/_API_KEY$/.test(k)),
  )
  Object.assign(env, {
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_RUNTIME_DIR: runtime,
    VELMORA_INSTANCE_NAME: `velmora-e2e-${tag}-${process.pid}`,
    LANG: 'C.UTF-8',
    // Without a tray host the settings window opens by itself after this
    // wait; these scripts open it themselves when they need it.
    VELMORA_TRAY_WAIT_SECONDS: '3600',
    // The LAN server on a port the kernel picks, never the default 9876
    // another program on this machine may hold; a script that talks to the
    // server sets a port of its own.
    VELMORA_WEB_PORT: '0',
    ...extra,
  })
  return { root, home, runtime, env }
}

// Runs Debian's ffmpeg quietly, overwriting its output (test material);
// throws with its error output when it fails. The bound is one only a stuck
// encoder reaches: a loaded machine took over 2 minutes for ten seconds of VP8.
export function ffmpeg(...args) {
  const r = spawnSync('ffmpeg', ['-v', 'error', '-y', ...args], { timeout: 10 * BOUND_MS })
  if (r.status !== 0) throw new Error(`ffmpeg ${args.join(' ')}: ${r.stderr}`)
}

// The value after `name` among the command-line arguments, or null.
export const argValue = (name) => (process.argv.includes(name) ? process.argv[process.argv.indexOf(name) + 1] : null)

// A private program (privateProgram) whose settings name one room, `room`, in
// the workspace HOME/ws, with `outline` as the room's outline and `config`
// added to the settings; its pages are open to DevTools on a free port.
export async function programWithRoom(tag, room, outline, config = {}) {
  const p = privateProgram(tag)
  const port = await freePort()
  p.env.QTWEBENGINE_REMOTE_DEBUGGING = `127.0.0.1:${port}`
  const workspace = join(p.home, 'ws')
  const roomDir = join(workspace, `直播间_${room}`)
  const outlineFile = join(roomDir, `直播间_${room}_大纲.md`)
  mkdirSync(roomDir, { recursive: true })
  writeFileSync(outlineFile, outline)
  mkdirSync(join(p.env.XDG_CONFIG_HOME, 'velmora'), { recursive: true })
  writeFileSync(
    join(p.env.XDG_CONFIG_HOME, 'velmora', 'app.json'),
    JSON.stringify({ workspace, rooms: [room], current_room: room, ...config }),
  )
  return { ...p, port, workspace, roomDir, outlineFile }
}

// The outline of a room of `sections` sections of `items` items each, all
// unfolded: section s holds "素材s-1" … "素材s-items", without files.
export function bigRoomOutline(room, sections, items) {
  let outline = `# 直播间_${room} 大纲\n\n`
  for (let s = 1; s <= sections; s++) {
    outline += `## ${String(s).padStart(4, '0')} 小节${s}\n讲稿${s} %素材1%\n@path:s${s}\n@expanded:开\n@keys:\n`
    for (let i = 1; i <= items; i++) outline += `\t${i}=素材${s}-${i},\n`
    outline += '\n'
  }
  return outline
}

// Children started with `env`, each in its own process group; their output is
// copied to this process's stderr behind "[name]" and handed to
// `onOutput(text, 'stdout' | 'stderr')` when given. stopAll() ends the groups
// still running, newest first.
export function processGroup(env) {
  const children = []
  function start(cmd, args, { onOutput } = {}) {
    const child = spawn(cmd, args, { env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] })
    const name = cmd.split('/').pop()
    for (const which of ['stdout', 'stderr'])
      child[which].on('data', (d) => {
        if (onOutput) onOutput(d.toString('utf8'), which)
        process.stderr.write(`[${name}] ${d}`)
      })
    children.push(child)
    return child
  }
  function stopAll() {
    for (const c of children.reverse()) {
      if (c.exitCode !== null || c.signalCode !== null) continue
      try {
        process.kill(-c.pid, 'SIGTERM')
      } catch {
        // already gone
      }
    }
  }
  return { start, stopAll }
}

// Ports handed out by freePort, across every test process of this machine:
// one file per port, named after it, holding the pid of the process that
// holds it (run_e2e.py's free_port uses the same folder and form, and the same
// steps). A claim is whole from the moment it has its name: the pid is written
// to a private file first and linked into place (link fails when the name
// exists). A claim whose process has ended is taken over by one process at a
// time: a taker-over leaves a marker ".takeover-<port>-<pid>", goes on only
// when no other live process has one for that port, and reads the claim again
// before it removes it, so it never removes a claim made meanwhile. An empty
// or unreadable claim is held (an older claimer may be between creating and
// writing it), unless it has been empty for EMPTY_CLAIM_STALE_MS.
const PORT_CLAIMS = join(tmpdir(), 'velmora-test-ports')
const EMPTY_CLAIM_STALE_MS = 60_000
const heldPorts = new Set()

function ephemeralLow() {
  try {
    return Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').split(/\s+/)[0]) || 32768
  } catch {
    return 32768
  }
}

function alive(pid) {
  try {
    process.kill(pid, 0)
    return true
  } catch (e) {
    return e.code !== 'ESRCH' // EPERM: another user's live process
  }
}

// { state: 'gone' | 'held' | 'stale', stat } of the claim at `path` as it reads now.
function claimHolder(path) {
  let fd
  try {
    fd = openSync(path, 'r')
  } catch (e) {
    return { state: e.code === 'ENOENT' ? 'gone' : 'held' }
  }
  try {
    const stat = fstatSync(fd)
    const text = readFileSync(fd, 'utf8').trim()
    if (!text) return { state: Date.now() - stat.mtimeMs > EMPTY_CLAIM_STALE_MS ? 'stale' : 'held', stat }
    if (!/^[0-9]+$/.test(text)) return { state: 'held', stat }
    const pid = Number(text)
    return { state: pid <= 0 || alive(pid) ? 'held' : 'stale', stat }
  } catch {
    return { state: 'held' }
  } finally {
    closeSync(fd)
  }
}

// Removes `port`'s claim, judged stale as `judged` (its stat), when no other
// process is taking it over; true when the name is free now.
function takeOver(port, judged, dir) {
  const path = join(dir, String(port))
  const prefix = `.takeover-${port}-`
  const mine = prefix + process.pid
  try {
    writeFileSync(join(dir, mine), '')
  } catch {
    return false
  }
  try {
    for (const name of readdirSync(dir)) {
      if (!name.startsWith(prefix) || name === mine) continue
      const pid = name.slice(prefix.length)
      if (/^[0-9]+$/.test(pid) && alive(Number(pid))) return false
    }
    const now = claimHolder(path)
    if (now.state === 'gone') return true
    if (now.state !== 'stale' || now.stat.dev !== judged.dev || now.stat.ino !== judged.ino) return false
    unlinkSync(path)
    return true
  } catch {
    return false
  } finally {
    try {
      unlinkSync(join(dir, mine))
    } catch {
      // gone already
    }
  }
}

// True when this process now holds `port`'s claim file in `dir`; a claim
// whose process has ended is taken over.
export function claimPort(port, dir = PORT_CLAIMS) {
  const path = join(dir, String(port))
  const mine = join(dir, `.claim-${process.pid}-${randomBytes(6).toString('hex')}`)
  try {
    writeFileSync(mine, String(process.pid), { flag: 'wx', mode: 0o644 })
  } catch {
    return false
  }
  try {
    for (let round = 0; round < 3; round++) {
      try {
        linkSync(mine, path)
      } catch (e) {
        if (e.code !== 'EEXIST') return false
        const now = claimHolder(path)
        if (now.state === 'held' || (now.state === 'stale' && !takeOver(port, now.stat, dir))) return false
        continue
      }
      if (dir === PORT_CLAIMS) heldPorts.add(port)
      return true
    }
    return false
  } finally {
    unlinkSync(mine)
  }
}

export function releasePort(port, dir = PORT_CLAIMS) {
  const path = join(dir, String(port))
  try {
    if (readFileSync(path, 'utf8').trim() === String(process.pid)) unlinkSync(path)
  } catch {
    // gone already
  }
  if (dir === PORT_CLAIMS) heldPorts.delete(port)
}

process.on('exit', () => {
  for (const port of [...heldPorts]) releasePort(port)
})

const bindable = (port) =>
  new Promise((resolve) => {
    const s = createServer()
    s.once('error', () => resolve(false))
    s.listen({ port, host: '0.0.0.0', exclusive: true }, () => s.close(() => resolve(true)))
  })

// A TCP port for a listener of the script (the program's LAN server, a
// DevTools port) that nothing can take before the listener binds it: below
// the kernel's ephemeral range, so neither an outgoing connection nor a bind
// to port 0 is given it; claimed for this process's life against the other
// test processes (PORT_CLAIMS); and bindable on every address right now.
export async function freePort() {
  const top = ephemeralLow()
  const bottom = Math.max(1024, top - 16384)
  mkdirSync(PORT_CLAIMS, { recursive: true })
  try {
    chmodSync(PORT_CLAIMS, 0o1777)
  } catch {
    // another user's folder: claims still work where it lets us write
  }
  for (let attempt = 0; attempt < 4096; attempt++) {
    const port = bottom + Math.floor(Math.random() * (top - bottom))
    if (heldPorts.has(port) || !claimPort(port)) continue
    if (await bindable(port)) return port
    releasePort(port)
  }
  throw new Error(`no free port below ${top}`)
}

export function xdotool(...args) {
  const r = spawnSync('xdotool', args, { encoding: 'utf8', timeout: BOUND_MS })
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

export const SETTINGS_TITLE = 'Velmora·导播中控 - 设置'
export const HOTKEYS_DONE = '[velmora] 快捷键注册完成 ' // stderr, once the start-up grabs are in place

// Starts the program `exe` with `start` (a processGroup's), waits until its
// shortcuts are grabbed, opens the settings window with ctrl+shift+1 and
// answers { program, browser, page, cdp, output }: the settings page over the
// DevTools port `port`, with the polyfill in place, once its sections are
// drawn; output() is the program's output so far. The caller closes the browser.
export async function openSettingsPage(start, exe, port) {
  let out = ''
  start('xprop', ['-root', '-spy']) // Xvfb resets when its last client leaves
  const program = start(exe, [], { onOutput: (text) => (out += text) })
  await waitFor('the shortcuts', () => out.includes(HOTKEYS_DONE))
  xdotool('key', 'ctrl+shift+1')
  await waitFor('the settings window', () => xdotool('search', '--onlyvisible', '--name', `^${SETTINGS_TITLE}$`)[0])
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { noDefaults: true })
  const page = await waitFor('the settings page', () =>
    browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().includes('view=settings')),
  )
  const cdp = await polyfillEveryContext(page)
  await page.waitForSelector('fieldset.section', { timeout: BOUND_MS })
  return { program, browser, page, cdp, output: () => out }
}

// Opens a channel of the test's own to the core in `page` (one of the
// program's pages, loaded over app://) and defines window.e2eCommand(name,
// args) there: the command's answer { ok, payload }, matched by call id.
// A second channel takes its page's transport over: open it in a page whose
// own bridge the test does not need, or in the editor's only to drive it.
export async function installCommandChannel(page, prefix) {
  await page.evaluate(async (idPrefix) => {
    if (typeof QWebChannel !== 'function')
      await new Promise((res, rej) => {
        const el = document.createElement('script')
        el.src = 'app://ui/qwebchannel.js'
        el.onload = res
        el.onerror = rej
        document.head.appendChild(el)
      })
    const core = await new Promise((r) => new QWebChannel(qt.webChannelTransport, (ch) => r(ch.objects.velmora)))
    const waiting = new Map()
    core.reply.connect((id, ok, payload) => {
      const done = waiting.get(id)
      if (done) waiting.delete(id), done({ ok, payload })
    })
    let n = 0
    window.e2eCommand = (name, args) =>
      new Promise((resolve) => {
        const id = `${idPrefix}-${++n}`
        waiting.set(id, resolve)
        core.invoke(name, JSON.stringify(args), id)
      })
  }, prefix)
}

// Runs a script's `body(held)`; afterwards closes `held.browser` when the body
// set one, ends the children (`stopAll`) and removes `root`, then exits with
// 1 when the body threw, else 0.
export async function runScript(body, { stopAll, root }) {
  const held = {}
  let failed = false
  try {
    await body(held)
  } catch (e) {
    failed = true
    console.error(e)
  } finally {
    if (held.browser) await held.browser.close().catch(() => {})
    stopAll()
    rmSync(root, { recursive: true, force: true })
  }
  process.exit(failed ? 1 : 0)
}

// Clicks the first element of `selector` whose text starts with `text`.
export async function clickText(page, selector, text) {
  await page.evaluate(
    ([sel, t]) => {
      const b = [...document.querySelectorAll(sel)].find((e) => e.textContent.trim().startsWith(t))
      if (!b) throw new Error(`no ${sel} «${t}»`)
      b.click()
    },
    [selector, text],
  )
}

// Closes the open dialog by its close, cancel or done button.
export async function closeDialog(page) {
  await page.evaluate(() => {
    const box = document.querySelector('.modal-box')
    const b = [...box.querySelectorAll('button')].find((e) => ['关闭', '取消', '完成', '✕'].includes(e.textContent.trim()))
    b.click()
  })
  await waitFor('the dialog to close', () => page.evaluate(() => !document.querySelector('.modal-box')))
}

// Loads a view in the page; answers once `ready` is on it.
export async function openView(page, query, ready) {
  await page.evaluate((q) => location.replace('app://ui/index.html' + q), query)
  await waitFor(`the view ${query}`, () =>
    page.evaluate(([q, sel]) => location.search === q && !!document.querySelector(sel), [query, ready]).catch(() => false),
  )
}

// The bridge traffic of a running page from now on, recorded in the page (no
// reload): ['sent', 'method:name', id] for each call it makes and ['answer',
// 'method:name', id, ok] for each answer it gets. Answers a function giving
// the events so far.
export async function watchBridge(page) {
  await page.evaluate(() => {
    if (window.__e2eBridge) return
    const t = window.qt.webChannelTransport
    const log = (window.__e2eBridge = { events: [] })
    const ids = new Map()
    const send = t.send
    t.send = function (m) {
      try {
        const d = JSON.parse(m)
        if (d.type === 6 && Array.isArray(d.args) && d.args.length >= 3) {
          const call = d.method + ':' + d.args[0]
          ids.set(String(d.args[2]), call)
          log.events.push(['sent', call, String(d.args[2])])
        }
      } catch {
        // not a call
      }
      return send.call(this, m)
    }
    const onmessage = t.onmessage
    t.onmessage = function (message) {
      try {
        const d = typeof message.data === 'string' ? JSON.parse(message.data) : message.data
        if (d && d.type === 1 && Array.isArray(d.args) && ids.has(String(d.args[0])))
          log.events.push(['answer', ids.get(String(d.args[0])), String(d.args[0]), d.args[1]])
      } catch {
        // not an answer
      }
      return onmessage.apply(this, arguments)
    }
  })
  return () => page.evaluate(() => window.__e2eBridge.events)
}

// Waits until `call` ('invoke:name', 'windowCall:op') is answered among the
// events after the first `since`.
export async function bridgeAnswered(events, call, since) {
  return waitFor(`the page's ${call} answered`, async () =>
    (await events()).slice(since).find((e) => e[0] === 'answer' && e[1] === call))
}
