// The remote page's pure logic: request rewriting, texts, cue stepping,
// recordings and the pointer's mode changes.
'use strict'
const test = require('node:test')
const assert = require('node:assert/strict')
const L = require('../logic.js')

test('key symbols and countdowns', () => {
  const keys = [
    ['ctrl+shift+1', '⌃⇧1'],
    [' Control + Option + f9 ', '⌃⌥F9'],
    ['cmd+win+meta+super+command+a', '⌘⌘⌘⌘⌘A'],
    ['alt++x', '⌥X'],
    ['', ''],
  ]
  for (const [k, want] of keys) assert.equal(L.prettyKey(k), want, k)
  const times = [[65, '1:05'], [45, '45秒'], [59.6, '1:00'], [-3, '0秒'], [3600, '60:00'], ['x', '0秒']]
  for (const [s, want] of times) assert.equal(L.fmtCountdown(s), want, String(s))
  assert.equal(L.escapeAttr('<img src=x onerror="a&b">'), '&lt;img src=x onerror=&quot;a&amp;b&quot;&gt;')
})

test('the insert preview shows, by type, a video, an audio player or the picture with its sound', () => {
  const cases = [
    [{ type: '视频', s: 1, i: 2 }, 'video', '/api/material?s=1&i=2', null],
    [{ type: '竖屏视频', s: 0, i: 0 }, 'video', '/api/material?s=0&i=0', null],
    [{ type: '音频', s: 3, i: 4 }, 'audio', '/api/material?s=3&i=4', null],
    [{ type: '音频 ', s: 0, i: 1 }, 'image', '/api/material?s=0&i=1', '/api/material?s=0&i=1&a=1'],
    [{ type: '图+音', s: 0, i: 5 }, 'image', '/api/material?s=0&i=5', '/api/material?s=0&i=5&a=1'],
    [{ type: '图片', s: 2, i: 0 }, 'image', '/api/material?s=2&i=0', null],
    [{ s: 0, i: 0 }, 'image', '/api/material?s=0&i=0', null],
    [{ type: 7, s: 0, i: 0 }, 'image', '/api/material?s=0&i=0', null],
    // Whatever the document holds stays inside its parameter.
    [{ type: '图片', s: '0&a=1', i: '1#x' }, 'image', '/api/material?s=0%26a%3D1&i=1%23x', null],
    [{ type: '视频' }, 'video', '/api/material?s=&i=', null],
    [null, 'image', '/api/material?s=&i=', null],
  ]
  for (const [entry, kind, src, sound] of cases)
    assert.deepEqual(L.previewModel(entry), { kind, src, sound }, JSON.stringify(entry))
})

test('an insert row names type, label, section and hotkey', () => {
  const cases = [
    [{ type: '视频', label: '片头', sec: '开场', hotkey: 'one/a.mp4' }, '视频 片头 开场 · one/a.mp4'],
    [{ type: '图片', label: '', sec: '开场', hotkey: '' }, '图片 开场'],
    [{ type: '音频', label: 'x', sec: 5 }, '音频 x'],
    [{}, ''],
  ]
  for (const [entry, want] of cases) assert.equal(L.insertRowText(entry), want, JSON.stringify(entry))
})

test('hotkeys compare by their parts', () => {
  const keys = { 'Control+Shift+1': {}, 'alt+space': {}, 'f9': {}, 'cmd+k': {} }
  const cases = [
    [{ key: '1', ctrlKey: true, shiftKey: true }, 'Control+Shift+1'],
    [{ key: ' ', altKey: true }, 'alt+space'],
    [{ key: 'F9' }, 'f9'],
    [{ key: 'k', metaKey: true }, 'cmd+k'],
    [{ key: 'k' }, null],
    [{ key: 'Shift', shiftKey: true }, null],
    [{ key: 'Tab' }, null],
  ]
  for (const [e, want] of cases) assert.equal(L.matchHotkey(e, keys), want, JSON.stringify(e))
})

