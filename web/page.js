// The remote page: applying state documents, the event stream and the start.
// The zones (page_*.js) draw everything the state shows; pure decisions live
// in logic.js (RemoteLogic). Server texts enter the page as text; only the
// outline's section bodies are HTML.
;(() => {
  'use strict'
  const P = RemotePage
  const { L, S, $, ls } = P
  let es = null
  let reconnectTimer = null
  const PEER_POLL_MS = 2000

  // --- state ------------------------------------------------------------------------
  // `doc` is this machine's document unless the page reads a peer's (a
  // controller with peers): only this machine's names the outline the page shows.
  function applyState(doc) {
    if (!L.isStateDoc(doc)) return
    if (!(S.multi.isController && S.multi.peers.length)) P.noteServerRev(doc.outline_rev)
    const roomChanged = doc.current_scene !== S.currentScene
    S.stateSeq++
    S.currentScene = doc.current_scene
    S.scenes = Array.isArray(doc.scenes) ? doc.scenes : []
    S.keys = doc.keys && typeof doc.keys === 'object' ? doc.keys : {}
    S.toggleAllKey = typeof doc.toggle_all_key === 'string' ? doc.toggle_all_key : ''
    if (typeof doc.mic_muted === 'boolean') S.muted = doc.mic_muted
    S.autoplay = doc.autoplay && typeof doc.autoplay === 'object' ? doc.autoplay : null
    S.insertList = Array.isArray(doc.insert_list) ? doc.insert_list : []
    S.insertStatus = typeof doc.insert_status === 'string' ? doc.insert_status : 'none'
    S.take = doc.take && typeof doc.take === 'object' ? doc.take : null
    const sig = L.takeSig(S.take)
    const takeChanged = sig !== S.takeSig
    S.takeSig = sig
    const loaded = S.outlineState === 'loaded'
    if (loaded) S.seq = L.buildCueSequence(S.sections, S.keys)
    const sec = Number.isInteger(doc.current_section) ? doc.current_section : 0
    if (roomChanged) {
      S.cur = sec
      if (S.roomSeen) ls.setItem('accOpen', '-1')
      S.roomSeen = true
      P.loadOutline()
    } else if (takeChanged && loaded) {
      P.loadOutline()
    } else if (loaded && P.viewMode() !== 'twoblock' && sec !== S.cur) {
      return P.followSection(sec)
    }
    P.drawZones()
  }

  // --- event stream -----------------------------------------------------------------
  // Frames sent while the stream was down (a restart of the console, a lost
  // network) never come: every connection after the first starts with the
  // outline and the state read again.
  let opened = false
  function connect() {
    if (es) es.close()
    clearTimeout(reconnectTimer)
    es = new EventSource('/api/events')
    es.onopen = () => {
      $('dot').classList.add('live')
      if (opened) {
        P.loadOutline()
        P.fetchState()
      }
      opened = true
    }
    es.onerror = () => {
      $('dot').classList.remove('live')
      if (es) es.close()
      es = null
      reconnectTimer = setTimeout(connect, 3000)
    }
    es.onmessage = (m) => {
      let f
      try {
        f = JSON.parse(m.data)
      } catch {
        return
      }
      if (!f || typeof f !== 'object') return
      if (f.type === 'state') {
        P.noteServerRev(f.outline_rev) // this machine's own frame, also on a controller
        if (S.multi.isController && S.multi.peers.length) P.fetchState()
        else applyState(f)
      } else if (f.type === 'section') {
        if (Number.isInteger(f.index) && f.index !== S.cur) P.followSection(f.index)
      } else if (f.type === 'mic') {
        if (typeof f.muted === 'boolean') {
          S.muted = f.muted
          P.drawZones()
        }
      } else if (f.type === 'outline_updated') P.loadOutline()
      else if (f.type === 'relay_lost') P.toast(L.relayLostText(f, S.multi.peers))
    }
  }
  window.addEventListener('pagehide', () => {
    if (es) es.close()
    es = null
    $('dot').classList.remove('live')
  })
  const revive = () => {
    if (!es && document.visibilityState === 'visible') {
      connect()
      P.fetchState()
    }
  }
  window.addEventListener('pageshow', revive)
  document.addEventListener('visibilitychange', revive)

  // --- start --------------------------------------------------------------------------
  async function start() {
    P.applyPrefs()
    try {
      // This machine's own document, never a peer's: role, peers and the LAN address.
      const res = await fetch('/api/state')
      const own = await res.json()
      S.multi = L.multiOf(own)
      if (typeof own.lan_url === 'string') P.showLanHint(own.lan_url)
    } catch {
      S.multi = L.multiOf(null)
    }
    P.drawZones()
    await P.fetchState()
    connect()
    // A controller shows a peer's state, but hears only its own frames: what
    // changes on the peer by another hand (its own phone, its hotkeys) is read
    // every PEER_POLL_MS while the page is seen.
    setInterval(() => {
      if (S.multi.isController && S.multi.peers.length && document.visibilityState === 'visible') P.fetchState()
    }, PEER_POLL_MS)
  }
  P.applyState = applyState
  window.__remote = { S, step: P.step, setMode: P.setMode, drawZones: P.drawZones } // for diagnosis in the browser console
  start()
})()
