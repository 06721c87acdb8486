import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import * as bridge from './bridge.js'

// A stand-in for the program's side of the channel (docs/bridge.md).
function fakeCore(label = 'settings') {
  const core = {
    label,
    calls: [],
    replyFns: [],
    eventFns: [],
    reply: { connect: (fn) => core.replyFns.push(fn) },
    event: { connect: (fn) => core.eventFns.push(fn) },
    invoke: (name, argsJson, callId) => core.calls.push({ kind: 'invoke', name, args: JSON.parse(argsJson), callId }),
    windowCall: (op, argsJson, callId) => core.calls.push({ kind: 'window', name: op, args: JSON.parse(argsJson), callId }),
    answer: (callId, ok, payload) => core.replyFns.forEach((f) => f(callId, ok, payload)),
    send: (name, payloadJson, target) => core.eventFns.forEach((f) => f(name, payloadJson, target)),
  }
  return core
}

function install(core) {
  window.qt = { webChannelTransport: {} }
  window.QWebChannel = function (transport, ready) {
    ready({ objects: { velmora: core } })
  }
}

const settle = () => new Promise((r) => setTimeout(r, 0))

describe('bridge inside the program', () => {
  let core
  beforeEach(() => {
    bridge.__resetForTests()
    core = fakeCore()
    install(core)
  })
  afterEach(() => {
    delete window.qt
    delete window.QWebChannel
  })

  it('resolves a command with the parsed answer and rejects with the plain text', async () => {
    const a = bridge.invoke('get_app_config')
    const b = bridge.invoke('add_room', { name: '直播间2' })
    await settle()
    expect(core.calls.map((c) => [c.name, c.args])).toEqual([
      ['get_app_config', {}],
      ['add_room', { name: '直播间2' }],
    ])
    expect(core.calls[0].callId).not.toBe(core.calls[1].callId)
    core.answer(core.calls[1].callId, false, '直播间名不能为空')
    core.answer(core.calls[0].callId, true, '{"workspace":"/w","rooms":["a"]}')
    await expect(a).resolves.toEqual({ workspace: '/w', rooms: ['a'] })
    await expect(b).rejects.toBe('直播间名不能为空')
  })

  it('answers null for a null payload and ignores replies for unknown calls', async () => {
    const a = bridge.invoke('diag_push', { msg: 'x' })
    await settle()
    core.answer('999', true, '1')
    core.answer(core.calls[0].callId, true, 'null')
    await expect(a).resolves.toBeNull()
  })

  it('hands events for all windows or this window to listeners until unlistened', async () => {
    const seen = []
    const off = bridge.listen('velmora://color-scheme', (p) => seen.push(p))
    await settle()
    core.send('velmora://color-scheme', '"light"', '')
    core.send('velmora://color-scheme', '"system"', 'settings')
    core.send('velmora://color-scheme', '"dark"', 'overlay-0-1')
    core.send('velmora://other', '"x"', '')
    off()
    core.send('velmora://color-scheme', '"dark"', '')
    expect(seen).toEqual(['light', 'system'])
  })

  it('sends window operations with the label when one is named', async () => {
    bridge.currentWindow.close()
    bridge.windowByLabel('overlay-0-1').setPosition(10, 20)
    bridge.emit('velmora://peek-finish', { s: 1 })
    bridge.writeClipboard('text')
    await settle()
    expect(core.calls.map((c) => [c.kind, c.name, c.args])).toEqual([
      ['window', 'close', {}],
      ['window', 'setPosition', { label: 'overlay-0-1', x: 10, y: 20 }],
      ['window', 'emit', { event: 'velmora://peek-finish', payload: { s: 1 } }],
      ['window', 'clipboardWrite', { text: 'text' }],
    ])
    await expect(bridge.windowLabel()).resolves.toBe('settings')
  })
})

describe('bridge outside the program', () => {
  beforeEach(() => bridge.__resetForTests())

  it('rejects calls and accepts listeners without throwing', async () => {
    await expect(bridge.invoke('get_color_scheme')).rejects.toBe(bridge.BRIDGE_MISSING)
    await expect(bridge.currentWindow.close()).rejects.toBe(bridge.BRIDGE_MISSING)
    const off = bridge.listen('velmora://color-scheme', () => {})
    off()
    await expect(bridge.windowLabel()).resolves.toBe('')
  })

  it('falls back to the browser clipboard', async () => {
    const writeText = vi.fn().mockResolvedValue(undefined)
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true })
    await expect(bridge.writeClipboard('abc')).resolves.toBeNull()
    expect(writeText).toHaveBeenCalledWith('abc')
  })

  it('builds asset URLs from absolute paths', () => {
    expect(bridge.convertFileSrc('/home/a b/直播间_1/x#1.mp4')).toBe(
      'app://asset/' + encodeURIComponent('/home/a b/直播间_1/x#1.mp4'),
    )
  })
})
