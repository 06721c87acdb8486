// The one way a view reaches the program (docs/bridge.md). Every view imports
// this module; nothing else touches window.qt or QWebChannel. Tests replace it
// with a mock (vi.mock).
//
// Without the program around it (a plain browser) nothing throws at load:
// calls reject with BRIDGE_MISSING and listeners simply never fire.

export const BRIDGE_MISSING = '桥接不可用'
const CHANNEL_SCRIPT = 'app://ui/qwebchannel.js'

let connecting = null
let nextCallId = 1
const pending = new Map() // callId -> { resolve, reject }
const listeners = new Map() // event name -> Set of handlers
let ownLabel = ''

function loadChannelScript() {
  if (typeof window.QWebChannel === 'function') return Promise.resolve()
  return new Promise((resolve, reject) => {
    const s = document.createElement('script')
    s.src = CHANNEL_SCRIPT
    s.onload = () => resolve()
    s.onerror = () => reject(BRIDGE_MISSING)
    document.head.appendChild(s)
  })
}

function onReply(callId, ok, payload) {
  const key = String(callId)
  const call = pending.get(key)
  if (!call) return
  pending.delete(key)
  if (!ok) {
    call.reject(String(payload))
    return
  }
  let value = null
  try {
    value = payload === '' || payload == null ? null : JSON.parse(payload)
  } catch (e) {
    call.reject(`应答不是 JSON：${e && e.message ? e.message : e}`)
    return
  }
  call.resolve(value)
}

// A window made ahead without a label learns it from this event, once.
const BOUND_EVENT = 'velmora://window-bound'

function onEvent(name, payloadJson, targetLabel) {
  if (targetLabel && targetLabel !== ownLabel) return
  if (name === BOUND_EVENT && !ownLabel) {
    try {
      const bound = JSON.parse(payloadJson)
      if (bound && typeof bound.label === 'string') ownLabel = bound.label
    } catch {
      // not a binding: the label stays empty
    }
  }
  const handlers = listeners.get(name)
  if (!handlers || handlers.size === 0) return
  let payload = null
  try {
    payload = payloadJson === '' || payloadJson == null ? null : JSON.parse(payloadJson)
  } catch {
    payload = payloadJson
  }
  for (const h of [...handlers]) {
    try {
      h(payload, name)
    } catch (e) {
      console.error(`[bridge] handler of ${name} failed`, e)
    }
  }
}

// Resolves with the `velmora` object once the channel is up; rejects with
// BRIDGE_MISSING outside the program.
function connect() {
  if (connecting) return connecting
  connecting = new Promise((resolve, reject) => {
    const transport = typeof window !== 'undefined' && window.qt && window.qt.webChannelTransport
    if (!transport) {
      reject(BRIDGE_MISSING)
      return
    }
    loadChannelScript()
      .then(() => {
        // eslint-disable-next-line no-new
        new window.QWebChannel(transport, (channel) => {
          const core = channel.objects.velmora
          if (!core) {
            reject(BRIDGE_MISSING)
            return
          }
          ownLabel = core.label || ''
          core.reply.connect(onReply)
          core.event.connect(onEvent)
          resolve(core)
        })
      })
      .catch(reject)
  })
  // A rejected connection is kept: the page does not gain a bridge later.
  connecting.catch(() => {})
  return connecting
}

function call(method, name, args) {
  return connect().then(
    (core) =>
      new Promise((resolve, reject) => {
        const callId = String(nextCallId++)
        pending.set(callId, { resolve, reject })
        try {
          core[method](name, JSON.stringify(args ?? {}), callId)
        } catch (e) {
          pending.delete(callId)
          reject(String(e && e.message ? e.message : e))
        }
      }),
  )
}

// A program command. Resolves with the answer's JSON value; rejects with the
// error text as a plain string.
export function invoke(command, args = {}) {
  return call('invoke', command, args)
}

// Listens to an event ("velmora://<topic>", "<tool>://progress") sent to all
// windows or to this one. `handler(payload, name)`. Returns the function that
// stops listening.
export function listen(name, handler) {
  if (!listeners.has(name)) listeners.set(name, new Set())
  listeners.get(name).add(handler)
  connect().catch(() => {})
  return () => {
    const set = listeners.get(name)
    if (set) set.delete(handler)
  }
}

// A framework call (docs/bridge.md, windowCall ops).
export function windowCall(op, args = {}) {
  return call('windowCall', op, args)
}

// Sends an event from this page to every window, or to the window `target`.
export function emit(event, payload = null, target) {
  const args = { event, payload }
  if (target) args.target = target
  return windowCall('emit', args)
}

// The calling window, or another one by label.
export function windowByLabel(label) {
  const withLabel = (extra = {}) => (label ? { label, ...extra } : extra)
  return {
    hide: () => windowCall('hide', withLabel()),
    show: () => windowCall('show', withLabel()),
    close: () => windowCall('close', withLabel()),
    setFocus: () => windowCall('setFocus', withLabel()),
    unminimize: () => windowCall('unminimize', withLabel()),
    startDragging: () => windowCall('startDragging', withLabel()),
    outerPosition: () => windowCall('outerPosition', withLabel()),
    innerSize: () => windowCall('innerSize', withLabel()),
    scaleFactor: () => windowCall('scaleFactor', withLabel()),
    isVisible: () => windowCall('isVisible', withLabel()),
    setPosition: (x, y) => windowCall('setPosition', withLabel({ x, y })),
    setSize: (width, height) => windowCall('setSize', withLabel({ width, height })),
    // Position and size in one step (physical pixels): no frame shows one without the other.
    setRect: (x, y, width, height) => windowCall('setRect', withLabel({ x, y, width, height })),
    setIgnoreCursorEvents: (ignore) => windowCall('setIgnoreCursorEvents', withLabel({ ignore })),
  }
}

export const currentWindow = windowByLabel(undefined)

// This window's label ("settings", "overlay-0-1", ...); "" before the bridge
// is up or outside the program.
export function windowLabel() {
  return connect().then(
    () => ownLabel,
    () => '',
  )
}

// File dialogs: a path, a list of paths (multiple), or null when cancelled.
export function openDialog(options = {}) {
  return windowCall('openDialog', options)
}
export function saveDialog(options = {}) {
  return windowCall('saveDialog', options)
}
// A message box: true (ok button), false (other button), null (closed).
export function message(text, options = {}) {
  return windowCall('message', { title: options.title ?? '', message: text, ...options })
}

// Writes text to the system clipboard: through the program, else through the
// browser's clipboard (a page opened outside the program).
export function writeClipboard(text) {
  return windowCall('clipboardWrite', { text }).catch((err) => {
    if (err !== BRIDGE_MISSING) throw err
    if (typeof navigator !== 'undefined' && navigator.clipboard && navigator.clipboard.writeText)
      return navigator.clipboard.writeText(text).then(() => null)
    throw err
  })
}

// The URL under which the page may load a local file (the program serves only
// files below its own folders).
export function convertFileSrc(path) {
  return `app://asset/${encodeURIComponent(path)}`
}

// For tests of this module only.
export function __resetForTests() {
  connecting = null
  nextCallId = 1
  pending.clear()
  listeners.clear()
  ownLabel = ''
}
