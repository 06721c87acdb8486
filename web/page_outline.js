// The outline: its three views, each section's auto-play zone, the script's
// cue buttons and section dots, the fold bar, and stepping through the cues.
// The view is drawn again only for a new outline, another view or (paged and
// two-block) another section; auto-play zones and cue buttons follow every
// state on their own.
;(() => {
  'use strict'
  const P = RemotePage
  const { L, S, $, ls, el, sendAction, fetchStateSoon } = P

  // One load at a time, in order: a load asked for while one runs starts once
  // it ends, so the last answer shown is never older than the last ask.
  let loading = null
  let again = false
  let failures = 0
  let retryTimer = null
  function loadOutline() {
    if (loading) {
      again = true
      return loading
    }
    clearTimeout(retryTimer)
    loading = fetchOutline().finally(() => {
      loading = null
      if (again) {
        again = false
        loadOutline()
      }
    })
    return loading
  }
  async function fetchOutline() {
    let text
    let rev = ''
    let status = 0
    try {
      const res = await P.api('/api/outline')
      status = res.status
      // A refusal or an error page is not an outline: an empty room would read "本场景大纲为空".
      if (!res.ok) throw new Error('HTTP ' + status)
      rev = res.headers.get('X-Outline-Rev') || ''
      text = await res.text()
    } catch (e) {
      const f = L.outlineFailure(status, failures++, e && e.notSent)
      S.outlineState = 'failed'
      S.outlineFail = f.text
      S.sections = []
      S.seq = []
      S.outlineGen++
      P.drawZones()
      clearTimeout(retryTimer)
      retryTimer = setTimeout(loadOutline, f.delayMs)
      return
    }
    failures = 0
    const docu = new DOMParser().parseFromString('<body>' + text + '</body>', 'text/html')
    const before = S.outlineState === 'loaded' && S.outlineRoom === S.currentScene ? S.sections : null
    const openPos = Number(ls.getItem('accOpen') ?? -1)
    S.sections = [...docu.querySelectorAll('.outline-section')].map((b) => {
      const bodyEl = b.querySelector('.section-body')
      return {
        title: b.querySelector('summary')?.textContent ?? '',
        keys: (b.getAttribute('data-keys') || '').split(',').map((k) => k.trim()).filter(Boolean),
        sec: Number(b.getAttribute('data-sec')) || 0,
        path: b.getAttribute('data-path') ?? '',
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
    S.outlineRev = rev
    S.outlineRoom = S.currentScene
    S.outlineState = 'loaded'
    S.outlineFail = ''
    S.outlineGen++
    if (before) followMoves(before, openPos)
    if (S.cur >= S.sections.length) S.cur = 0
    enterSection()
  }
  // The same room's outline came back changed: the section the page stood on,
  // the accordion's open one, a recording and a replay stay with their
  // sections where those moved (found by path), and end where they are gone.
  function followMoves(before, openPos) {
    const cur = L.samePlace(before, S.cur, S.sections)
    if (cur >= 0 && cur !== S.cur) setCurrent(cur)
    if (openPos >= 0) {
      const open = L.samePlace(before, openPos, S.sections)
      if (open !== openPos) ls.setItem('accOpen', String(open))
    }
    for (const name of ['rec', 'replay']) {
      const r = S[name]
      if (!r || !r.path) continue
      const at = S.sections.findIndex((x) => x.path === r.path)
      if (at >= 0) r.sec = at
      else if (name === 'replay') P.stopReplay(true)
      else {
        S.rec = null
        P.toast('⏹ 录制的小节已被删除，录制已停止')
      }
    }
  }
  // This machine's state document names the outline's revision: another one
  // than the page's means the outline changed (an editor's save, a room
  // command, an import, a take, a restart with another outline on disk).
  function noteServerRev(rev) {
    if (typeof rev !== 'string' || rev === '') return
    const changed = rev !== S.serverRev
    S.serverRev = rev
    // Before the first load nothing is shown yet: that load reads the new one.
    if (changed && rev !== S.outlineRev && (S.outlineState !== 'loading' || loading)) loadOutline()
  }
  // The paged and two-block views stand on an enabled section; the two-block
  // view starts at the cue before it.
  function enterSection() {
    S.seq = L.buildCueSequence(S.sections, S.keys)
    if (viewMode() !== 'accordion') S.cur = L.nearestEnabled(S.sections, S.cur)
    if (viewMode() === 'twoblock') S.pos = cueBefore(S.cur)
    P.drawZones()
  }
  const viewMode = P.viewMode
  function setCurrent(pos) {
    if (pos === S.cur) return
    S.cur = pos
    sendAction({ action: 'set_section', ...P.sectionClaim(pos, 'index') })
  }
  function cueBefore(pos) {
    const i = S.seq.findIndex((c) => c.sec >= pos)
    return (i < 0 ? S.seq.length : i) - 1
  }

  // --- the view -----------------------------------------------------------------------
  let viewDraws = 0 // the zones inside the view are drawn again after each
  const twoBlockFace = (c) => (c ? L.cueFace(c, S.keys[c.key]) : null)
  P.zone('outline', () => {
    const mode = viewMode()
    const parts = [S.outlineGen, S.outlineState, S.outlineFail, mode]
    if (mode !== 'accordion') parts.push(S.cur)
    if (mode === 'twoblock') {
      const next = S.seq[S.pos + 1]
      parts.push(JSON.stringify([S.pos, S.seq.length, twoBlockFace(S.seq[S.pos]), twoBlockFace(next), next ? next.sec : null]))
    }
    return parts.join('|')
  }, () => {
    viewDraws++
    const area = $('outline')
    if (S.outlineState === 'loading') return
    if (S.outlineState === 'failed') return (area.textContent = S.outlineFail || '加载失败，请检查服务')
    if (!S.sections.length) return (area.textContent = '本场景大纲为空 —— 在客户端「编辑大纲」里写')
    const mode = viewMode()
    if (mode === 'accordion') drawAccordion()
    else if (mode === 'paged') drawPaged()
    else drawTwoBlock()
  })
  function sectionHeader(s, pos) {
    const parts = [el('span', { cls: 'reddot', 'data-pos': pos }), el('span', { cls: 'navtitle', text: s.title })]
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
              // A link the director machine could not keep is told, not shown as set.
              sendAction({ action: 'section_link', ...P.sectionClaim(pos), linked: s.linked !== '1' })
                .then((res) => res && res.json())
                .then((a) => a && a.ok === false && a.msg && P.toast(a.msg))
                .catch(() => {})
            },
          }),
        )
      if (s.autoplay) parts.push(apSlot(pos))
    }
    return parts
  }
  // Where a section's auto-play zone goes; the 'apzones' zone fills it.
  const apSlot = (pos) => el('span', { cls: 'apzone', 'data-pos': pos })
  function drawAccordion() {
    const open = Number(ls.getItem('accOpen') ?? -1)
    const area = $('outline')
    area.replaceChildren(
      ...S.sections.map((s, pos) => {
        const d = el('details', { cls: 'outline-section' + (s.disabled ? ' dis' : ''), 'data-pos': pos })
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
          openAccordion(pos)
          setCurrent(pos)
          P.drawZones()
          d.scrollIntoView({ block: 'start' })
        })
        return d
      }),
    )
  }
  // Opens one section of the drawn accordion (and stores it), closing the others.
  function openAccordion(pos) {
    for (const d of $('outline').querySelectorAll('details')) d.open = Number(d.getAttribute('data-pos')) === pos
    ls.setItem('accOpen', String(pos))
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
        P.drawZones()
        window.scrollTo(0, 0)
      }
      kids.push(
        el('div', { cls: 'pagedfoot' },
          el('button', { text: '‹ 上一节', disabled: prev === null, onclick: prev === null ? null : go(prev) }),
          el('button', { text: '下一节 ›', disabled: next === null, onclick: next === null ? null : go(next) })),
      )
    }
    area.replaceChildren(...kids)
  }
  function drawTwoBlock() {
    const s = S.sections[S.cur]
    const area = $('outline')
    const face = (c) => {
      const f = twoBlockFace(c)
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
      P.drawZones()
    }
    area.replaceChildren(
      el('div', { cls: 'twoblock' },
        el('div', { cls: 'tb-nav' }, el('span', { text: S.cur + 1 + '/' + S.sections.length + ' · ' + s.title }),
          s.autoplay && !s.disabled ? apSlot(S.cur) : null),
        up, down,
        el('div', { cls: 'tb-foot' },
          el('button', { text: '‹ 上一节', disabled: S.cur === 0, onclick: go(S.cur - 1) }),
          el('button', { text: '下一节 ›', disabled: S.cur >= S.sections.length - 1, onclick: go(S.cur + 1) }))),
    )
  }
  function tapZone(zoneEl, fn) {
    let start = null
    zoneEl.addEventListener('pointerdown', (e) => (start = { x: e.clientX, y: e.clientY }))
    zoneEl.addEventListener('pointerup', (e) => {
      if (start && Math.abs(e.clientX - start.x) <= 12 && Math.abs(e.clientY - start.y) <= 12) fn()
      start = null
    })
  }

  // --- auto-play zones ------------------------------------------------------------------
  // Every section's zone is drawn from the auto-play state, the replay and the
  // recording, whoever started or stopped them (this page, another page, the
  // console's tray or hotkeys, a controller).
  P.zone('apzones', () => {
    const ap = S.autoplay
    return JSON.stringify([viewDraws, ap ? [ap.sec, ap.paused === true, ap.deferred === true] : null,
      S.replay ? [S.replay.sec, S.replay.paused] : null, S.rec ? S.rec.sec : null])
  }, () => {
    for (const slot of $('outline').querySelectorAll('.apzone[data-pos]')) {
      const pos = Number(slot.getAttribute('data-pos'))
      const s = S.sections[pos]
      if (s) slot.replaceChildren(...autoplayButtons(s, pos))
    }
  })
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
  function autoplayButtons(s, pos) {
    const ap = S.autoplay
    const apCmd = (cmd) => () => {
      if (cmd === 'stop' || cmd === 'stop_clear') P.stopReplay(false)
      sendAction({ action: 'autoplay', cmd })
      fetchStateSoon(200)
    }
    if (ap && ap.sec === s.sec) {
      const out = ap.paused
        ? [zoneBtn('▶', '继续', apCmd('resume'))]
        : [zoneBtn('⏸', '立即暂停', apCmd('pause')), zoneBtn('⏳', '缓时暂停', apCmd('pause_soft'), ap.deferred ? 'on' : '')]
      return [...out, zoneBtn('⏹', '停止', apCmd('stop')), zoneBtn('⏹', '停止并清屏', apCmd('stop_clear'))]
    }
    if (S.replay && S.replay.sec === pos)
      return [S.replay.paused ? zoneBtn('▶', '继续', P.resumeReplay) : zoneBtn('⏸', '暂停', P.pauseReplay),
        zoneBtn('⏹', '停止', () => P.stopReplay(true))]
    if (S.rec && S.rec.sec === pos) return [zoneBtn('⏹', '停止录制', () => P.toggleRec(pos))]
    const out = [zoneBtn('▶', '自动播放', () => P.playDemo(pos))]
    if (s.rec) out.push(zoneBtn('🎬', '', () => P.playDemo(pos)))
    out.push(zoneBtn('⏺', s.rec ? '重录' : '录制', () => P.toggleRec(pos)))
    return out
  }

  // --- cue buttons and section dots ---------------------------------------------------
  P.zone('cues', () => {
    const ks = Object.entries(S.keys).map(([k, e]) => (e ? [k, e.visible === true, e.label, e.open === true, e.run === true, e.kind] : [k]))
    return JSON.stringify([viewDraws, S.autoplay ? S.autoplay.item_key : null, ks])
  }, () => {
    const area = $('outline')
    for (const b of area.querySelectorAll('.cue')) {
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
    for (const d of area.querySelectorAll('.reddot[data-pos]')) {
      const s = S.sections[Number(d.getAttribute('data-pos'))]
      d.classList.toggle('lit', !!s && s.keys.some((k) => S.keys[k]?.visible === true))
    }
  })
  // Taps on script cue buttons.
  $('outline').addEventListener('click', (e) => {
    const b = e.target.closest && e.target.closest('.cue')
    if (!b || !S.keys[b.getAttribute('data-key')]) return
    e.preventDefault()
    P.executeKey(b.getAttribute('data-key'), b.getAttribute('data-hide') === '1', b.getAttribute('data-cuekey') || '')
  })

  // --- fold bar -------------------------------------------------------------------------
  P.zone('foldbar', () => [S.outlineGen, ls.getItem('foldMode') || 'light'].join('|'), () => {
    const bar = $('foldbar')
    const cur = ls.getItem('foldMode') || 'light'
    if (S.sections.length) $('outline').className = 'outline fold-' + cur
    if (!S.sections.some((s) => s.disabled)) {
      bar.hidden = true
      return
    }
    bar.hidden = false
    bar.replaceChildren(
      '折叠本场不用的小节：',
      ...[['light', '浅折叠'], ['heavy', '深折叠'], ['hidden', '隐藏']].map(([m, cap]) => {
        const box = el('input', { type: 'checkbox' })
        box.checked = cur === m
        box.addEventListener('change', () => {
          ls.setItem('foldMode', box.checked ? m : 'none')
          P.drawZones()
        })
        return el('label', {}, box, cap + ' ')
      }),
    )
  })

  // --- stepping through the cues --------------------------------------------------------
  function step(dir) {
    if (!S.seq.length) S.seq = L.buildCueSequence(S.sections, S.keys)
    if (!S.seq.length) return
    S.pos = L.lastVisibleShowCue(S.seq, S.keys)
    const r = dir > 0 ? L.stepForward(S.seq, S.pos) : L.stepBack(S.seq, S.pos, S.keys)
    S.pos = r.pos
    for (const a of r.actions) P.executeKey(a.key, a.hide, a.cueKey)
    const at = S.seq[Math.max(S.pos, 0)]
    const sec = at ? at.sec : S.cur
    if (sec !== S.cur) {
      const accOpen = Number(ls.getItem('accOpen') ?? -1)
      setCurrent(sec)
      if (viewMode() === 'accordion' && accOpen >= 0 && !S.sections[sec].disabled) openAccordion(sec)
    }
    P.drawZones()
  }
  // Another page or the console moved to section `index`.
  function followSection(index) {
    if (S.sections.length) {
      S.cur = Math.min(Math.max(0, index), S.sections.length - 1)
      if (viewMode() === 'twoblock') S.pos = cueBefore(S.cur)
    }
    P.drawZones()
  }

  Object.assign(P, { loadOutline, noteServerRev, enterSection, followSection, step })
})()
