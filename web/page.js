// The remote page: shell, state, controls, event stream, outline views,
// pointer, real control and recordings. Pure decisions live in logic.js
// (RemoteLogic); this file only touches the DOM, the network and timers.
// Server texts enter the page as text; only the outline's section bodies are HTML.
;(() => {
  'use strict'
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
    sections: [],
    cur: 0,
    roomSeen: false,
    multi: { isController: false, alsoPlays: false, peers: [], target: 'all' },
    muted: null,
    seq: [],
    pos: -1,
    mode: 0,
    ptr: { x: 0.5, y: 0.5 },
    drawing: false,
    held: null, // real control: the held button ('L' or 'R')
    rec: null, // {sec, recording}
    replay: null, // {sec, records, elapsed, startedAt, timers, paused}
    timers: [], // pause-button countdowns {el, remain, paused, at}
  }
  const guard = L.createPromptGuard(() => Date.now())
  let es = null
  let reconnectTimer = null

  // --- small helpers ----------------------------------------------------------------
  function el(tag, props, ...kids) {
    const e = document.createElement(tag)
    if (props)
      for (const [k, v] of Object.entries(props)) {
        if (k === 'text') e.textContent = v
        else if (k === 'cls') e.className = v
        else if (k.startsWith('on')) e.addEventListener(k.slice(2), v)
        else if (v !== undefined && v !== null && v !== false) e.setAttribute(k, v === true ? '' : v)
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

  // --- requests ---------------------------------------------------------------------
  async function api(url, init) {
    const r = L.rewriteRequest(url, init, ls.getItem('vl_ctrl_token') || '', S.multi)
    const res = await fetch(r.url, r.init)
    if (res.status === 403) tokenPrompt()
    return res
  }
  function postJSON(url, body) {
    return api(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
  }
  function sendAction(body) {
    return postJSON('/api/action', body).catch(() => null)
  }
  function sendPointer(body) {
    if (S.rec) S.rec.recording.add(Date.now(), 'pointer', body)
    return postJSON('/api/pointer', body).catch(() => null)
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
      applyState(await res.json())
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

  // --- state ------------------------------------------------------------------------
  function applyState(doc) {
    if (!L.isStateDoc(doc)) return
    const roomChanged = doc.current_scene !== S.currentScene
    S.currentScene = doc.current_scene
    S.scenes = Array.isArray(doc.scenes) ? doc.scenes : []
    S.keys = doc.keys && typeof doc.keys === 'object' ? doc.keys : {}
    S.toggleAllKey = typeof doc.toggle_all_key === 'string' ? doc.toggle_all_key : ''
    if (typeof doc.mic_muted === 'boolean') showMic(doc.mic_muted)
    S.autoplay = doc.autoplay && typeof doc.autoplay === 'object' ? doc.autoplay : null
    S.insertList = Array.isArray(doc.insert_list) ? doc.insert_list : []
    S.insertStatus = typeof doc.insert_status === 'string' ? doc.insert_status : 'none'
    refreshBanner()
    refreshInsertButton()
    if (!$('insertPanel').hidden) drawInsertPanel()
    S.take = doc.take && typeof doc.take === 'object' ? doc.take : null
    if (!$('settings').hidden) drawSettings()
    const sig = L.takeSig(S.take)
    const takeChanged = sig !== S.takeSig
    S.takeSig = sig
    const sec = Number.isInteger(doc.current_section) ? doc.current_section : 0
    if (roomChanged) {
      S.cur = sec
      if (S.roomSeen) ls.setItem('accOpen', '-1')
      S.roomSeen = true
      loadOutline()
    } else if (takeChanged && S.sections.length) {
      loadOutline()
    } else if (S.sections.length) {
      if (viewMode() === 'twoblock') drawKeyPanel()
      else if (sec !== S.cur) followSection(sec)
      else drawKeyPanel()
    }
    refreshCues()
  }

  function showMic(muted) {
    S.muted = muted
    const b = $('micBtn')
    b.textContent = muted ? '🔇' : '🎤'
    b.title = muted ? '麦克风已静音 · 点击恢复' : '麦克风开 · 点击静音'
    b.classList.toggle('red', muted)
  }

  // --- countdowns -------------------------------------------------------------------
  let bannerTimer = null
  function refreshBanner() {
    const b = $('banner')
    clearInterval(bannerTimer)
    const ap = S.autoplay
    if (!ap || typeof ap.cur_left !== 'number') {
      b.hidden = true
      $('modehint').hidden = S.mode !== 0
      return
    }
    let cur = ap.cur_left
    let secLeft = typeof ap.sec_left === 'number' ? ap.sec_left : 0
    const paused = ap.paused === true
    const draw = () => (b.textContent = '⏱ 本条 ' + L.fmtCountdown(cur) + ' · 整节剩 ' + L.fmtCountdown(secLeft))
    b.classList.toggle('paused', paused)
    b.hidden = false
    $('modehint').hidden = true
    draw()
    if (!paused)
      bannerTimer = setInterval(() => {
        cur = Math.max(0, cur - 1)
        secLeft = Math.max(0, secLeft - 1)
        draw()
      }, 1000)
  }
  setInterval(() => {
    const now = Date.now()
    for (const t of S.timers) {
      if (!t.el.isConnected) continue
      const left = t.paused ? t.remain : Math.max(0, t.remain - (now - t.at) / 1000)
      t.el.textContent = L.fmtCountdown(left)
    }
    S.timers = S.timers.filter((t) => t.el.isConnected)
  }, 250)

  // --- insert -----------------------------------------------------------------------
  function refreshInsertButton() {
    const b = $('insertBtn')
    const st = S.insertStatus
    const faces = { playing: '⏹ 结束插播', waiting: '▶ 继续', queued: '⏳ 缓插播排队中·点取消' }
    b.textContent = faces[st] || '📺 插播'
    b.classList.toggle('red', !!faces[st])
  }
  $('insertBtn').addEventListener('click', () => {
    const st = S.insertStatus
    if (st === 'playing') {
      sendAction({ action: 'insert', cmd: 'end' })
      toast('已结束插播')
    } else if (st === 'waiting') {
      sendAction({ action: 'insert', cmd: 'resume' })
      toast('▶ 已继续原素材')
    } else if (st === 'queued') {
      sendAction({ action: 'insert', cmd: 'cancel' })
      toast('已取消缓插播')
    } else {
      insertHelpOpen = false
      $('insertPanel').hidden = false
      drawInsertPanel()
      return
    }
    fetchStateSoon(200)
  })
  function drawInsertPanel() {
    const p = $('insertPanel')
    const rows = S.insertList.map((it) => {
      const line = (mode, keep) =>
        el(
          'div',
          {},
          el('span', { cls: 'tag', text: mode + ' ' }),
          ...[
            ['▶完后继续', true, false],
            ['⏸完后暂停', false, false],
            ['⏳缓·继续', true, true],
            ['⏳缓·暂停', false, true],
          ].map(([cap, resume, deferred]) =>
            el('button', {
              cls: deferred ? 'deferred' : '',
              text: cap,
              onclick: () => {
                sendAction({ action: 'insert', cmd: 'start', s: it.s, i: it.i, resume, deferred, keep_visible: keep })
                p.hidden = true
                toast(
                  deferred
                    ? '⏳ ' + mode + '·缓插播已排队：当前素材播完后插，完后' + (resume ? '继续' : '暂停')
                    : resume
                      ? '▶ ' + mode + '·插播中（完后继续原素材）'
                      : '⏸ ' + mode + '·插播中（完后点"结束插播"）',
                )
                fetchStateSoon(200)
              },
            }),
          ),
        )
      return el(
        'div',
        { cls: 'row' },
        el('div', { cls: 'insname' }, el('span', { text: L.insertRowText(it) }),
          el('button', { cls: 'eye', text: '👁', onclick: () => openPreview(it) })),
        line('独占', false),
        line('叠加', true),
      )
    })
    const help = el('div', { cls: 'inshelp' })
    help.innerHTML = INSERT_HELP
    help.hidden = !insertHelpOpen
    const toggleHelp = () => {
      insertHelpOpen = !insertHelpOpen
      help.hidden = !insertHelpOpen
    }
    p.replaceChildren(
      el('h3', {}, '📺 插播仓 ', el('button', { text: '?', title: '怎么用？点开说明', onclick: toggleHelp })),
      help,
      ...(rows.length ? rows : [el('p', { text: '插播仓是空的。在客户端设置里给素材勾上「插播权」并保存，就会出现在这里。' })]),
      el('button', { text: '关闭', onclick: () => (p.hidden = true) }),
    )
  }
  // The page's own markup, never a server text.
  const INSERT_HELP =
    '每条素材<b>两排</b>按钮：上排<b>独占</b>＝插播时把原素材<b>隐藏</b>、只显插播；下排<b>叠加</b>＝插播时只把原素材<b>暂停但不隐藏</b>、插播叠在其上（位置用素材自带设计）。两排都有：<b>立即插播</b>（▶完后继续 / ⏸完后暂停）＝马上打断当前播放插进来；<b>⏳缓插播</b>（虚线框，⏳缓·继续 / ⏳缓·暂停）＝<b>不打断，等当前屏幕上这条素材播完了再插</b>。插播的素材播完后：「继续」＝自动回到原素材接着走；「暂停」＝停住，等你点「结束插播」。（缓插播排队时可点主按钮取消）'
  let insertHelpOpen = false
  // A tap anywhere but the panel, its button and what lies over it closes the
  // panel. The event's path is taken at dispatch, so a button the tap itself
  // removed (a redraw, the preview's close) still counts as inside.
  document.addEventListener('click', (e) => {
    const p = $('insertPanel')
    if (p.hidden) return
    const path = e.composedPath()
    if ([p, $('insertBtn'), $('preview'), $('modal')].some((x) => path.includes(x))) return
    p.hidden = true
  })

  // --- preview ----------------------------------------------------------------------
  // The item's media from the console's room folder; opened by a tap, so the
  // video may start with its sound.
  function openPreview(it) {
    const m = L.previewModel(it)
    const player = (tag, src) => el(tag, { src, controls: true, playsinline: true, preload: 'auto' })
    const media = []
    if (m.kind === 'video') media.push(player('video', m.src))
    else if (m.kind === 'audio') media.push(player('audio', m.src))
    else {
      media.push(el('img', { src: m.src, alt: '' }))
      if (m.sound) media.push(player('audio', m.sound))
    }
    const box = el('div', { cls: 'box previewbox' }, ...media, el('div', { cls: 'btns' }, el('button', { text: '关闭', onclick: closePreview })))
    closePreview()
    $('preview').replaceChildren(box)
    $('preview').hidden = false
    if (m.kind === 'video') media[0].play().catch(() => {})
  }
  function closePreview() {
    const p = $('preview')
    // Stop the download and the sound before the elements go.
    for (const x of p.querySelectorAll('video, audio')) {
      x.pause()
      x.removeAttribute('src')
      x.load()
    }
    p.replaceChildren()
    p.hidden = true
  }
  $('preview').addEventListener('click', (e) => e.target === $('preview') && closePreview())

  // --- microphone -------------------------------------------------------------------
  $('micBtn').addEventListener('click', async () => {
    try {
      const res = await postJSON('/api/action', { action: 'mic_toggle' })
      const a = await res.json()
      if (a.ok === false) return toast(a.msg || '麦克风控制不可用')
      if (typeof a.muted === 'boolean') {
        showMic(a.muted)
        toast(a.muted ? '🔇 麦克风已静音' : '🎤 麦克风已开')
      }
    } catch {
      toast('操作失败')
    }
  })

  // --- outline ----------------------------------------------------------------------
  function viewMode() {
    const v = ls.getItem('tg_viewmode')
    if (v === 'accordion' || v === 'paged' || v === 'twoblock') return v
    return ls.getItem('tg_paged') === '1' ? 'paged' : 'accordion'
  }
  async function loadOutline() {
    let text
    try {
      const res = await api('/api/outline')
      text = await res.text()
    } catch {
      $('outline').textContent = '加载失败，请检查服务'
      return
    }
    const docu = new DOMParser().parseFromString('<body>' + text + '</body>', 'text/html')
    S.sections = [...docu.querySelectorAll('.outline-section')].map((b) => {
      const bodyEl = b.querySelector('.section-body')
      return {
        title: b.querySelector('summary')?.textContent ?? '',
        keys: (b.getAttribute('data-keys') || '').split(',').map((k) => k.trim()).filter(Boolean),
        sec: Number(b.getAttribute('data-sec')) || 0,
        autoplay: b.getAttribute('data-autoplay') === '1',
        linked: b.getAttribute('data-linked') || 'none',
        rec: b.getAttribute('data-rec') === '1',
        disabled: b.getAttribute('data-disabled') === '1',
        body: bodyEl ? bodyEl.innerHTML : '',
        cues: bodyEl
          ? [...bodyEl.querySelectorAll('.cue')].map((c) => ({
              key: c.getAttribute('data-key') || '',
              type: c.getAttribute('data-type') || '',
              hide: c.getAttribute('data-hide') === '1',
              cuekey: c.getAttribute('data-cuekey') || '',
            }))
          : [],
      }
    })
    if (S.cur >= S.sections.length) S.cur = 0
    render()
  }
  function render() {
    const area = $('outline')
    if (!S.sections.length) {
      area.textContent = '本场景大纲为空 —— 在客户端「编辑大纲」里写'
      $('kpgrid').replaceChildren()
      $('kptitle').textContent = ''
      $('foldbar').hidden = true
      return
    }
    const fold = ls.getItem('foldMode') || 'light'
    area.className = 'outline fold-' + fold
    const mode = viewMode()
    if (mode !== 'accordion') S.cur = L.nearestEnabled(S.sections, S.cur)
    S.seq = L.buildCueSequence(S.sections, S.keys)
    if (mode === 'accordion') drawAccordion()
    else if (mode === 'paged') drawPaged()
    else drawTwoBlock(true)
    drawFoldBar()
  }
  function sectionHeader(s, pos) {
    const parts = [el('span', { cls: 'reddot' + (s.keys.some((k) => S.keys[k]?.visible) ? ' lit' : '') }),
      el('span', { cls: 'navtitle', text: s.title })]
    if (s.disabled) parts.push(el('span', { cls: 'tag', text: '⊘ 本场不含' }))
    else {
      if (s.linked !== 'none')
        parts.push(
          el('button', {
            cls: 'linkbtn' + (s.linked === '0' ? ' off' : ''),
            text: '🔗 ' + (s.linked === '1' ? '已加链' : '已解链'),
            onclick: (e) => {
              e.preventDefault()
              e.stopPropagation()
              sendAction({ action: 'section_link', sec: s.sec, linked: s.linked !== '1' })
            },
          }),
        )
      if (s.autoplay) parts.push(autoplayZone(s, pos))
    }
    return parts
  }
  function zoneBtn(icon, cap, fn, cls) {
    return el('button', {
      cls: cls || '',
      onclick: (e) => {
        e.preventDefault()
        e.stopPropagation()
        fn()
      },
    }, icon, el('span', { cls: 'cap', text: cap }))
  }
  function autoplayZone(s, pos) {
    const z = el('span', { cls: 'apzone' })
    const ap = S.autoplay
    const apCmd = (cmd) => () => {
      if (cmd === 'stop' || cmd === 'stop_clear') stopReplay(false)
      sendAction({ action: 'autoplay', cmd })
      fetchStateSoon(200)
    }
    if (ap && ap.sec === s.sec) {
      if (ap.paused) z.append(zoneBtn('▶', '继续', apCmd('resume')))
      else z.append(zoneBtn('⏸', '立即暂停', apCmd('pause')), zoneBtn('⏳', '缓时暂停', apCmd('pause_soft'), ap.deferred ? 'on' : ''))
      z.append(zoneBtn('⏹', '停止', apCmd('stop')), zoneBtn('⏹', '停止并清屏', apCmd('stop_clear')))
    } else if (S.replay && S.replay.sec === pos) {
      if (S.replay.paused) z.append(zoneBtn('▶', '继续', resumeReplay))
      else z.append(zoneBtn('⏸', '暂停', pauseReplay))
      z.append(zoneBtn('⏹', '停止', () => stopReplay(true)))
    } else if (S.rec && S.rec.sec === pos) {
      z.append(zoneBtn('⏹', '停止录制', () => toggleRec(pos)))
    } else {
      z.append(zoneBtn('▶', '自动播放', () => playDemo(pos)))
      if (s.rec) z.append(zoneBtn('🎬', '', () => playDemo(pos)))
      z.append(zoneBtn('⏺', s.rec ? '重录' : '录制', () => toggleRec(pos)))
    }
    return z
  }
  function setCurrent(pos) {
    if (pos === S.cur) return
    S.cur = pos
    sendAction({ action: 'set_section', index: pos })
  }
  function drawAccordion() {
    const open = Number(ls.getItem('accOpen') ?? -1)
    const area = $('outline')
    area.replaceChildren(
      ...S.sections.map((s, pos) => {
        const d = el('details', { cls: 'outline-section' + (s.disabled ? ' dis' : '') })
        const sum = el('summary', {}, ...sectionHeader(s, pos))
        const body = el('div', { cls: 'section-body' })
        if (!s.disabled) body.innerHTML = s.body
        d.append(sum, body)
        if (pos === open && !s.disabled) d.open = true
        sum.addEventListener('click', (e) => {
          e.preventDefault()
          if (s.disabled) return
          if (d.open) {
            d.open = false
            ls.setItem('accOpen', '-1')
            return
          }
          for (const o of area.querySelectorAll('details')) o.open = false
          d.open = true
          ls.setItem('accOpen', String(pos))
          setCurrent(pos)
          drawKeyPanel()
          d.scrollIntoView({ block: 'start' })
        })
        return d
      }),
    )
    drawKeyPanel()
    refreshCues()
  }
  function stepSection(dir) {
    for (let p = S.cur + dir; p >= 0 && p < S.sections.length; p += dir)
      if (!S.sections[p].disabled) return p
    return null
  }
  function drawPaged() {
    const s = S.sections[S.cur]
    const area = $('outline')
    const nav = el('div', { cls: 'navbar' }, el('span', { text: S.cur + 1 + '/' + S.sections.length + ' · ' }), ...sectionHeader(s, S.cur))
    const body = el('div', { cls: 'section-body outline-section' })
    if (!s.disabled) body.innerHTML = s.body
    const kids = [nav, body]
    if (S.sections.length > 1) {
      const prev = stepSection(-1)
      const next = stepSection(1)
      const go = (p) => () => {
        setCurrent(p)
        render()
        window.scrollTo(0, 0)
      }
      kids.push(
        el('div', { cls: 'pagedfoot' },
          el('button', { text: '‹ 上一节', disabled: prev === null, onclick: prev === null ? null : go(prev) }),
          el('button', { text: '下一节 ›', disabled: next === null, onclick: next === null ? null : go(next) })),
      )
    }
    area.replaceChildren(...kids)
    drawKeyPanel()
    refreshCues()
  }
  function cueBefore(pos) {
    const i = S.seq.findIndex((c) => c.sec >= pos)
    return (i < 0 ? S.seq.length : i) - 1
  }
  function drawTwoBlock(entering) {
    if (entering) S.pos = cueBefore(S.cur)
    const s = S.sections[S.cur]
    const area = $('outline')
    const face = (c) => {
      const f = L.cueFace(c, S.keys[c.key])
      return el('span', {}, f.icon + ' ', el('b', { text: f.label }))
    }
    const up = el('div', { cls: 'tb-up' }, '✗ ', S.pos >= 0 ? face(S.seq[S.pos]) : '还没开始')
    const next = S.seq[S.pos + 1]
    const down = el('div', { cls: 'tb-down' }, el('div', { cls: 'tb-big', text: '▶' }))
    if (!S.seq.length) down.append(el('div', { text: '没有埋点' }))
    else if (!next) {
      down.append(el('div', { text: '全部播完 ✓' }))
      down.classList.add('end')
    } else down.append(el('div', {}, next.sec !== S.cur ? '下一节·' : '接下来 ', face(next)))
    if (!S.seq.length || S.pos < 0)
      down.append(el('div', { cls: 'tb-tip', text: 'ⓘ 这里只显示直播稿里的「埋点」——在客户端「编辑大纲」把素材作为埋点插进台词，才会出现在这里点播' }))
    tapZone(up, () => step(-1))
    tapZone(down, () => step(1))
    const go = (p) => () => {
      setCurrent(p)
      S.pos = cueBefore(p)
      drawTwoBlock(false)
    }
    area.replaceChildren(
      el('div', { cls: 'twoblock' },
        el('div', { cls: 'tb-nav' }, el('span', { text: S.cur + 1 + '/' + S.sections.length + ' · ' + s.title }),
          s.autoplay && !s.disabled ? autoplayZone(s, S.cur) : null),
        up, down,
        el('div', { cls: 'tb-foot' },
          el('button', { text: '‹ 上一节', disabled: S.cur === 0, onclick: go(S.cur - 1) }),
          el('button', { text: '下一节 ›', disabled: S.cur >= S.sections.length - 1, onclick: go(S.cur + 1) }))),
    )
    drawKeyPanel()
  }
  function tapZone(zone, fn) {
    let start = null
    zone.addEventListener('pointerdown', (e) => (start = { x: e.clientX, y: e.clientY }))
    zone.addEventListener('pointerup', (e) => {
      if (start && Math.abs(e.clientX - start.x) <= 12 && Math.abs(e.clientY - start.y) <= 12) fn()
      start = null
    })
  }
  function step(dir) {
    if (!S.seq.length) S.seq = L.buildCueSequence(S.sections, S.keys)
    if (!S.seq.length) return
    S.pos = L.lastVisibleShowCue(S.seq, S.keys)
    const r = dir > 0 ? L.stepForward(S.seq, S.pos) : L.stepBack(S.seq, S.pos, S.keys)
    S.pos = r.pos
    for (const a of r.actions) executeKey(a.key, a.hide, a.cueKey)
    const at = S.seq[Math.max(S.pos, 0)]
    const sec = at ? at.sec : S.cur
    if (sec !== S.cur) {
      const mode = viewMode()
      const accOpen = Number(ls.getItem('accOpen') ?? -1)
      setCurrent(sec)
      if (mode === 'paged') drawPaged()
      else if (mode === 'accordion' && accOpen >= 0 && !S.sections[sec].disabled) {
        ls.setItem('accOpen', String(sec))
        drawAccordion()
      } else drawKeyPanel()
    }
    if (viewMode() === 'twoblock') drawTwoBlock(false)
  }
  function followSection(index) {
    if (!S.sections.length) return
    S.cur = Math.min(Math.max(0, index), S.sections.length - 1)
    const mode = viewMode()
    if (mode === 'twoblock') drawTwoBlock(true)
    else if (mode === 'paged') drawPaged()
    else drawKeyPanel()
  }
  function drawFoldBar() {
    const bar = $('foldbar')
    if (!S.sections.some((s) => s.disabled)) {
      bar.hidden = true
      return
    }
    const cur = ls.getItem('foldMode') || 'light'
    bar.hidden = false
    bar.replaceChildren(
      '折叠本场不用的小节：',
      ...[['light', '浅折叠'], ['heavy', '深折叠'], ['hidden', '隐藏']].map(([m, cap]) => {
        const box = el('input', { type: 'checkbox' })
        box.checked = cur === m
        box.addEventListener('change', () => {
          ls.setItem('foldMode', box.checked ? m : 'none')
          render()
        })
        return el('label', {}, box, cap + ' ')
      }),
    )
  }
  // Cue buttons and section dots after every state.
  function refreshCues() {
    for (const b of $('outline').querySelectorAll('.cue')) {
      const key = b.getAttribute('data-key') || ''
      const entry = S.keys[key]
      const close = b.getAttribute('data-hide') === '1'
      b.classList.toggle('invalid', !entry)
      if (!entry) {
        b.title = '未绑定 ' + L.prettyKey(key)
        b.classList.remove('on')
        continue
      }
      const lit = entry.visible === true || (S.autoplay && S.autoplay.item_key === key)
      b.classList.toggle('on', !close && !!lit)
      b.title = (close ? '关闭 ' : '') + (entry.label || '') + ' · ' + L.prettyKey(key)
      if (!close && entry.open === true) b.textContent = entry.run ? '💻' : '🔗'
      else if (!close && entry.kind === 'state') b.textContent = '🎛️'
    }
  }
  // Taps on script cue buttons.
  $('outline').addEventListener('click', (e) => {
    const b = e.target.closest && e.target.closest('.cue')
    if (!b || !S.keys[b.getAttribute('data-key')]) return
    e.preventDefault()
    executeKey(b.getAttribute('data-key'), b.getAttribute('data-hide') === '1', b.getAttribute('data-cuekey') || '')
  })

  // --- key panel --------------------------------------------------------------------
  function drawKeyPanel() {
    const panel = $('keypanel')
    panel.classList.toggle('hidden', ls.getItem('tg_keyshidden') === '1')
    const s = S.sections[S.cur]
    const title = $('kptitle')
    const grid = $('kpgrid')
    S.timers = []
    if (!s) {
      title.textContent = '展开 / 翻到某一节，这里出现该段快捷键'
      grid.replaceChildren()
      return
    }
    if (!s.keys.length) {
      title.replaceChildren('这一段没关联快捷键 —— 客户端「编辑大纲」里给它加一行 ', el('code', { text: '@keys:' }))
      grid.replaceChildren()
      return
    }
    title.textContent = '🎛️ ' + s.title + ' · 本节快捷键'
    const apKey = S.autoplay ? S.autoplay.item_key : null
    grid.replaceChildren(
      ...s.keys.map((key) => {
        const m = L.keyButtonModel(key, S.keys[key], apKey)
        const face = (extra) => [el('span', { cls: 'tag', text: m.pretty + ' ' }), (m.icon || '') + ' ', el('span', { text: m.label }), extra || '']
        if (m.kind === 'invalid') return el('div', { cls: 'kb' }, el('button', { disabled: true }, ...face()))
        if (m.kind === 'group')
          return el('div', { cls: 'kb' }, el('button', { cls: m.on ? 'on' : '', disabled: true }, ...face()),
            el('button', { text: m.toggle, title: m.toggleHint, onclick: () => executeKey(key, m.hide, '') }))
        const kids = []
        if (m.kind === 'split') {
          kids.push(el('button', { cls: m.parts[0].on ? 'on' : '', onclick: () => executeSound(key, 'image') }, ...face()),
            el('button', { cls: m.parts[1].on ? 'on' : '', text: '🔊', onclick: () => executeSound(key, 'sound') }),
            el('button', { cls: m.parts[2].on ? 'on' : '', text: '🖼＋🔊', onclick: () => executeSound(key, 'both') }))
        } else {
          const hide = m.kind === 'binding' || m.kind === 'state' ? S.keys[key].visible === true : false
          kids.push(el('button', { cls: m.on ? 'on' : '', onclick: () => executeKey(key, m.kind === 'open' || m.kind === 'scene' ? false : hide, '') }, ...face()))
        }
        if (m.pause !== undefined && m.pause !== null) kids.push(pauseButton(m.pause))
        return el('div', { cls: 'kb' }, ...kids)
      }),
    )
  }
  function pauseButton(p) {
    if (p.disabled) return el('button', { cls: 'pp', disabled: true, title: '没有正在播放的媒体', text: '⏸' })
    const t = el('div', { text: L.fmtCountdown(p.remain) })
    S.timers.push({ el: t, remain: p.remain, paused: p.paused, at: Date.now() })
    return el('button', {
      cls: 'pp',
      onclick: () => {
        sendAction({ action: 'play', cmd: p.paused ? 'resume' : 'pause', s: p.s, i: p.i })
        fetchStateSoon(150)
      },
    }, t, el('div', { text: p.paused ? '▶' : '⏸' }))
  }

  // --- settings panel ---------------------------------------------------------------
  function row(title, sub, ...controls) {
    return el('div', { cls: 'row' }, el('div', { text: title }), el('div', { cls: 'sub', text: sub }), el('div', {}, ...controls))
  }
  function colorRow(title, sub, key, cssVar) {
    const input = el('input', { type: 'color', value: ls.getItem(key) || '#000000' })
    input.addEventListener('input', () => {
      ls.setItem(key, input.value)
      applyPrefs()
    })
    return row(title, sub, input, el('button', { text: '恢复默认', onclick: () => { ls.removeItem(key); applyPrefs() } }))
  }
  function drawSettings() {
    const p = $('settings')
    const sel = el('select', {})
    if (!S.scenes.length) sel.append(el('option', { text: S.currentScene === null ? '加载中…' : '（无场景）' }))
    for (const name of S.scenes) {
      const o = el('option', { text: name })
      o.value = name
      if (name === S.currentScene) o.selected = true
      sel.append(o)
    }
    sel.addEventListener('change', () => {
      if (sel.value === S.currentScene) return
      sendAction({ action: 'scene', target: sel.value })
      toast('已切换到：' + sel.value)
      fetchStateSoon(200)
    })
    const anyVisible = Object.values(S.keys).some((e) => e && e.kind !== 'scene' && e.visible === true)
    const toggleAll = el('button', {
      cls: anyVisible ? 'on' : '',
      text: S.currentScene === null ? '全部显示 / 隐藏' : anyVisible ? '✅ 显示中 · 点击全部隐藏' : '📷 已隐藏 · 点击全部显示',
      onclick: () => S.toggleAllKey && executeKey(S.toggleAllKey, false, ''),
    })
    if (!S.toggleAllKey || !S.keys[S.toggleAllKey]) toggleAll.style.opacity = '.5'
    const views = [['accordion', '手风琴'], ['paged', '翻页'], ['twoblock', '上下两块']].map(([v, cap]) =>
      el('button', { cls: viewMode() === v ? 'on' : '', text: cap, onclick: () => { ls.setItem('tg_viewmode', v); drawSettings(); render() } }))
    const font = Number(ls.getItem('tg_font')) || 15
    const setFont = (n) => { ls.setItem('tg_font', String(Math.min(60, Math.max(11, n)))); applyPrefs(); drawSettings() }
    p.replaceChildren(
      el('h3', { text: '⚙ 设置' }),
      row('切换直播间', '换一个直播间 / 场景的大纲与素材（手机、电脑都在这里切）', sel),
      takesRow(),
      row('全部图片 / 音视频', '一键显隐直播电脑上的所有内容', toggleAll),
      row('大纲方式', '手风琴＝带目录可跳转；翻页＝上/下节；上下两块＝手机最简，点下面大块走下一个埋点', ...views),
      row('本节按钮栏', '底部那排快捷键按钮（第一个是本节呼出键）——隐藏可让直播稿视野更大',
        el('button', { text: '显示', onclick: () => { ls.setItem('tg_keyshidden', '0'); drawKeyPanel() } }),
        el('button', { text: '隐藏', onclick: () => { ls.setItem('tg_keyshidden', '1'); drawKeyPanel() } })),
      row('直播稿字号', '本机查看大小，不影响其他端', el('button', { text: 'A−', onclick: () => setFont(font - 1) }), ' ' + font + ' ',
        el('button', { text: 'A+', onclick: () => setFont(font + 1) })),
      colorRow('整页底色', '整个网页的背景色（本机，不影响其他端）', 'tg_bg'),
      colorRow('提词区底色', '直播稿正文那一块的底色（护眼；本机，不影响其他端）', 'tg_scriptbg'),
      colorRow('提词区文字色', '直播稿正文的文字颜色（护眼；本机，不影响其他端）', 'tg_scriptfg'),
      penRows(),
      el('button', { text: '关闭', onclick: () => (p.hidden = true) }),
    )
  }
  function takesRow() {
    const t = S.take
    const active = t && t.active === true
    const help = () =>
      alertBox('🎬 场次组合 怎么用', '给小节标题命名成「组名#副本」——同一「组名」下的多个「#副本」会被自动排列组合成多套「场次」。\n\n例如：\n  0001 开场#A、0002 开场#B（两个开场版本）\n  0003 互动#甲、0004 互动#乙（两个互动版本）\n→ 自动组成 2×2 = 4 套场次。开播前一键【🎲随机】/【下一场】，同样内容每场不重样（防雷同限流 + 凑时长）。\n\n（当前直播间还没有这样命名的小节，所以只有一种组合、暂无需切换。）')
    let sub = '让每场直播大同小异（防雷同限流 / 凑时长）'
    if (S.currentScene !== null)
      sub = !active
        ? '当前只有一种组合，暂无需切换 —— 点下面按钮看怎么用'
        : t.applied
          ? '共 ' + t.total + ' 场 · 当前第 ' + (t.index + 1) + ' 场' + (Array.isArray(t.labels) && t.labels.length ? '（' + t.labels.join(' · ') + '）' : '')
          : '共 ' + t.total + ' 场 · 未应用（全部小节都在、可编辑）· 点随机/下一场应用'
    const op = (name) => () => {
      if (!active) return help()
      const r = L.takeRequest(name, t, S.multi.isController, Math.random)
      sendAction({ action: 'take', op: r.op, index: r.index })
      fetchStateSoon(200)
    }
    const btns = [
      el('button', { text: '🎲 随机一场', onclick: op('random') }),
      el('button', { text: '下一场 →', onclick: op('next') }),
      el('button', { text: '自动轮播：' + (active && t.auto_rotate ? '开' : '关'), onclick: op('auto') }),
    ]
    if (active && t.applied) btns.push(el('button', { text: '✕ 取消组合', onclick: op('cancel') }))
    return row('🎬 场次组合', sub, ...btns)
  }
  function penRows() {
    const o = ptrOpts()
    const mk = (key, type, attrs, fmt) => {
      const input = el('input', { type, ...attrs, value: String(o[key]) })
      const out = el('span', { text: fmt ? fmt(o[key]) : '' })
      input.addEventListener('input', () => {
        ls.setItem(key, input.value)
        if (fmt) out.textContent = fmt(input.value)
        if (S.mode === 1) sendPtrMove(true)
      })
      return [input, out]
    }
    return el('div', {},
      row('远程指针画笔', '按 Tab 出指针(再按=鼠标+键盘穿透，ESC 退出)、左键拖动画线、右键清屏；这里调颜色和粗细；画线时数字键 1~9 换画线形式（画笔/荧光笔/箭头/矩形/椭圆/直线/橡皮擦/文字/点线）、0 = 只指针不画',
        ...mk('penColor', 'color', {}), ...mk('penWidth', 'range', { min: 1, max: 20, step: 1 }, (v) => v + 'px')),
      row('远程指针箭头', '虚拟箭头的颜色和大小（网页端与直播画面显示一致）',
        ...mk('arrowColor', 'color', {}), ...mk('arrowSize', 'range', { min: 24, max: 160, step: 2 }, (v) => v + 'px')))
  }
  $('gear').addEventListener('click', () => {
    const p = $('settings')
    p.hidden = !p.hidden
    if (!p.hidden) drawSettings()
  })
  function applyPrefs() {
    const r = document.documentElement.style
    r.setProperty('--font', (Number(ls.getItem('tg_font')) || 15) + 'px')
    r.setProperty('--bg', ls.getItem('tg_bg') || '#1a1a2e')
    r.setProperty('--script-bg', ls.getItem('tg_scriptbg') || '#16213e')
    r.setProperty('--script-fg', ls.getItem('tg_scriptfg') || '#a0a0c0')
  }

  // --- multi-machine target bar -----------------------------------------------------
  function drawTargetBar() {
    const bar = $('targetbar')
    if (!S.multi.isController) {
      bar.hidden = true
      return
    }
    bar.hidden = false
    const chip = (target, text, title) =>
      el('button', { cls: 'chip' + (S.multi.target === target ? ' sel' : ''), text, title, onclick: () => setTarget(target) })
    const peers = S.multi.peers
    bar.replaceChildren(
      el('span', { text: '🎛 目标' }),
      chip('all', '全部', '广播到所有受控机 (Alt+0)'),
      ...peers.map((p, i) =>
        chip(i, String(p.name || p.addr || ''), (p.group ? '[' + p.group + '] ' : '') + String(p.addr || '') + '  (Alt+' + (i + 1) + ')')),
      peers.length ? null : el('span', { cls: 'tag', text: '（未配置受控机：软件「设置 → 多机中控」里添加）' }),
    )
  }
  function setTarget(t) {
    S.multi.target = t
    drawTargetBar()
    fetchState()
  }

  // --- network-address hint ---------------------------------------------------------
  function showLanHint(url) {
    if (ls.getItem('lanHintNever') === '1') return
    const h = $('lanhint')
    const addr = el('div', { style: 'user-select:text;font-family:monospace;margin:8px 0', text: url || '—' })
    const intro = el('p')
    intro.append('在', el('b', { text: '同一个网络（同一 WiFi / 局域网）' }), '下，用', el('b', { text: '手机' }), '或',
      el('b', { text: '其他电脑' }), '打开下面这个地址，也能控制这台电脑：')
    const copy = el('button', { text: '复制' })
    copy.addEventListener('click', async () => {
      if (!url || url === '—') return
      try {
        await navigator.clipboard.writeText(url)
      } catch {
        const ta = el('textarea')
        ta.value = url
        document.body.append(ta)
        ta.select()
        const ok = document.execCommand && document.execCommand('copy')
        ta.remove()
        if (!ok) return window.prompt('复制这个地址：', url)
      }
      copy.textContent = '✓ 已复制'
      setTimeout(() => (copy.textContent = '复制'), 1600)
    })
    h.replaceChildren(el('div', { cls: 'box' }, el('h3', { text: '📱 多端一起控制' }), intro, addr, copy,
      el('p', { cls: 'tag', text: '多个设备可同时打开、一起操作，方便多端协作控制。' }),
      el('div', { cls: 'btns' },
        el('button', { text: '不再弹出', onclick: () => { ls.setItem('lanHintNever', '1'); h.hidden = true } }),
        el('button', { text: '确定', onclick: () => (h.hidden = true) }))))
    h.hidden = false
  }

  // --- event stream -----------------------------------------------------------------
  function connect() {
    if (es) es.close()
    clearTimeout(reconnectTimer)
    es = new EventSource('/api/events')
    es.onopen = () => $('dot').classList.add('live')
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
        if (S.multi.isController && S.multi.peers.length) fetchState()
        else applyState(f)
      } else if (f.type === 'section') {
        if (Number.isInteger(f.index) && f.index !== S.cur) followSection(f.index)
      } else if (f.type === 'mic') {
        if (typeof f.muted === 'boolean') showMic(f.muted)
      } else if (f.type === 'outline_updated') loadOutline()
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
      fetchState()
    }
  }
  window.addEventListener('pageshow', revive)
  document.addEventListener('visibilitychange', revive)

  // --- pointer ----------------------------------------------------------------------
  function ptrOpts() {
    return {
      penColor: ls.getItem('penColor') || '#ff3b30',
      penWidth: Number(ls.getItem('penWidth')) || 3,
      arrowColor: ls.getItem('arrowColor') || '#ffffff',
      arrowSize: Number(ls.getItem('arrowSize')) || 68,
      penTool: ls.getItem('penTool') || 'pen',
    }
  }
  let lastMoveAt = 0
  function sendPtrMove(force) {
    const now = Date.now()
    if (!force && now - lastMoveAt < 16) return
    lastMoveAt = now
    const o = ptrOpts()
    sendPointer({ action: 'move', x: S.ptr.x, y: S.ptr.y, draw: S.drawing, color: o.penColor, width: o.penWidth,
      acolor: o.arrowColor, asize: o.arrowSize, tool: o.penTool })
  }
  function toolLabel() {
    const t = L.TOOLS.find(([n]) => n === ptrOpts().penTool)
    return t ? t[1] : '✏️画笔'
  }
  function setMode(to) {
    const from = S.mode
    if (from === to) return
    if (S.held) releaseHeld()
    S.drawing = false
    closeTextBox(false)
    S.mode = to
    for (const r of L.modeRequests(from, to, S.ptr)) sendPointer(r)
    document.body.classList.toggle('mode1', to === 1)
    const bar = $('ptrbar')
    const arrow = $('arrow')
    const rt = $('realtext')
    if (to === 0) {
      bar.hidden = true
      arrow.hidden = true
      rt.blur()
    } else if (to === 1) {
      bar.hidden = false
      bar.className = 'ptrbar m1'
      bar.textContent = '🔴 ' + toolLabel() + ' · 1~9换形式·0不画 · 右键清屏 · Tab穿透 · ESC退出'
      arrow.hidden = false
      drawArrow()
      rt.blur()
    } else {
      bar.hidden = false
      bar.className = 'ptrbar m2'
      bar.replaceChildren('🎮 操控中 · 鼠标+键盘全部直达直播机 · Tab 切回指针 / ESC 退出 ',
        el('button', { text: '?', onclick: (e) => { e.stopPropagation(); setMode(0); realHelp() } }))
      arrow.hidden = true
      rt.value = ''
      rt.focus()
    }
    $('modehint').hidden = to !== 0 || !$('banner').hidden
  }
  function realHelp() {
    alertBox('完全控制 · 权限设置',
      '网页里操控了但直播机上没反应时：\n· 直播机需要运行在 X11 桌面会话中（登录时选择「Xorg / X11」）；在 Wayland 会话里，注入的鼠标键盘到不了其他程序。\n· 直播机上的程序需要能连上它自己的显示（DISPLAY）。\n· 诊断信息里的「远程操控注入日志」会显示每次注入的结果。')
  }
  function drawArrow() {
    const o = ptrOpts()
    const a = $('arrow')
    a.style.width = o.arrowSize + 'px'
    a.style.height = (o.arrowSize * 74) / 68 + 'px'
    a.style.color = o.arrowColor
    a.style.left = S.ptr.x * window.innerWidth + 'px'
    a.style.top = S.ptr.y * window.innerHeight + 'px'
  }
  const clamp01 = (v) => Math.min(1, Math.max(0, v))
  function notePos(e) {
    S.ptr = { x: clamp01(e.clientX / window.innerWidth), y: clamp01(e.clientY / window.innerHeight) }
  }
  const isControl = (t) => !!(t && t.closest && t.closest('button,select,input,a,summary,.cue,.kb,label,textarea'))
  let pending = null // pointer mode: a press on a control
  let textBox = null
  function closeTextBox(commit) {
    if (!textBox) return
    const { input, x, y } = textBox
    textBox = null
    const text = input.value
    input.remove()
    if (commit && text.trim() !== '') sendPointer({ action: 'text_commit', x, y, text })
    else sendPointer({ action: 'text_edit', x, y, text: '', editing: false })
  }
  function openTextBox(e) {
    const x = S.ptr.x
    const y = S.ptr.y
    const input = el('input', { style: 'position:fixed;z-index:120;border:2px dashed #ef5350;background:#0008;color:#fff;left:' + e.clientX + 'px;top:' + e.clientY + 'px' })
    document.body.append(input)
    textBox = { input, x, y }
    sendPointer({ action: 'text_edit', x, y, text: '', editing: true })
    input.addEventListener('input', () => sendPointer({ action: 'text_edit', x, y, text: input.value, editing: true }))
    input.addEventListener('keydown', (ev) => {
      ev.stopPropagation()
      if (ev.key === 'Enter') closeTextBox(true)
      if (ev.key === 'Escape') closeTextBox(false)
    })
    input.addEventListener('blur', () => closeTextBox(true))
    setTimeout(() => input.focus(), 0)
  }
  let lastRmoveAt = 0
  document.addEventListener('mousemove', (e) => {
    if (S.mode === 0) return
    notePos(e)
    if (S.mode === 1) {
      drawArrow()
      if (pending && !S.drawing && (Math.abs(e.clientX - pending.x) > 6 || Math.abs(e.clientY - pending.y) > 6)) {
        S.drawing = true
        pending.swallow = true
      }
      if (!(e.buttons & 1)) S.drawing = false
      sendPtrMove(false)
    } else {
      const now = Date.now()
      if (now - lastRmoveAt < 16) return
      lastRmoveAt = now
      sendPointer({ action: 'rmove', x: S.ptr.x, y: S.ptr.y, drag: !!S.held, right: S.held === 'R' })
    }
  }, true)
  document.addEventListener('mousedown', (e) => {
    if (S.mode === 0) return
    if (textBox && e.target === textBox.input) return
    notePos(e)
    if (S.mode === 2) {
      e.preventDefault()
      e.stopPropagation()
      S.held = e.button === 2 ? 'R' : 'L'
      sendPointer({ action: 'rdown', x: S.ptr.x, y: S.ptr.y, right: e.button === 2, clicks: e.detail || 1 })
      $('realtext').focus()
      return
    }
    if (e.button === 2) {
      sendPointer({ action: 'clear' })
      return
    }
    if (e.button !== 0) return
    const tool = ptrOpts().penTool
    if (tool === 'text' && !isControl(e.target)) {
      e.preventDefault()
      closeTextBox(true)
      openTextBox(e)
      return
    }
    const draws = tool !== 'none' && tool !== 'text'
    if (isControl(e.target)) {
      pending = draws ? { x: e.clientX, y: e.clientY, swallow: false } : null
      return
    }
    e.preventDefault()
    if (draws) {
      S.drawing = true
      sendPtrMove(true)
    }
  }, true)
  document.addEventListener('mouseup', (e) => {
    if (S.mode === 2) {
      e.preventDefault()
      e.stopPropagation()
      notePos(e)
      sendPointer({ action: 'rup', x: S.ptr.x, y: S.ptr.y, right: e.button === 2, clicks: e.detail || 1 })
      S.held = null
      return
    }
    if (S.mode === 1 && e.button === 0) {
      if (pending && pending.swallow) pending.swallowClick = true
      if (S.drawing) {
        S.drawing = false
        sendPtrMove(true)
      }
      setTimeout(() => (pending = null), 0)
    }
  }, true)
  document.addEventListener('click', (e) => {
    if (S.mode === 2 || (S.mode === 1 && (!isControl(e.target) || (pending && pending.swallowClick)))) {
      if (textBox && e.target === textBox.input) return
      e.preventDefault()
      e.stopPropagation()
    }
  }, true)
  document.addEventListener('contextmenu', (e) => S.mode !== 0 && e.preventDefault())
  document.addEventListener('dragstart', (e) => S.mode !== 0 && e.preventDefault())
  document.addEventListener('wheel', (e) => {
    if (S.mode !== 2) return
    e.preventDefault()
    notePos(e)
    sendPointer({ action: 'rscroll', x: S.ptr.x, y: S.ptr.y, dy: Math.trunc(-e.deltaY) })
  }, { passive: false, capture: true })
  function releaseHeld() {
    sendPointer({ action: 'rup', x: S.ptr.x, y: S.ptr.y, right: S.held === 'R', clicks: 1 })
    S.held = null
  }
  window.addEventListener('blur', () => S.mode === 2 && S.held && releaseHeld())
  // Real control: typed text goes through the hidden field (input methods compose there).
  const rt = $('realtext')
  let composing = false
  rt.addEventListener('compositionstart', () => (composing = true))
  rt.addEventListener('compositionend', () => {
    composing = false
    flushText()
  })
  rt.addEventListener('input', (e) => {
    if (composing || e.isComposing) return
    flushText()
  })
  function flushText() {
    const text = rt.value
    rt.value = ''
    if (S.mode === 2 && text) sendPointer({ action: 'rtext', text })
  }
  rt.addEventListener('blur', () => S.mode === 2 && setTimeout(() => S.mode === 2 && rt.focus(), 0))

  // --- keys ---------------------------------------------------------------------------
  document.addEventListener('keydown', (e) => {
    if (!$('modal').hidden) return
    if (e.altKey && S.multi.isController && /^Digit[0-9]$/.test(e.code)) {
      const t = L.targetOfDigit(Number(e.code.slice(5)), S.multi.peers)
      if (t !== null) {
        e.preventDefault()
        setTarget(t)
      }
      return
    }
    if (e.key === 'Tab' || (e.key === 'Escape' && S.mode !== 0)) {
      e.preventDefault()
      if (e.key === 'Tab' && e.repeat) return
      setMode(L.nextMode(S.mode, e.key))
      return
    }
    if (S.mode === 2) {
      if (composing || e.isComposing) return
      const r = L.realKeyRequest(e)
      if (r) {
        e.preventDefault()
        sendPointer(r)
      }
      return
    }
    const t = e.target
    const inInput = t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.tagName === 'SELECT' || t.isContentEditable)
    if (inInput) return
    if (S.mode === 1 && /^[0-9]$/.test(e.key)) {
      ls.setItem('penTool', L.TOOLS[Number(e.key)][0])
      $('ptrbar').textContent = '🔴 ' + toolLabel() + ' · 1~9换形式·0不画 · 右键清屏 · Tab穿透 · ESC退出'
      sendPtrMove(true)
      return
    }
    if (e.key === 'ArrowLeft' || e.key === 'ArrowRight') {
      e.preventDefault()
      step(e.key === 'ArrowRight' ? 1 : -1)
      return
    }
    if (S.mode !== 0) return
    const key = L.matchHotkey(e, S.keys)
    if (key) {
      e.preventDefault()
      executeKey(key, false, '')
    }
  })

  // --- recordings -------------------------------------------------------------------
  async function toggleRec(pos) {
    if (S.rec && S.rec.sec === pos) {
      const rec = S.rec
      S.rec = null
      const n = rec.recording.records.length
      let saved = false
      try {
        const res = await postJSON('/api/mouserec', { cmd: 'save', sec: S.sections[pos].sec, actions: rec.recording.records })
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
        S.rec = rec
        toast('❌ 录制保存失败，请再点「⏹停止录制」重试')
      }
      render()
      return
    }
    stopReplay(false)
    S.rec = { sec: pos, recording: L.createRecording(Date.now()) }
    // The pointer's "show" is the first record, so a replay always shows it.
    if (S.mode === 0) setMode(1)
    else sendPointer({ action: 'show' })
    toast('⏺ 录制中：手动演示（点素材显隐、Tab 进指针模式画圈…），完了点「⏹停止录制」')
    render()
  }
  async function playDemo(pos) {
    stopReplay(false)
    let records = null
    try {
      const res = await postJSON('/api/mouserec', { cmd: 'get', sec: S.sections[pos].sec })
      records = await res.json()
    } catch {
      records = null
    }
    if (!Array.isArray(records) || !records.length) {
      sendAction({ action: 'autoplay', cmd: 'start', sec: S.sections[pos].sec })
      fetchStateSoon(200)
      return
    }
    toast('▶ 正在重现录制的演示…')
    S.replay = { sec: pos, records, elapsed: 0, startedAt: 0, timers: [], paused: false }
    scheduleReplay()
    render()
  }
  function scheduleReplay() {
    const r = S.replay
    r.startedAt = Date.now()
    r.paused = false
    const plan = L.replayPlan(r.records, r.elapsed)
    const lastT = r.records.reduce((m, x) => Math.max(m, typeof x.t === 'number' ? x.t : 0), 0)
    for (const p of plan)
      r.timers.push(setTimeout(() => postJSON(p.via === 'action' ? '/api/action' : '/api/pointer', p.body).catch(() => null), p.at))
    r.timers.push(setTimeout(() => {
      postJSON('/api/pointer', { action: 'hide' }).catch(() => null)
      S.replay = null
      render()
    }, Math.max(0, lastT - r.elapsed) + 1000))
  }
  function pauseReplay() {
    const r = S.replay
    if (!r || r.paused) return
    r.elapsed += Date.now() - r.startedAt
    for (const t of r.timers) clearTimeout(t)
    r.timers = []
    r.paused = true
    render()
  }
  function resumeReplay() {
    if (!S.replay || !S.replay.paused) return
    scheduleReplay()
    render()
  }
  function stopReplay(clear) {
    const r = S.replay
    if (!r) return
    for (const t of r.timers) clearTimeout(t)
    S.replay = null
    if (clear) {
      postJSON('/api/pointer', { action: 'clear' }).catch(() => null)
      postJSON('/api/pointer', { action: 'hide' }).catch(() => null)
      render()
    }
  }

  // --- start --------------------------------------------------------------------------
  async function start() {
    applyPrefs()
    try {
      // This machine's own document, never a peer's: role, peers and the LAN address.
      const res = await fetch('/api/state')
      const own = await res.json()
      S.multi = L.multiOf(own)
      if (typeof own.lan_url === 'string') showLanHint(own.lan_url)
    } catch {
      S.multi = L.multiOf(null)
    }
    drawTargetBar()
    await fetchState()
    connect()
  }
  window.__remote = { S, step, setMode } // for diagnosis in the browser console
  start()
})()