test('the request wrapper adds the token and relays on a controller', () => {
  const post = (body) => ({ method: 'POST', body: JSON.stringify(body), headers: { 'Content-Type': 'application/json' } })
  const ctl = (target, peers = [{ addr: 'a' }, { addr: 'b' }]) => ({ isController: true, peers, target })
  const cases = [
    ['/api/action', post({ action: 'key' }), 'tk', null, '/api/action', { action: 'key' }],
    ['/api/action', post({ action: 'key' }), '', ctl('all'), '/api/relay', { action: 'key', __mt: 'all' }],
    ['/api/pointer', post({ action: 'rmove' }), '', ctl(1), '/api/relay_ptr', { action: 'rmove', __mt: 1 }],
    ['/api/mouserec', post({ cmd: 'get' }), '', ctl(1), '/api/mouserec', { cmd: 'get' }],
    ['/api/state', { method: 'GET' }, '', ctl(1), '/api/peer_state?i=1', null],
    ['/api/state', undefined, '', ctl('all'), '/api/peer_state?i=0', null],
    ['/api/state', undefined, '', ctl('all', []), '/api/state', null], // no peers: its own state
    ['/api/state', undefined, '', { isController: false, peers: [{}], target: 1 }, '/api/state', null],
  ]
  for (const [url, init, token, multi, wantUrl, wantBody] of cases) {
    const r = L.rewriteRequest(url, init, token, multi)
    assert.equal(r.url, wantUrl, url + ' ' + JSON.stringify(multi))
    if (wantBody) assert.deepEqual(JSON.parse(r.init.body), wantBody)
    assert.equal(r.init.headers['X-Control-Token'], token || undefined)
  }
  const raw = L.rewriteRequest('/api/action', { method: 'POST', body: 'not json' }, '', ctl('all'))
  assert.equal(raw.url, '/api/relay')
  assert.equal(raw.init.body, 'not json')
})

test('a control token in any language is carried in a header the browser sends', () => {
  const post = { method: 'POST', body: '{}', headers: { 'Content-Type': 'application/json' } }
  const cases = [
    ['abc', 'abc'],
    ['a b~%!', 'a b~%!'], // printable ASCII goes as it is, for pages and peers that send it so
    ['晚场口令8', "utf-8''%E6%99%9A%E5%9C%BA%E5%8F%A3%E4%BB%A48"],
    ['café', "utf-8''caf%C3%A9"], // Latin-1 would go as one byte E9, not the stored UTF-8
    ['口令 two', "utf-8''%E5%8F%A3%E4%BB%A4%20two"],
    ['tab\tin', "utf-8''tab%09in"],
    ['🎤', "utf-8''%F0%9F%8E%A4"],
  ]
  for (const [token, wire] of cases) {
    const r = L.rewriteRequest('/api/action', post, token, null)
    assert.equal(r.init.headers['X-Control-Token'], wire, token)
    // What fetch does with the headers first: it throws for what cannot go.
    assert.doesNotThrow(() => new Headers(r.init.headers), token)
    assert.equal(L.notSentReason(r.init.headers), null, token)
    const back = wire.startsWith("utf-8''") ? decodeURIComponent(wire.slice(7)) : wire
    assert.equal(back, token)
  }
  // A header the browser would refuse is named before the request would
  // fail as if the console were out of reach.
  assert.equal(L.notSentReason({ 'X-Control-Token': '晚场' }), '请求头「X-Control-Token」含有浏览器不能发送的字符')
  assert.equal(L.notSentReason({ 'X-A': 'a\r\nb' }), '请求头「X-A」含有浏览器不能发送的字符')
  assert.equal(L.notSentReason({ 'Content-Type': 'application/json', 'X-Input-Clock': '123' }), null)
  const f = L.outlineFailure(0, 0, L.notSentReason({ 'X-Control-Token': '晚场' }))
  assert.equal(f.text, '加载失败：请求没有发出（请求头「X-Control-Token」含有浏览器不能发送的字符）· 1 秒后自动重试')
  assert.doesNotMatch(f.text, /连不上/)
})

