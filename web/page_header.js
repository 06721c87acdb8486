// The remote page's top: the countdown banner, the microphone button, the
// insert button and panel with its preview, and the network-address hint.
;(() => {
  'use strict'
  const P = RemotePage
  const { L, S, $, ls, el, toast, sendAction, fetchStateSoon } = P

  // --- countdown banner ---------------------------------------------------------------
  // Every state resets the counts, so its inputs change with every state.
  let bannerTimer = null
  P.zone('banner', () => S.stateSeq + '|' + JSON.stringify(S.autoplay), () => {
    const b = $('banner')
    clearInterval(bannerTimer)
    const ap = S.autoplay
    const shown = (on) => {
      b.hidden = !on
      document.body.classList.toggle('banner-on', on)
      document.body.style.setProperty('--banner-h', on ? b.offsetHeight + 'px' : '0px')
    }
    if (!ap || typeof ap.cur_left !== 'number') {
      shown(false)
      $('modehint').hidden = S.mode !== 0
      return
    }
    let cur = ap.cur_left
    let secLeft = typeof ap.sec_left === 'number' ? ap.sec_left : 0
    const paused = ap.paused === true
    const draw = () => (b.textContent = '⏱ 本条 ' + L.fmtCountdown(cur) + ' · 整节剩 ' + L.fmtCountdown(secLeft))
    b.classList.toggle('paused', paused)
    draw()
    shown(true)
    $('modehint').hidden = true
    if (!paused)
      bannerTimer = setInterval(() => {
        cur = Math.max(0, cur - 1)
        secLeft = Math.max(0, secLeft - 1)
        draw()
      }, 1000)
  })

  // --- microphone -------------------------------------------------------------------
  P.zone('mic', () => String(S.muted), () => {
    if (S.muted === null) return
    const b = $('micBtn')
    b.textContent = S.muted ? '🔇' : '🎤'
    b.title = S.muted ? '麦克风已静音 · 点击恢复' : '麦克风开 · 点击静音'
    b.classList.toggle('red', S.muted)
  })
  $('micBtn').addEventListener('click', async () => {
    try {
      const res = await sendAction({ action: 'mic_toggle' })
      if (!res || res.status === 410) return // the page said why already
      const a = await res.json()
      if (a.ok === false) return toast(a.msg || '麦克风控制不可用')
      if (typeof a.muted === 'boolean') {
        S.muted = a.muted
        P.drawZones()
        toast(a.muted ? '🔇 麦克风已静音' : '🎤 麦克风已开')
      }
    } catch {
      toast('操作失败')
    }
  })

  // --- insert button and panel --------------------------------------------------------
  P.zone('insertBtn', () => S.insertStatus, () => {
    const b = $('insertBtn')
    const faces = { playing: '⏹ 结束插播', waiting: '▶ 继续', queued: '⏳ 缓插播排队中·点取消' }
    b.textContent = faces[S.insertStatus] || '📺 插播'
    b.classList.toggle('red', !!faces[S.insertStatus])
  })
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
      S.insertHelp = false
      S.insertOpen = true
      P.drawZones()
      return
    }
    fetchStateSoon(200)
  })
  function closeInsertPanel() {
    S.insertOpen = false
    P.drawZones()
  }
  // The page's own markup, never a server text.
  const INSERT_HELP =
    '每条素材<b>两排</b>按钮：上排<b>独占</b>＝插播时把原素材<b>隐藏</b>、只显插播；下排<b>叠加</b>＝插播时只把原素材<b>暂停但不隐藏</b>、插播叠在其上（位置用素材自带设计）。两排都有：<b>立即插播</b>（▶完后继续 / ⏸完后暂停）＝马上打断当前播放插进来；<b>⏳缓插播</b>（虚线框，⏳缓·继续 / ⏳缓·暂停）＝<b>不打断，等当前屏幕上这条素材播完了再插</b>。插播的素材播完后：「继续」＝自动回到原素材接着走；「暂停」＝停住，等你点「结束插播」。（缓插播排队时可点主按钮取消）'
  // Opening it starts with the explanation folded; the list redraws it.
  P.zone('insertPanel', () => (S.insertOpen ? 'open|' + JSON.stringify(S.insertList) : ''), () => {
    const p = $('insertPanel')
    p.hidden = !S.insertOpen
    if (!S.insertOpen) return p.replaceChildren()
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
              onclick: async () => {
                const named = typeof it.hotkey === 'string' && it.hotkey !== '' ? { item_key: it.hotkey } : {}
                const sent = sendAction({ action: 'insert', cmd: 'start', s: it.s, i: it.i, ...named, resume, deferred,
                  keep_visible: keep })
                closeInsertPanel()
                fetchStateSoon(200)
                // Said once the console took it: a refusal shows its own words instead.
                const res = await sent
                if (!res || !res.ok) return
                toast(
                  deferred
                    ? '⏳ ' + mode + '·缓插播已排队：当前素材播完后插，完后' + (resume ? '继续' : '暂停')
                    : resume
                      ? '▶ ' + mode + '·插播中（完后继续原素材）'
                      : '⏸ ' + mode + '·插播中（完后点"结束插播"）',
                )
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
    help.hidden = !S.insertHelp
    const toggleHelp = () => {
      S.insertHelp = !S.insertHelp
      help.hidden = !S.insertHelp
    }
    p.replaceChildren(
      el('h3', {}, '📺 插播仓 ', el('button', { text: '?', title: '怎么用？点开说明', onclick: toggleHelp })),
      help,
      ...(rows.length ? rows : [el('p', { text: '插播仓是空的。在客户端设置里给素材勾上「插播权」并保存，就会出现在这里。' })]),
      el('button', { text: '关闭', onclick: closeInsertPanel }),
    )
  })
  // A tap anywhere but the panel, its button and what lies over it closes the
  // panel. The event's path is taken at dispatch, so a button the tap itself
  // removed (a redraw, the preview's close) still counts as inside.
  document.addEventListener('click', (e) => {
    if (!S.insertOpen) return
    const path = e.composedPath()
    if ([$('insertPanel'), $('insertBtn'), $('preview'), $('modal')].some((x) => path.includes(x))) return
    closeInsertPanel()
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
    // A refusal (the item moved since the state the panel shows) or a missing
    // file: the state is read again, so the panel shows the room as it is.
    let told = false
    for (const x of media)
      x.addEventListener('error', () => {
        if (told || !x.isConnected) return // a closed preview drops its source
        told = true
        toast('👁 预览读取失败：素材可能已在别处改动，已刷新插播仓')
        P.fetchState()
      })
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

  Object.assign(P, { showLanHint })
})()
