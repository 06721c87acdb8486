// The remote page's shared runtime: the page state, DOM helpers, requests and
// the zones. Every other page file adds its zones and functions to RemotePage.
//
// Zones: each part of the page that shows state (banner, header buttons,
// target bar, outline, auto-play zones, cue buttons, key panel, panels) is a
// zone with `inputs()`, a text of everything it shows, and `draw()`, which
// builds it from the page state alone. drawZones() runs on load, after every
// state document and after every change the page makes itself; it draws a
// zone only when its inputs changed since its last draw, in the order the
// zones were added, so an unchanged zone keeps its elements (focus, open
// controls, scroll position).
'use strict'
const RemotePage = (() => {
  const L = RemoteLogic
  const $ = (id) => document.getElementById(id)
  const ls = window.localStorage
  const S = {
    keys: {},
    currentScene: null,
    scenes: [],
    toggleAllKey: '',
    autoplay: null,
    insertList: [],
    insertStatus: 'none',
    take: null,
    takeSig: '',
    stateSeq: 0, // state documents applied
    sections: [],
    outlineGen: 0, // outlines loaded (or failed)
    outlineState: 'loading', // 'loading', 'failed' or 'loaded'
    outlineRev: '', // the revision of the loaded outline (X-Outline-Rev), '' when none was given
    outlineFail: '', // why the last load failed, with its retry
    serverRev: '', // "outline_rev" of this machine's last state document
    outlineRoom: null, // the room the loaded outline belongs to
    cur: 0,
    roomSeen: false,
    multi: { isController: false, alsoPlays: false, peers: [], target: 'all', refused: [] },
    muted: null,
    seq: [],
    pos: -1,
    mode: 0,
    ptr: { x: 0.5, y: 0.5 },
    drawing: false,
    held: null, // real control: the held button ('L' or 'R')
    pressId: null, // real control: the identity of the press that holds it
    rec: null, // {sec, path, recording}: sec is the section's position, kept by its path across reloads
    replay: null, // {sec, path, records, elapsed, startedAt, timers, paused}
    timers: [], // pause-button countdowns {el, key, remain, paused, at}
    insertOpen: false,
    insertHelp: false,
    settingsOpen: false,
  }

  // --- zones ------------------------------------------------------------------------
  const zones = []
  function zone(name, inputs, draw) {
    zones.push({ name, inputs, draw, last: undefined })
  }
  function drawZones() {
    for (const z of zones) {
      const k = z.inputs()
      if (k === z.last) continue
      z.last = k
      z.draw()
    }
  }

  // --- small helpers ----------------------------------------------------------------
  function el(tag, props, ...kids) {
    const e = document.createElement(tag)
    if (props)
      for (const [k, v] of Object.entries(props)) {
        if (k === 'text') e.textContent = v
        else if (k === 'cls') e.className = v
        else if (k.startsWith('on')) {
          if (v) e.addEventListener(k.slice(2), v)
        } else if (v !== undefined && v !== null && v !== false) e.setAttribute(k, v === true ? '' : v)
      }
    for (const k of kids) if (k != null) e.append(k)
    return e
  }
  let toastTimer = null
  function toast(msg) {
    const t = $('toast')
    t.textContent = msg
    t.hidden = false
    clearTimeout(toastTimer)
    toastTimer = setTimeout(() => (t.hidden = true), 1500)
  }
  function modal(title, body, buttons) {
    const m = $('modal')
    m.replaceChildren(el('div', { cls: 'box' }, el('h3', { text: title }), body, el('div', { cls: 'btns' }, ...buttons)))
    m.hidden = false
  }
  function closeModal() {
    $('modal').hidden = true
    $('modal').replaceChildren()
  }
  function alertBox(title, text) {
    modal(title, el('div', { style: 'white-space:pre-wrap', text }), [el('button', { text: '知道了', onclick: closeModal })])
  }
  function viewMode() {
    const v = ls.getItem('tg_viewmode')
    if (v === 'accordion' || v === 'paged' || v === 'twoblock') return v
    return ls.getItem('tg_paged') === '1' ? 'paged' : 'accordion'
  }
  function ptrOpts() {
    return {
      penColor: ls.getItem('penColor') || '#ff3b30',
      penWidth: Number(ls.getItem('penWidth')) || 3,
      arrowColor: ls.getItem('arrowColor') || '#ffffff',
      arrowSize: Number(ls.getItem('arrowSize')) || 68,
      penTool: ls.getItem('penTool') || 'pen',
    }
  }

  // --- requests ---------------------------------------------------------------------
  const guard = L.createPromptGuard(() => Date.now())
  // The console's clock as this page knows it; every answer teaches it.
  const serverClock = L.createServerClock()
  async function api(url, init) {
    const r = L.rewriteRequest(url, init, ls.getItem('vl_ctrl_token') || '', S.multi)
    // fetch would throw the same TypeError as for a console out of reach.
    const notSent = L.notSentReason(r.init.headers)
    if (notSent) throw Object.assign(new Error(notSent), { notSent })
    const sentAt = performance.now()
    const res = await fetch(r.url, r.init)
    serverClock.learn(res.headers.get('X-Server-Clock'), sentAt, performance.now())
    if (res.status === 403) tokenPrompt()
    if (res.status === 409) staleRefused()
    return res
  }
  // The console refused a request naming a section or an item the page's
  // outline no longer matches (it changed elsewhere): nothing was done. The
  // page loads the outline and the state again and says so.
  function staleRefused() {
    toast('🔄 大纲已在别处改动，已重新加载：刚才那下没有执行，请看清后再点')
    RemotePage.loadOutline()
    fetchState()
  }
  // The fields naming the section at position `pos` of the outline (logic.js sectionClaim).
  function sectionClaim(pos, field) {
    return L.sectionClaim(S.sections[pos], S.outlineRev, S.multi.isController, field)
  }
  function postJSON(url, body) {
    return api(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
  }
  // The page's input: stamped with its moment on the console's clock
  // (X-Input-Clock), which refuses it (410) once older than its bound (3 s),
  // and named once (X-Input-Id: this page's random id and a count): every
  // copy of it (the browser's own retry after a lost answer, a relay) is
  // answered as the first and acts at most once. A refused input is shown,
  // never stamped anew and sent again: the page's clock may have stood still
  // (a phone asleep), so its own idea of the input's age proves nothing.
  // No answer within INPUT_GIVE_UP_MS, or none at all: the page stops
  // waiting and says the input may not have been done.
  const INPUT_GIVE_UP_MS = 5000
  const inputDevice = Array.from(crypto.getRandomValues(new Uint32Array(2)), (n) => n.toString(36)).join('')
  let inputCount = 0
  const nextInputId = () => inputDevice + ':' + ++inputCount
  async function postInput(url, body, madeAt, quiet, id = nextInputId()) {
    const stamp = serverClock.stamp(madeAt)
    const abort = new AbortController()
    const giveUp = setTimeout(() => abort.abort(), Math.max(0, madeAt + INPUT_GIVE_UP_MS - performance.now()))
    let res
    try {
      const headers = { 'X-Input-Id': id, ...(stamp === null ? {} : { 'X-Input-Clock': String(stamp) }) }
      res = await api(url, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', ...headers },
        body: JSON.stringify(body),
        signal: abort.signal,
      })
    } catch (e) {
      if (!quiet) toast(L.inputFailureText(abort.signal.aborted, e && e.notSent))
      return null
    } finally {
      clearTimeout(giveUp)
    }
    if (res.status !== 410 && res.status !== 400) return res
    const answer = await res.clone().json().catch(() => null)
    const text = (answer && answer.msg) || '这一下已过时，导播机没有执行'
    // A burst of pointer refusals says it once every 3 s; another wording (a
    // text typed only in part) is always said.
    if (!quiet || text !== lastPointerRefusal.text || Date.now() - lastPointerRefusal.at > 3000) {
      if (quiet) lastPointerRefusal = { text, at: Date.now() }
      toast('⏱ ' + text)
    }
    return res
  }
  let lastPointerRefusal = { text: '', at: 0 }
  // On a controller the relay answers before the peers do (a peer may take up
  // to 1.5 s): the state is read once more after that, so a refusal is known.
  let refusalCheckTimer = null
  function sendAction(body) {
    const madeAt = performance.now()
    if (S.multi.isController && S.multi.peers.length) {
      clearTimeout(refusalCheckTimer)
      refusalCheckTimer = setTimeout(fetchState, 1700)
    }
    return postInput('/api/action', body, madeAt, false)
  }
  // `id`: the input's identity when the caller names it (a press, which its
  // release names as `press`). A recording keeps the body without `press`:
  // its replay's release belongs to the replay's own press.
  function sendPointer(body, id) {
    const madeAt = performance.now()
    if (S.rec) {
      const { press, ...kept } = body
      S.rec.recording.add(Date.now(), 'pointer', kept)
    }
    return postInput('/api/pointer', body, madeAt, true, id)
  }
  function tokenPrompt() {
    if (!guard.tryOpen()) return
    const input = el('input', { type: 'text', value: ls.getItem('vl_ctrl_token') || '' })
    const ok = () => {
      ls.setItem('vl_ctrl_token', input.value.trim())
      guard.confirmed()
      location.reload()
    }
    const cancel = () => {
      closeModal()
      guard.cancelled()
    }
    input.addEventListener('keydown', (e) => {
      e.stopPropagation()
      if (e.key === 'Enter') ok()
      if (e.key === 'Escape') cancel()
    })
    modal('控制口令', el('div', {}, el('p', { text: '该机器设了「控制口令」，请输入：' }), input), [
      el('button', { text: '取消', onclick: cancel }),
      el('button', { text: '确定', onclick: ok }),
    ])
    input.focus()
  }
  let stateFetchTimer = null
  function fetchStateSoon(ms) {
    clearTimeout(stateFetchTimer)
    stateFetchTimer = setTimeout(fetchState, ms)
  }
  async function fetchState() {
    try {
      const res = await api('/api/state')
      // A controller's read of a peer names the peers that refused its token.
      const refused = res.headers.get('X-Refused-Peers')
      if (refused !== null) RemotePage.noteRefusedPeers(L.refusedPeersOf(refused))
      const doc = await res.json().catch(() => null)
      if (!L.ownAutoplayStandsIn(S.multi, doc)) return RemotePage.applyState(doc)
      // This machine's own document (never rewritten to a peer's).
      const own = await (await fetch('/api/state')).json()
      const autoplay = L.isStateDoc(own) && own.autoplay && typeof own.autoplay === 'object' ? own.autoplay : null
      if (L.isStateDoc(doc)) return RemotePage.applyState({ ...doc, autoplay })
      S.autoplay = autoplay
      drawZones()
    } catch (e) {
      console.log('state fetch failed', e)
    }
  }

  // --- key actions ------------------------------------------------------------------
  function executeKey(key, hide, cueKey) {
    const body = { action: 'key', key, hide: !!hide, cue_key: cueKey || '' }
    if (S.rec) S.rec.recording.add(Date.now(), 'action', body)
    if (S.keys[key]) S.keys[key].visible = !hide
    if (!hide) sendPointer({ action: 'clear' })
    sendAction(body)
    fetchStateSoon(200)
  }
  function executeSound(key, sound) {
    const body = { action: 'key', key, sound }
    if (S.rec) S.rec.recording.add(Date.now(), 'action', body)
    sendPointer({ action: 'clear' })
    sendAction(body)
    fetchStateSoon(200)
  }

  return {
    L,
    S,
    $,
    ls,
    zone,
    drawZones,
    el,
    toast,
    modal,
    closeModal,
    alertBox,
    viewMode,
    ptrOpts,
    api,
    staleRefused,
    sectionClaim,
    postJSON,
    sendAction,
    sendPointer,
    nextInputId,
    // A replayed record: input of this moment, not recorded again.
    sendInput: (url, body, quiet) => postInput(url, body, performance.now(), quiet),
    fetchState,
    fetchStateSoon,
    executeKey,
    executeSound,
  }
})()