test('an input whose request got no answer is always told', () => {
  const cases = [
    [true, null, '⏱ 导播机 5 秒没有回应：这一下可能没有执行'],
    [false, null, '📡 连不上导播机：这一下可能没有执行，请确认导播电脑上的软件开着、手机和它在同一网络'],
    [false, '请求头「X」含有浏览器不能发送的字符', '⚠ 这一下没有发出（请求头「X」含有浏览器不能发送的字符），导播机没有执行'],
  ]
  for (const [aborted, notSent, text] of cases) assert.equal(L.inputFailureText(aborted, notSent), text)
})

test('the token prompt opens once and re-arms 1.5 s after a cancel', () => {
  let now = 0
  const g = L.createPromptGuard(() => now)
  assert.equal(g.tryOpen(), true)
  assert.equal(g.tryOpen(), false) // a second 403 while open
  g.cancelled()
  now = 1499
  assert.equal(g.tryOpen(), false)
  now = 1500
  assert.equal(g.tryOpen(), true)
})

test('only state documents apply; multi settings and targets', () => {
  assert.equal(L.isStateDoc({ type: 'state' }), true)
  for (const d of [{ ok: false, msg: '拉取失败' }, null, { type: 'section' }, 'state']) assert.equal(L.isStateDoc(d), false)
  const m = L.multiOf({ multi: { is_controller: true, peers: [{ addr: 'a' }] } })
  assert.deepEqual(m, { isController: true, alsoPlays: false, peers: [{ addr: 'a' }], target: 'all', refused: [] })
  assert.equal(L.multiOf({}).isController, false)
  const refused = [['0,2', [0, 2]], ['', []], [null, []], [' 1 , x,3', [1, 3]], ['-1,1.5', []]]
  for (const [h, want] of refused) assert.deepEqual(L.refusedPeersOf(h), want, String(h))
  assert.equal(L.targetOfDigit(0, [1, 2]), 'all')
  assert.equal(L.targetOfDigit(2, [1, 2]), 1)
  assert.equal(L.targetOfDigit(3, [1, 2]), null)
})

test("a controller's own auto-play stands in for a peer state it cannot have only when it plays too", () => {
  const peers = [{ addr: 'a' }, { addr: 'b' }]
  const ctl = (over) => ({ isController: true, alsoPlays: true, peers, target: 'all', refused: [], ...over })
  const state = { type: 'state', autoplay: null }
  const unreachable = { ok: false, msg: '拉取失败: timeout' }
  const cases = [
    ['peer out of reach', ctl(), unreachable, true],
    ['no answer at all', ctl(), null, true],
    ['first peer refuses the token', ctl({ refused: [0] }), state, true],
    ['first peer answers and accepts', ctl(), state, false],
    ['another peer refuses', ctl({ refused: [1] }), state, false],
    ['only the peers play', ctl({ alsoPlays: false }), unreachable, false],
    ['one peer alone: this machine does not play', ctl({ target: 0 }), unreachable, false],
    ['no peers: its own state is read anyway', ctl({ peers: [] }), unreachable, false],
    ['not a controller', ctl({ isController: false }), unreachable, false],
    ['no settings', null, unreachable, false],
  ]
  for (const [what, multi, doc, want] of cases) assert.equal(L.ownAutoplayStandsIn(multi, doc), want, what)
})

