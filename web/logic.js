// The remote page's pure logic: no DOM, no network, no timers of its own.
// Loaded as a plain script in the page (global RemoteLogic) and as a CommonJS
// module by the tests.
'use strict'
const RemoteLogic = (() => {
  // --- texts ------------------------------------------------------------------------

  // A key written with symbols: "ctrl+shift+1" → "⌃⇧1".
  function prettyKey(key) {
    return String(key ?? '')
      .split('+')
      .map((p) => p.trim())
      .filter((p) => p !== '')
      .map((p) => {
        const l = p.toLowerCase()
        if (l === 'ctrl' || l === 'control') return '⌃'
        if (l === 'alt' || l === 'option' || l === 'opt') return '⌥'
        if (l === 'shift') return '⇧'
        if (['cmd', 'command', 'meta', 'super', 'win'].includes(l)) return '⌘'
        return p.toUpperCase()
      })
      .join('')
  }

  // 65 → "1:05", 45 → "45秒"; rounded to whole seconds, never below 0.
  function fmtCountdown(s) {
    let n = Math.round(Number(s))
    if (!Number.isFinite(n) || n < 0) n = 0
    if (n >= 60) return Math.floor(n / 60) + ':' + String(n % 60).padStart(2, '0')
    return n + '秒'
  }

  // Attribute values: &, ", <, > as entities.
  function escapeAttr(v) {
    return String(v ?? '')
      .replace(/&/g, '&amp;')
      .replace(/"/g, '&quot;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
  }

  // --- insert panel -----------------------------------------------------------------

  // An insert entry's line: its type, label and section title, then " · " and
  // its hotkey when it has one.
  function insertRowText(entry) {
    const e = entry && typeof entry === 'object' ? entry : {}
    const text = [e.type, e.label, e.sec].filter((v) => typeof v === 'string' && v !== '').join(' ')
    return typeof e.hotkey === 'string' && e.hotkey !== '' ? text + ' · ' + e.hotkey : text
  }

  // What the preview of an insert entry shows, by its "type": "video" or
  // "audio" of the item's media, else its "image", with `sound` (the same
  // address asking for the sound file) when the type names a sound ("音").
  // The address names the item by index and, with "k", by its cue key (the
  // entry's "hotkey"), so the console refuses it when another item stands there now.
  function previewModel(entry) {
    const e = entry && typeof entry === 'object' ? entry : {}
    const type = typeof e.type === 'string' ? e.type : ''
    const part = (v) => encodeURIComponent(v === undefined || v === null ? '' : String(v))
    let src = '/api/material?s=' + part(e.s) + '&i=' + part(e.i)
    if (typeof e.hotkey === 'string' && e.hotkey !== '') src += '&k=' + part(e.hotkey)
    if (type.includes('视频')) return { kind: 'video', src, sound: null }
    if (type === '音频') return { kind: 'audio', src, sound: null }
    return { kind: 'image', src, sound: type.includes('音') ? src + '&a=1' : null }
  }

  // --- what a request names -------------------------------------------------------

  // The body fields of a request that names section `section` (a parsed
  // outline section) by its index: the index under `field`, and what the page
  // took it to be, so that the console refuses the request once the room's
  // outline changed: its path ("sec_path", when the outline gave one) and the
  // revision of the outline it came from ("outline_rev"; none on a controller,
  // whose requests are relayed to peers with outlines of their own).
  function sectionClaim(section, outlineRev, isController, field = 'sec') {
    const out = { [field]: section && Number.isInteger(section.sec) ? section.sec : 0 }
    if (section && typeof section.path === 'string' && section.path !== '') out.sec_path = section.path
    if (!isController && typeof outlineRev === 'string' && outlineRev !== '') out.outline_rev = outlineRev
    return out
  }

  // The position in `sections` of the section the page had at `pos` in
  // `before`, found again by its path; -1 when it is gone or has no path.
  function samePlace(before, pos, sections) {
    const path = before && before[pos] && before[pos].path
    if (typeof path !== 'string' || path === '') return -1
    return sections.findIndex((s) => s.path === path)
  }

  // The outline fetch that failed: what the page says, by the answer's status
  // (0: no answer at all), and how long it waits before the next try. A
  // request that never left this device (`notSent`: the reason, from
  // notSentReason) is not a network fault and is not called one.
  function outlineFailure(status, attempt, notSent) {
    const delayMs = Math.min(15000, 1000 * 2 ** Math.max(0, Math.min(attempt, 4)))
    if (notSent) return { text: '加载失败：请求没有发出（' + notSent + '）· ' + delayMs / 1000 + ' 秒后自动重试', delayMs }
    let why
    if (!status) why = '连不上直播电脑'
    else if (status === 401 || status === 403) why = '被拒绝：HTTP ' + status
    else if (status >= 500) why = '服务出错：HTTP ' + status
    else why = 'HTTP ' + status
    return { text: '加载失败，请检查服务（' + why + '）· ' + delayMs / 1000 + ' 秒后自动重试', delayMs }
  }

  // --- hotkeys ----------------------------------------------------------------------

  const PART_ALIASES = { control: 'ctrl', option: 'alt', command: 'cmd', meta: 'cmd', win: 'cmd', super: 'cmd' }

  // A cue key reduced for comparison: parts lower-cased, aliased, sorted, joined by "+".
  function normHotkey(key) {
    return String(key ?? '')
      .split('+')
      .map((p) => p.trim().toLowerCase())
      .filter((p) => p !== '')
      .map((p) => PART_ALIASES[p] ?? p)
      .sort()
      .join('+')
  }

  // The same reduction of a key press ({key, ctrlKey, altKey, shiftKey, metaKey}).
  function eventHotkey(e) {
    const parts = []
    if (e.ctrlKey) parts.push('ctrl')
    if (e.altKey) parts.push('alt')
    if (e.shiftKey) parts.push('shift')
    if (e.metaKey) parts.push('cmd')
    let k = String(e.key ?? '').toLowerCase()
    if (k === ' ') k = 'space'
    parts.push(k)
    return normHotkey(parts.join('+'))
  }

  const BARE_KEYS = new Set(['Control', 'Shift', 'Alt', 'Meta', 'Tab', 'Escape', 'CapsLock', 'OS'])
  // The first cue key of the keys map that the press matches; null for none.
  function matchHotkey(e, keys) {
    if (BARE_KEYS.has(e.key)) return null
    const pressed = eventHotkey(e)
    for (const k of Object.keys(keys || {})) if (normHotkey(k) === pressed) return k
    return null
  }

  // --- requests ---------------------------------------------------------------------

  // The X-Control-Token value that carries `token`, whatever text it is: a
  // browser refuses to send a header character beyond U+00FF (the request
  // never leaves) and sends U+0080..U+00FF as Latin-1 bytes. Printable ASCII
  // goes as it is; anything else as "utf-8''" and its UTF-8 bytes, each but
  // A-Z a-z 0-9 - . _ ~ written %XX, which the console decodes.
  function tokenHeaderValue(token) {
    const t = String(token ?? '')
    if (/^[\x20-\x7e]*$/.test(t)) return t
    let out = "utf-8''"
    for (const b of new TextEncoder().encode(t)) {
      const c = String.fromCharCode(b)
      out += /[A-Za-z0-9._~-]/.test(c) ? c : '%' + b.toString(16).toUpperCase().padStart(2, '0')
    }
    return out
  }

  // Why the browser would refuse to send these headers (a value with a
  // character beyond U+00FF, or a line break or NUL): the text to show, or
  // null when they can go.
  function notSentReason(headers) {
    for (const [name, value] of Object.entries(headers || {})) {
      if (/[^\x00-\xff]|[\r\n\0]/.test(String(value))) return '请求头「' + name + '」含有浏览器不能发送的字符'
    }
    return null
  }

  // The toast of an input whose request failed without an answer: `aborted`
  // when the page gave up waiting, `notSent` (a reason) when it never left
  // this device, else the console could not be reached.
  function inputFailureText(aborted, notSent) {
    if (notSent) return '⚠ 这一下没有发出（' + notSent + '），导播机没有执行'
    if (aborted) return '⏱ 导播机 5 秒没有回应：这一下可能没有执行'
    return '📡 连不上导播机：这一下可能没有执行，请确认导播电脑上的软件开着、手机和它在同一网络'
  }

  // The fetch a request becomes: the token header, and on a controller the relay
  // rewrite. `multi` is {isController, peers, target} or null.
  function rewriteRequest(url, init, token, multi) {
    const out = { ...(init || {}) }
    const headers = { ...((init && init.headers) || {}) }
    if (token) headers['X-Control-Token'] = tokenHeaderValue(token)
    out.headers = headers
    let u = String(url)
    if (multi && multi.isController) {
      const method = String(out.method || 'GET').toUpperCase()
      const path = u.split('?')[0]
      if (method === 'POST' && (path === '/api/action' || path === '/api/pointer')) {
        u = path === '/api/action' ? '/api/relay' : '/api/relay_ptr'
        try {
          const body = JSON.parse(out.body)
          if (body && typeof body === 'object' && !Array.isArray(body)) {
            body.__mt = multi.target
            out.body = JSON.stringify(body)
          }
        } catch {
          // a body that does not parse goes as it is
        }
      } else if (method === 'GET' && path === '/api/state' && (multi.peers || []).length > 0) {
        u = '/api/peer_state?i=' + (multi.target === 'all' ? 0 : multi.target)
      }
    }
    return { url: u, init: out }
  }

  // This page's view of the console's clock (the server's X-Server-Clock,
  // milliseconds), learnt from answers: an answer read at page time `readAt`
  // names a server time reached at or before then, so server − page ≥
  // clock − readAt, and one sent at `sentAt` names one reached at or after
  // then, so server − page ≤ clock − sentAt. The largest lower bound is kept,
  // lowered by DRIFT per millisecond since it was learnt (clocks that run at
  // different rates); an answer whose upper bound lies below it (the console's
  // machine restarted) replaces it. stamp(t) is the server time of page time
  // t, never later than the true one while the page's clock runs; null
  // before the first answer. Page times come from a steady clock
  // (performance.now), which may stand still while the device sleeps: stamps
  // then lie early, until the next answer.
  const CLOCK_DRIFT = 0.001
  function createServerClock() {
    let low = null
    let at = 0
    const current = (t) => (low === null ? null : low - CLOCK_DRIFT * Math.max(0, t - at))
    return {
      learn(clock, sentAt, readAt) {
        const server = Number(clock)
        if (clock === null || clock === undefined || clock === '' || !Number.isFinite(server)) return
        const now = current(readAt)
        if (now === null || server - sentAt < now || server - readAt > now) {
          low = server - readAt
          at = readAt
        }
      },
      stamp(t) {
        const c = current(t)
        return c === null ? null : Math.floor(t + c)
      },
    }
  }

  // The toast of a "relay_lost" frame: relayed input that did not take effect
  // on a peer, named as the target bar names it.
  function relayLostText(frame, peers) {
    const addr = frame && typeof frame.peer === 'string' ? frame.peer : ''
    const peer = (peers || []).find((p) => p && p.addr === addr)
    const name = peer && peer.name ? peer.name : addr
    const count = frame && Number.isInteger(frame.count) ? frame.count : 1
    const why = frame && typeof frame.why === 'string' && frame.why ? '（' + frame.why + '）' : ''
    return '⚠ 受控机「' + name + '」没有执行 ' + count + ' 个操作' + why
  }

  // The token prompt opens at most once at a time; a cancel allows the next
  // one after 1.5 s. `now` gives milliseconds.
  function createPromptGuard(now) {
    let open = false
    let blockedUntil = 0
    return {
      tryOpen() {
        if (open || now() < blockedUntil) return false
        open = true
        return true
      },
      cancelled() {
        open = false
        blockedUntil = now() + 1500
      },
      confirmed() {
        open = false
      },
    }
  }

  // Only a state document is applied (a peer's error body also arrives as 200).
  function isStateDoc(doc) {
    return !!doc && typeof doc === 'object' && doc.type === 'state'
  }

  // The multi-machine settings of this machine's own state document.
  function multiOf(doc) {
    const m = doc && typeof doc === 'object' && doc.multi && typeof doc.multi === 'object' ? doc.multi : {}
    return {
      isController: m.is_controller === true,
      alsoPlays: m.also_plays === true,
      peers: Array.isArray(m.peers) ? m.peers : [],
      target: 'all',
      refused: [],
    }
  }

  // Whether this machine's own auto-play stands in for the auto-play of `doc`,
  // the first peer's state read for "all": on a controller that also plays
  // whatever goes to "all", when that state cannot be had (`doc` is no state
  // document: the peer is out of reach) or says nothing of this machine's
  // input (the peer refuses its token), the auto-play that runs is its own.
  function ownAutoplayStandsIn(multi, doc) {
    if (!multi || !multi.isController || !multi.alsoPlays || multi.target !== 'all') return false
    if (!(multi.peers || []).length) return false
    return !isStateDoc(doc) || (multi.refused || []).includes(0)
  }

  // The peer positions of a peer-state answer's "X-Refused-Peers" header
  // ("0,2"): the peers that refused this machine's control token.
  function refusedPeersOf(header) {
    return String(header ?? '')
      .split(',')
      .map((p) => p.trim())
      .filter((p) => /^[0-9]+$/.test(p))
      .map(Number)
  }

  // The target of Alt+digit: 0 → "all", N → peer N−1 when it exists, else null.
  function targetOfDigit(digit, peers) {
    if (digit === 0) return 'all'
    return digit - 1 < peers.length ? digit - 1 : null
  }

  function takeSig(take) {
    if (!take || typeof take !== 'object') return ''
    return [take.total, take.index, take.active, take.applied].join(':')
  }

  // On a controller "random" and "next" become "set" with an index, so every peer
  // lands on the same take. `rand` gives a number in [0, 1).
  function takeRequest(op, take, isController, rand) {
    const total = take && Number.isInteger(take.total) ? take.total : 0
    if (!isController || total <= 0 || (op !== 'random' && op !== 'next')) return { op, index: 0 }
    const cur = Number.isInteger(take.index) ? take.index : 0
    if (op === 'next') return { op: 'set', index: (cur + 1) % total }
    if (total === 1) return { op: 'set', index: 0 }
    let i = Math.floor(rand() * (total - 1))
    if (i >= cur) i += 1
    return { op: 'set', index: i }
  }

  // --- key panel --------------------------------------------------------------------

  // What one key of the section's key list shows, by its entry.
  function keyButtonModel(key, entry, autoplayItemKey) {
    const pretty = prettyKey(key)
    if (!entry) return { kind: 'invalid', pretty, label: '无效键' }
    const label = String(entry.label ?? '')
    const lit = entry.visible === true || (autoplayItemKey != null && key === autoplayItemKey)
    const icon = lit ? '✅' : '📷'
    if (entry.kind === 'state') return { kind: 'state', pretty, label, icon: '🎛️', on: entry.visible === true }
    if (entry.open === true) return { kind: 'open', pretty, label, icon: entry.run ? '💻' : '🔗', on: false }
    if (entry.kind === 'group')
      return {
        kind: 'group',
        pretty,
        label,
        icon,
        on: lit,
        toggle: entry.visible === true ? '隐' : '显',
        toggleHint: entry.visible === true ? '点这里整段隐藏' : '点这里整段显示',
        hide: entry.visible === true,
      }
    const pause = pauseModel(entry)
    if (entry.kind === 'binding' && entry.sound_split === true) {
      const shown = entry.visible === true
      return {
        kind: 'split',
        pretty,
        label,
        icon,
        on: lit,
        parts: [
          { sound: 'image', on: shown && entry.sound_on !== true },
          { sound: 'sound', on: shown && entry.sound_on === true },
          { sound: 'both', on: shown && entry.sound_on === true },
        ],
        pause,
      }
    }
    if (entry.kind === 'binding') return { kind: 'binding', pretty, label, icon, on: lit, pause }
    return { kind: 'scene', pretty, label, icon: '🎬', on: false }
  }

  // The pause button of a binding: none without s/i; disabled without media.
  function pauseModel(entry) {
    if (!Number.isInteger(entry.s) || !Number.isInteger(entry.i)) return null
    const hasRemain = typeof entry.remain === 'number'
    if (!hasRemain && entry.paused !== true) return { disabled: true }
    return { disabled: false, paused: entry.paused === true, remain: hasRemain ? entry.remain : 0, s: entry.s, i: entry.i }
  }

  // --- cue sequence -----------------------------------------------------------------

  // sections: [{disabled, keys: [..], cues: [{key, type, hide, cuekey}]}] in page order.
  // The cue marks of the enabled sections, with each state key the script never
  // names placed after the first cue of the nearest earlier key that has one.
  function buildCueSequence(sections, keys) {
    const seq = []
    sections.forEach((sec, pos) => {
      if (sec.disabled) return
      const list = sec.cues.map((c) => ({
        sec: pos,
        key: c.key,
        type: c.type,
        hide: !!c.hide,
        cuekey: c.cuekey || '',
        label: (keys && keys[c.key] && keys[c.key].label) || '',
      }))
      sec.keys.forEach((k, ki) => {
        const entry = keys && keys[k]
        if (!entry || entry.kind !== 'state' || list.some((c) => c.key === k)) return
        let at = 0
        for (let j = ki - 1; j >= 0; j--) {
          const idx = list.findIndex((c) => c.key === sec.keys[j])
          if (idx >= 0) {
            at = idx + 1
            break
          }
        }
        list.splice(at, 0, { sec: pos, key: k, type: 'state', hide: false, cuekey: '', label: entry.label || '' })
      })
      seq.push(...list)
    })
    return seq
  }

  // The last show cue whose key is visible, or -1.
  function lastVisibleShowCue(seq, keys) {
    for (let i = seq.length - 1; i >= 0; i--) if (!seq[i].hide && keys[seq[i].key]?.visible === true) return i
    return -1
  }

  // One step forward: the new position and the key actions to send.
  function stepForward(seq, pos) {
    if (pos >= seq.length - 1) return { pos, actions: [] }
    const c = seq[pos + 1]
    return { pos: pos + 1, actions: [{ key: c.key, hide: c.hide, cueKey: c.cuekey }] }
  }

  // One step back: undo the cue at the position, and show the previous show cue
  // again when its item was hidden meanwhile.
  function stepBack(seq, pos, keys) {
    if (pos < 0) return { pos, actions: [] }
    const c = seq[pos]
    const actions = [{ key: c.key, hide: !c.hide, cueKey: '' }]
    const np = pos - 1
    if (!c.hide && np >= 0) {
      const prev = seq[np]
      if (!prev.hide && keys[prev.key]?.visible !== true) actions.push({ key: prev.key, hide: false, cueKey: prev.cuekey })
    }
    return { pos: np, actions }
  }

  // Paged and two-block views: the nearest enabled section to `cur`.
  function nearestEnabled(sections, cur) {
    if (!sections[cur] || !sections[cur].disabled) return cur
    for (let d = 1; d < sections.length; d++) {
      if (sections[cur - d] && !sections[cur - d].disabled) return cur - d
      if (sections[cur + d] && !sections[cur + d].disabled) return cur + d
    }
    return cur
  }

  const CUE_ICONS = { image: '🖼️', 'image+audio': '🖼️🔊', audio: '🔊', video: '🎬', open: '💻', state: '🎛️' }
  // A cue as shown in the two-block view: icon and label.
  function cueFace(cue, entry) {
    if (cue.hide) return { icon: '🚫', label: '删除·' + cue.label }
    if (entry && entry.open === true) return { icon: entry.run ? '💻' : '🔗', label: cue.label }
    return { icon: CUE_ICONS[cue.type] || '▫', label: cue.label }
  }

  // --- recordings -------------------------------------------------------------------

  // A recording in progress: records with "t" and "via"; plain moves thinned.
  function createRecording(startMs) {
    const records = []
    let lastMove = null // {t, draw} of the last kept "move" or "rmove"
    return {
      records,
      start: startMs,
      add(nowMs, via, body) {
        const t = Math.max(0, Math.round(nowMs - startMs))
        const a = body && body.action
        if (via === 'pointer' && (a === 'move' || a === 'rmove')) {
          const draw = a === 'move' ? !!body.draw : false
          const drawChanged = a === 'move' && lastMove && lastMove.kind === 'move' && lastMove.draw !== draw
          if (lastMove && !drawChanged) {
            const gap = a === 'move' && draw ? 16 : 55
            if (t - lastMove.t < gap) return false
          }
          lastMove = { t, draw, kind: a }
        }
        records.push({ ...body, t, via })
        return true
      },
    }
  }

  // A save counts only with a success status and "ok" true in the answer.
  function saveSucceeded(status, body) {
    return status >= 200 && status < 300 && !!body && body.ok === true
  }

  // The requests of a replay from `fromMs` on: [{at, via, body}] in time order.
  function replayPlan(records, fromMs) {
    const out = []
    for (const r of Array.isArray(records) ? records : []) {
      if (!r || typeof r !== 'object' || typeof r.t !== 'number' || r.t < fromMs) continue
      const { t, via, ...body } = r
      out.push({ at: t - fromMs, via: via === 'action' ? 'action' : 'pointer', body })
    }
    return out
  }

  // --- pointer ----------------------------------------------------------------------

  const TOOLS = [
    ['none', '🚫不画'],
    ['pen', '✏️画笔'],
    ['highlighter', '🖍荧光笔'],
    ['arrow', '➡箭头'],
    ['rect', '▭矩形'],
    ['ellipse', '◯椭圆'],
    ['line', '╱直线'],
    ['eraser', '🧽橡皮擦'],
    ['text', '🅣文字'],
    ['dashed', '┄点线'],
  ]

  // Tab cycles 0 → 1 → 2 → 1 → 2 …; Escape from 1 or 2 returns to 0.
  function nextMode(mode, key) {
    if (key === 'Tab') return mode === 1 ? 2 : 1
    if (key === 'Escape') return 0
    return mode
  }

  // The pointer requests of a mode change, in order.
  function modeRequests(from, to, pos) {
    if (from === to) return []
    const out = []
    if (to === 0) {
      if (from === 2) out.push({ action: 'real_off' })
      out.push({ action: 'hide' })
    } else if (to === 1) {
      out.push(from === 0 ? { action: 'show' } : { action: 'real_off' })
    } else {
      if (from === 0) out.push({ action: 'show' })
      out.push({ action: 'real_on' }, { action: 'rmove', x: pos.x, y: pos.y, drag: false, right: false })
    }
    return out
  }

  // Keys that real control sends as "rkey" rather than as typed text.
  const RKEY_CODES = new Set(['Enter', 'NumpadEnter', 'Backspace', 'Delete', 'ArrowLeft', 'ArrowRight', 'ArrowUp',
    'ArrowDown', 'Home', 'End', 'PageUp', 'PageDown'])
  function realKeyRequest(e) {
    // A modifier alone is no key: it goes with the key it modifies.
    if (['Control', 'Shift', 'Alt', 'Meta', 'OS', 'AltGraph'].includes(e.key)) return null
    if (!(e.ctrlKey || e.metaKey || RKEY_CODES.has(e.code))) return null
    return {
      action: 'rkey',
      code: e.code === 'NumpadEnter' ? 'Enter' : e.code,
      cmd: !!e.metaKey,
      shift: !!e.shiftKey,
      ctrl: !!e.ctrlKey,
      alt: !!e.altKey,
    }
  }

  return {
    prettyKey,
    fmtCountdown,
    escapeAttr,
    insertRowText,
    previewModel,
    sectionClaim,
    samePlace,
    outlineFailure,
    normHotkey,
    eventHotkey,
    matchHotkey,
    rewriteRequest,
    tokenHeaderValue,
    notSentReason,
    inputFailureText,
    createServerClock,
    relayLostText,
    createPromptGuard,
    isStateDoc,
    multiOf,
    ownAutoplayStandsIn,
    refusedPeersOf,
    targetOfDigit,
    takeSig,
    takeRequest,
    keyButtonModel,
    pauseModel,
    buildCueSequence,
    lastVisibleShowCue,
    stepForward,
    stepBack,
    nearestEnabled,
    cueFace,
    createRecording,
    saveSucceeded,
    replayPlan,
    TOOLS,
    nextMode,
    modeRequests,
    realKeyRequest,
  }
})()
if (typeof module !== 'undefined' && module.exports) module.exports = RemoteLogic
