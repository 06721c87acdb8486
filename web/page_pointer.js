// The pointer on the live picture (mode 1), real control of the director
// machine (mode 2), and the page's keys: Alt+digit targets, Tab / Escape,
// the pointer's tools, ←/→ through the cues and the cue hotkeys.
;(() => {
  'use strict'
  const P = RemotePage
  const { L, S, $, ls, el, sendPointer, ptrOpts } = P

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
    P.alertBox('完全控制 · 权限设置',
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
      // The release names this press: the console lets go only of the button this press holds.
      S.pressId = P.nextInputId()
      sendPointer({ action: 'rdown', x: S.ptr.x, y: S.ptr.y, right: e.button === 2, clicks: e.detail || 1 }, S.pressId)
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
      const press = S.pressId ? { press: S.pressId } : {}
      sendPointer({ action: 'rup', x: S.ptr.x, y: S.ptr.y, right: e.button === 2, clicks: e.detail || 1, ...press })
      S.held = null
      S.pressId = null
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
        P.setTarget(t)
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
      P.step(e.key === 'ArrowRight' ? 1 : -1)
      return
    }
    if (S.mode !== 0) return
    const key = L.matchHotkey(e, S.keys)
    if (key) {
      e.preventDefault()
      P.executeKey(key, false, '')
    }
  })


  Object.assign(P, { setMode, sendPtrMove })
})()