test('takes on a controller become a set with the same index everywhere', () => {
  const take = { total: 4, index: 3, active: true, applied: true }
  assert.deepEqual(L.takeRequest('next', take, true, Math.random), { op: 'set', index: 0 })
  for (const r of [0, 0.5, 0.99]) {
    const got = L.takeRequest('random', take, true, () => r)
    assert.equal(got.op, 'set')
    assert.notEqual(got.index, 3)
    assert.ok(got.index >= 0 && got.index < 4)
  }
  assert.deepEqual(L.takeRequest('random', { total: 1, index: 0 }, true, () => 0.7), { op: 'set', index: 0 })
  assert.deepEqual(L.takeRequest('next', take, false, Math.random), { op: 'next', index: 0 })
  assert.equal(L.takeSig(take), '4:3:true:true')
  assert.equal(L.takeSig(undefined), '')
})

test('key panel kinds', () => {
  const cases = [
    ['k', undefined, null, { kind: 'invalid', label: '无效键' }],
    ['k', { kind: 'state', label: 'S', visible: true }, null, { kind: 'state', icon: '🎛️', on: true }],
    ['k', { kind: 'binding', open: true, run: true, label: 'O' }, null, { kind: 'open', icon: '💻', on: false }],
    ['k', { kind: 'binding', open: true, label: 'O' }, null, { kind: 'open', icon: '🔗' }],
    ['k', { kind: 'group', visible: true, label: 'G' }, null, { kind: 'group', toggle: '隐', hide: true, icon: '✅' }],
    ['k', { kind: 'group', visible: false, label: 'G' }, null, { kind: 'group', toggle: '显', hide: false, icon: '📷' }],
    ['k', { kind: 'binding', visible: false, label: 'B' }, 'k', { kind: 'binding', icon: '✅', on: true, pause: null }],
    ['k', { kind: 'binding', visible: true, s: 1, i: 2, remain: null, paused: false }, null,
      { kind: 'binding', pause: { disabled: true } }],
    ['k', { kind: 'binding', visible: true, s: 1, i: 2, remain: 65, paused: true }, null,
      { kind: 'binding', pause: { disabled: false, paused: true, remain: 65, s: 1, i: 2 } }],
    ['k', { kind: 'binding', sound_split: true, visible: true, sound_on: false }, null, { kind: 'split' }],
    ['k', { kind: 'scene', visible: true }, null, { kind: 'scene', icon: '🎬', on: false }],
  ]
  for (const [key, entry, ap, want] of cases) {
    const got = L.keyButtonModel(key, entry, ap)
    for (const [f, v] of Object.entries(want)) assert.deepEqual(got[f], v, JSON.stringify(entry) + ' ' + f)
  }
  const split = L.keyButtonModel('k', { kind: 'binding', sound_split: true, visible: true, sound_on: false })
  assert.deepEqual(split.parts.map((p) => p.on), [true, false, false])
})

// Two sections: the first names a and b in its script, its keys add the state
// item st after a; the second is disabled.
const SECTIONS = [
  { disabled: false, keys: ['sec::0', 'a', 'st', 'b'], cues: [{ key: 'a', type: 'image' }, { key: 'b', type: 'video' }, { key: 'b', type: '关', hide: true }] },
  { disabled: true, keys: ['sec::1', 'c'], cues: [{ key: 'c', type: 'image' }] },
  { disabled: false, keys: ['sec::2', 'st2', 'd'], cues: [{ key: 'd', type: 'audio', cuekey: 'ck' }] },
]
const KEYS = () => ({
  a: { kind: 'binding', label: 'A', visible: false },
  b: { kind: 'binding', label: 'B', visible: false },
  st: { kind: 'state', label: '状态', visible: false },
  st2: { kind: 'state', label: '状态2', visible: false },
  c: { kind: 'binding', label: 'C' },
  d: { kind: 'binding', label: 'D', visible: false },
})

