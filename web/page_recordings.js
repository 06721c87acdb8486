// Demonstration recordings of a section: recording the page's taps and
// pointer input, saving them (POST /api/mouserec), and replaying them with
// pause, resume and stop. The section's auto-play zone shows their state.
;(() => {
  'use strict'
  const P = RemotePage
  const { L, S, toast, postJSON, sendAction, fetchStateSoon } = P

  async function toggleRec(pos) {
    if (S.rec && S.rec.sec === pos) {
      const rec = S.rec
      S.rec = null
      const n = rec.recording.records.length
      let saved = false
      let stale = false
      try {
        // rec.sec follows its section when the outline changes (page_outline.js followMoves).
        const res = await postJSON('/api/mouserec', { cmd: 'save', ...P.sectionClaim(rec.sec), actions: rec.recording.records })
        stale = res.status === 409
        let body = null
        try {
          body = await res.json()
        } catch {
          body = null
        }
        saved = L.saveSucceeded(res.status, body)
      } catch {
        saved = false
      }
      if (saved) toast('🎬 演示已录制（' + n + ' 帧），点「▶自动播放」即重现')
      else {
        // Kept to be saved again; a refusal for a changed outline has said so itself.
        S.rec = rec
        if (!stale) toast('❌ 录制保存失败，请再点「⏹停止录制」重试')
      }
      P.drawZones()
      return
    }
    stopReplay(false)
    S.rec = { sec: pos, path: S.sections[pos].path, recording: L.createRecording(Date.now()) }
    // The pointer's "show" is the first record, so a replay always shows it.
    if (S.mode === 0) P.setMode(1)
    else P.sendPointer({ action: 'show' })
    toast('⏺ 录制中：手动演示（点素材显隐、Tab 进指针模式画圈…），完了点「⏹停止录制」')
    P.drawZones()
  }
  async function playDemo(pos) {
    stopReplay(false)
    let records = null
    const claim = P.sectionClaim(pos)
    try {
      const res = await postJSON('/api/mouserec', { cmd: 'get', ...claim })
      // The section is not where the page thought: nothing starts (the page reloads).
      if (res.status === 409) return
      records = await res.json()
    } catch {
      records = null
    }
    if (!Array.isArray(records) || !records.length) {
      sendAction({ action: 'autoplay', cmd: 'start', ...claim })
      fetchStateSoon(200)
      return
    }
    toast('▶ 正在重现录制的演示…')
    S.replay = { sec: pos, path: S.sections[pos].path, records, elapsed: 0, startedAt: 0, timers: [], paused: false, sent: new Set() }
    scheduleReplay()
    P.drawZones()
  }
  function scheduleReplay() {
    const r = S.replay
    r.startedAt = Date.now()
    r.paused = false
    // Each record plays once: one whose timer fired before a pause is not
    // played again on resume, even when the pause came at its very time.
    r.records.forEach((rec, k) => {
      const [p] = r.sent.has(k) ? [] : L.replayPlan([rec], 0)
      if (!p) return
      r.timers.push(setTimeout(() => {
        r.sent.add(k)
        if (p.via === 'action') P.sendInput('/api/action', p.body, false)
        else P.sendInput('/api/pointer', p.body, true)
      }, Math.max(0, p.at - r.elapsed)))
    })
    const lastT = r.records.reduce((m, x) => Math.max(m, typeof x.t === 'number' ? x.t : 0), 0)
    r.timers.push(setTimeout(() => {
      postJSON('/api/pointer', { action: 'hide' }).catch(() => null)
      S.replay = null
      P.drawZones()
    }, Math.max(0, lastT - r.elapsed) + 1000))
  }
  function pauseReplay() {
    const r = S.replay
    if (!r || r.paused) return
    r.elapsed += Date.now() - r.startedAt
    for (const t of r.timers) clearTimeout(t)
    r.timers = []
    r.paused = true
    P.drawZones()
  }
  function resumeReplay() {
    if (!S.replay || !S.replay.paused) return
    scheduleReplay()
    P.drawZones()
  }
  function stopReplay(clear) {
    const r = S.replay
    if (!r) return
    for (const t of r.timers) clearTimeout(t)
    S.replay = null
    if (clear) {
      postJSON('/api/pointer', { action: 'clear' }).catch(() => null)
      postJSON('/api/pointer', { action: 'hide' }).catch(() => null)
      P.drawZones()
    }
  }


  Object.assign(P, { toggleRec, playDemo, pauseReplay, resumeReplay, stopReplay })
})()