test('the cue sequence places unnamed state items among the section keys', () => {
  const seq = L.buildCueSequence(SECTIONS, KEYS())
  assert.deepEqual(seq.map((c) => c.key + (c.hide ? '-' : '')), ['a', 'st', 'b', 'b-', 'st2', 'd'])
  assert.deepEqual(seq.map((c) => c.sec), [0, 0, 0, 0, 2, 2])
  assert.equal(seq[5].cuekey, 'ck')
  assert.equal(seq[1].label, '状态')
  const allOff = SECTIONS.map((s) => ({ ...s, disabled: true }))
  assert.deepEqual(L.buildCueSequence(allOff, KEYS()), [])
})

test('stepping forward and back through the cues', () => {
  const keys = KEYS()
  const seq = L.buildCueSequence(SECTIONS, keys)
  let r = L.stepForward(seq, -1)
  assert.deepEqual(r, { pos: 0, actions: [{ key: 'a', hide: false, cueKey: '' }] })
  assert.deepEqual(L.stepForward(seq, seq.length - 1).actions, [])
  // ← on a show cue hides it and shows the previous item again when it was hidden meanwhile.
  r = L.stepBack(seq, 1, keys)
  assert.deepEqual(r, { pos: 0, actions: [{ key: 'st', hide: true, cueKey: '' }, { key: 'a', hide: false, cueKey: '' }] })
  keys.a.visible = true
  assert.deepEqual(L.stepBack(seq, 1, keys).actions, [{ key: 'st', hide: true, cueKey: '' }])
  // ← on a hide cue shows the item again.
  assert.deepEqual(L.stepBack(seq, 3, keys).actions, [{ key: 'b', hide: false, cueKey: '' }])
  assert.deepEqual(L.stepBack(seq, -1, keys), { pos: -1, actions: [] })
  // → after a manual hide starts from the last item still visible.
  keys.a.visible = true
  keys.st.visible = false
  assert.equal(L.lastVisibleShowCue(seq, keys), 0)
  keys.d.visible = true
  assert.equal(L.lastVisibleShowCue(seq, keys), 5)
})

test('the nearest enabled section', () => {
  const s = (d) => d.map((x) => ({ disabled: x }))
  assert.equal(L.nearestEnabled(s([false, true, false]), 1), 0)
  assert.equal(L.nearestEnabled(s([true, true, false]), 0), 2)
  assert.equal(L.nearestEnabled(s([true, true]), 1), 1)
  assert.deepEqual(L.cueFace({ hide: true, label: 'B' }, {}), { icon: '🚫', label: '删除·B' })
  assert.equal(L.cueFace({ type: 'image+audio', label: 'x' }, {}).icon, '🖼️🔊')
  assert.equal(L.cueFace({ type: 'zzz', label: 'x' }, {}).icon, '▫')
})

test('recordings thin plain moves and keep drawing changes', () => {
  const rec = L.createRecording(1000)
  const steps = [
    [1000, { action: 'show' }, true],
    [1010, { action: 'move', x: 0.1, draw: false }, true],
    [1040, { action: 'move', x: 0.2, draw: false }, false], // 30 ms < 55
    [1050, { action: 'move', x: 0.2, draw: true }, true], // draw changed
    [1060, { action: 'move', x: 0.3, draw: true }, false], // 10 ms < 16
    [1070, { action: 'move', x: 0.3, draw: true }, true],
    [1100, { action: 'rmove', x: 0.3 }, false],
    [1130, { action: 'rmove', x: 0.3 }, true],
    [1131, { action: 'rtext', text: '好' }, true],
  ]
  for (const [t, body, kept] of steps) assert.equal(rec.add(t, 'pointer', body), kept, JSON.stringify([t, body]))
  rec.add(1200, 'action', { action: 'key', key: 'a', hide: false, cue_key: '' })
  assert.deepEqual(rec.records.map((r) => r.t), [0, 10, 50, 70, 130, 131, 200])
  assert.equal(rec.records[6].via, 'action')
})

test('a save counts only with a success status and ok true', () => {
  const cases = [[200, { ok: true }, true], [200, { ok: false, msg: '保存失败' }, false], [500, { ok: true }, false],
    [0, null, false], [200, null, false]]
  for (const [st, body, want] of cases) assert.equal(L.saveSucceeded(st, body), want, JSON.stringify([st, body]))
})

test('a replay plan resumes from its position', () => {
  const recs = [
    { t: 0, via: 'pointer', action: 'show' },
    { t: 4000, via: 'action', action: 'key', key: 'a' },
    { t: 5000, via: 'pointer', action: 'move', x: 1 },
    { t: 7000, via: 'pointer', action: 'rtext', text: 'x' },
  ]
  assert.equal(L.replayPlan(recs, 0).length, 4)
  assert.deepEqual(L.replayPlan(recs, 5000), [
    { at: 0, via: 'pointer', body: { action: 'move', x: 1 } },
    { at: 2000, via: 'pointer', body: { action: 'rtext', text: 'x' } },
  ])
  assert.deepEqual(L.replayPlan({}, 0), [])
})

test('pointer modes: Tab, Tab, Tab, Esc', () => {
  let mode = 0
  const sent = []
  for (const key of ['Tab', 'Tab', 'Tab', 'Escape']) {
    const next = L.nextMode(mode, key)
    sent.push(L.modeRequests(mode, next, { x: 0.5, y: 0.5 }).map((r) => r.action))
    mode = next
  }
  assert.deepEqual(sent, [['show'], ['real_on', 'rmove'], ['real_off'], ['hide']])
  // Escape straight from real control ends it before hiding.
  assert.deepEqual(L.modeRequests(2, 0, { x: 0, y: 0 }).map((r) => r.action), ['real_off', 'hide'])
  assert.deepEqual(L.modeRequests(0, 2, { x: 0.2, y: 0.3 }).map((r) => r.action), ['show', 'real_on', 'rmove'])
})

test('real control sends shortcuts and editing keys as rkey, the rest as text', () => {
  assert.deepEqual(L.realKeyRequest({ code: 'KeyC', key: 'c', ctrlKey: true }),
    { action: 'rkey', code: 'KeyC', cmd: false, shift: false, ctrl: true, alt: false })
  assert.equal(L.realKeyRequest({ code: 'NumpadEnter', key: 'Enter' }).code, 'Enter')
  assert.equal(L.realKeyRequest({ code: 'KeyA', key: 'a' }), null)
  assert.equal(L.realKeyRequest({ code: 'KeyA', key: 'A', shiftKey: true }), null)
  // The Control press before Ctrl+C is not sent on its own.
  assert.equal(L.realKeyRequest({ code: 'ControlLeft', key: 'Control', ctrlKey: true }), null)
  assert.equal(L.realKeyRequest({ code: 'MetaLeft', key: 'Meta', metaKey: true }), null)
})

test('a request naming a section carries its path and the outline it came from', () => {
  const s = { sec: 3, path: '0004 自动' }
  assert.deepEqual(L.sectionClaim(s, 'abc', false), { sec: 3, sec_path: '0004 自动', outline_rev: 'abc' })
  assert.deepEqual(L.sectionClaim(s, 'abc', false, 'index'), { index: 3, sec_path: '0004 自动', outline_rev: 'abc' })
  // A controller relays to peers with outlines of their own: the path only.
  assert.deepEqual(L.sectionClaim(s, 'abc', true), { sec: 3, sec_path: '0004 自动' })
  // An outline without paths or revision (an older console) claims nothing.
  assert.deepEqual(L.sectionClaim({ sec: 1, path: '' }, '', false), { sec: 1 })
  assert.deepEqual(L.sectionClaim(undefined, 'r', false), { sec: 0, outline_rev: 'r' })
  // The preview names its item by key as well.
  assert.equal(L.previewModel({ type: '图片', s: 1, i: 2, hotkey: '0004 自动/a b.png' }).src,
    '/api/material?s=1&i=2&k=0004%20%E8%87%AA%E5%8A%A8%2Fa%20b.png')
})

test('a section found again by its path after the outline changed', () => {
  const before = [{ path: 'a' }, { path: 'b' }, { path: 'c' }, { path: '' }]
  const after = [{ path: 'c' }, { path: 'a' }, { path: 'b' }]
  assert.equal(L.samePlace(before, 1, after), 2)
  assert.equal(L.samePlace(before, 2, after), 0)
  assert.equal(L.samePlace(before, 3, after), -1, 'no path')
  assert.equal(L.samePlace(before, 9, after), -1, 'no such position')
  assert.equal(L.samePlace([{ path: 'gone' }], 0, after), -1)
})

test('a failed outline fetch says why and backs off', () => {
  const cases = [
    [403, 0, '加载失败，请检查服务（被拒绝：HTTP 403）· 1 秒后自动重试', 1000],
    [401, 1, '加载失败，请检查服务（被拒绝：HTTP 401）· 2 秒后自动重试', 2000],
    [503, 2, '加载失败，请检查服务（服务出错：HTTP 503）· 4 秒后自动重试', 4000],
    [0, 3, '加载失败，请检查服务（连不上直播电脑）· 8 秒后自动重试', 8000],
    [404, 4, '加载失败，请检查服务（HTTP 404）· 15 秒后自动重试', 15000],
    [500, 40, '加载失败，请检查服务（服务出错：HTTP 500）· 15 秒后自动重试', 15000],
  ]
  for (const [status, attempt, text, delayMs] of cases)
    assert.deepEqual(L.outlineFailure(status, attempt), { text, delayMs }, `${status} #${attempt}`)
})

test("the console's clock as the page learns it from answers", () => {
  const c = L.createServerClock()
  assert.equal(c.stamp(100), null) // nothing learnt yet: input goes unstamped
  c.learn(null, 0, 10) // an answer without the clock teaches nothing
  assert.equal(c.stamp(100), null)
  // Sent at page time 1000, read at 1040, naming server time 50 000: the
  // stamp of a moment is never later than the server's true time then.
  c.learn('50000', 1000, 1040)
  assert.equal(c.stamp(1040), 50000)
  assert.equal(c.stamp(2040), 51000 - 1) // the drift allowance: 1 ms a second
  // A slower answer teaches nothing new; a quicker one raises the bound.
  c.learn('51100', 2000, 2200)
  assert.equal(c.stamp(2200), 51160 - 2)
  c.learn('52010', 3000, 3001)
  assert.equal(c.stamp(3001), 52010)
  // The page's clock stood still 60 s (a phone asleep): its stamps lie early
  // until an answer raises the bound.
  c.learn('112100', 3100, 3110)
  assert.equal(c.stamp(3110), 112100)
  // The console's machine restarted (its clock began again): an answer whose
  // upper bound lies below the kept one replaces it.
  c.learn('700', 4000, 4010)
  assert.equal(c.stamp(4010), 700)
  for (const bad of ['', 'x', 'NaN', undefined]) {
    c.learn(bad, 5000, 5001)
    assert.equal(c.stamp(4010), 700, String(bad))
  }
})

test('a relay_lost frame names the peer as the target bar does', () => {
  const peers = [{ addr: '10.0.0.2:9876', name: '副机' }, { addr: '10.0.0.3:9876', name: '10.0.0.3:9876' }]
  assert.equal(
    L.relayLostText({ type: 'relay_lost', peer: '10.0.0.2:9876', count: 3, why: '连不上受控机' }, peers),
    '⚠ 受控机「副机」没有执行 3 个操作（连不上受控机）',
  )
  assert.equal(L.relayLostText({ peer: '10.9.9.9:1', count: 1 }, peers), '⚠ 受控机「10.9.9.9:1」没有执行 1 个操作')
  assert.equal(L.relayLostText({}, []), '⚠ 受控机「」没有执行 1 个操作')
})
