// The settings panel (⚙): room, takes, show/hide all, the outline view, the
// key panel, font size, colours and the pointer's options. Colour pickers and
// sliders keep their own values.
;(() => {
  'use strict'
  const P = RemotePage
  const { L, S, $, ls, el, toast } = P

  function anyVisible() {
    return Object.values(S.keys).some((e) => e && e.kind !== 'scene' && e.visible === true)
  }
  // The panel is built when opened (and for another view or font size); the
  // room select, the takes row and the show-all button are zones of their own
  // inside it, so a state leaves the rest (and the focus) alone.
  let panelDraws = 0
  const slot = (name) => $('settings').querySelector('[data-slot="' + name + '"]')
  P.zone('settings', () => (S.settingsOpen ? JSON.stringify([P.viewMode(), ls.getItem('tg_font')]) : ''), () => {
    panelDraws++
    const p = $('settings')
    p.hidden = !S.settingsOpen
    if (!S.settingsOpen) return p.replaceChildren()
    const views = [['accordion', '手风琴'], ['paged', '翻页'], ['twoblock', '上下两块']].map(([v, cap]) =>
      el('button', { cls: P.viewMode() === v ? 'on' : '', text: cap, onclick: () => { ls.setItem('tg_viewmode', v); P.enterSection() } }))
    const font = Number(ls.getItem('tg_font')) || 15
    const setFont = (n) => { ls.setItem('tg_font', String(Math.min(60, Math.max(11, n)))); applyPrefs(); P.drawZones() }
    const keysShown = (v) => () => { ls.setItem('tg_keyshidden', v); P.drawZones() }
    p.replaceChildren(
      el('h3', { text: '⚙ 设置' }),
      row('切换直播间', '换一个直播间 / 场景的大纲与素材（手机、电脑都在这里切）', el('span', { 'data-slot': 'room' })),
      el('div', { 'data-slot': 'takes' }),
      row('全部图片 / 音视频', '一键显隐直播电脑上的所有内容', el('span', { 'data-slot': 'all' })),
      row('大纲方式', '手风琴＝带目录可跳转；翻页＝上/下节；上下两块＝手机最简，点下面大块走下一个埋点', ...views),
      row('本节按钮栏', '底部那排快捷键按钮（第一个是本节呼出键）——隐藏可让直播稿视野更大',
        el('button', { text: '显示', onclick: keysShown('0') }), el('button', { text: '隐藏', onclick: keysShown('1') })),
      row('直播稿字号', '本机查看大小，不影响其他端', el('button', { text: 'A−', onclick: () => setFont(font - 1) }), ' ' + font + ' ',
        el('button', { text: 'A+', onclick: () => setFont(font + 1) })),
      colorRow('整页底色', '整个网页的背景色（本机，不影响其他端）', 'tg_bg'),
      colorRow('提词区底色', '直播稿正文那一块的底色（护眼；本机，不影响其他端）', 'tg_scriptbg'),
      colorRow('提词区文字色', '直播稿正文的文字颜色（护眼；本机，不影响其他端）', 'tg_scriptfg'),
      penRows(),
      el('button', { text: '关闭', onclick: () => { S.settingsOpen = false; P.drawZones() } }),
    )
  })
  P.zone('settings.room', () => (S.settingsOpen ? JSON.stringify([panelDraws, S.scenes, S.currentScene]) : ''), () => {
    if (!S.settingsOpen) return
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
      P.sendAction({ action: 'scene', target: sel.value })
      toast('已切换到：' + sel.value)
      P.fetchStateSoon(200)
    })
    slot('room').replaceChildren(sel)
  })
  P.zone('settings.takes', () => (S.settingsOpen ? JSON.stringify([panelDraws, S.take, S.currentScene === null, S.multi.isController]) : ''), () => {
    if (S.settingsOpen) slot('takes').replaceChildren(takesRow())
  })
  P.zone('settings.all', () => {
    if (!S.settingsOpen) return ''
    return JSON.stringify([panelDraws, anyVisible(), !!(S.toggleAllKey && S.keys[S.toggleAllKey]), S.toggleAllKey, S.currentScene === null])
  }, () => {
    if (!S.settingsOpen) return
    const shown = anyVisible()
    const toggleAll = el('button', {
      cls: shown ? 'on' : '',
      text: S.currentScene === null ? '全部显示 / 隐藏' : shown ? '✅ 显示中 · 点击全部隐藏' : '📷 已隐藏 · 点击全部显示',
      onclick: () => S.toggleAllKey && P.executeKey(S.toggleAllKey, false, ''),
    })
    if (!S.toggleAllKey || !S.keys[S.toggleAllKey]) toggleAll.style.opacity = '.5'
    slot('all').replaceChildren(toggleAll)
  })
  function row(title, sub, ...controls) {
    return el('div', { cls: 'row' }, el('div', { text: title }), el('div', { cls: 'sub', text: sub }), el('div', {}, ...controls))
  }
  function colorRow(title, sub, key) {
    const input = el('input', { type: 'color', value: ls.getItem(key) || '#000000' })
    input.addEventListener('input', () => {
      ls.setItem(key, input.value)
      applyPrefs()
    })
    const reset = () => {
      ls.removeItem(key)
      input.value = '#000000'
      applyPrefs()
    }
    return row(title, sub, input, el('button', { text: '恢复默认', onclick: reset }))
  }
  function takesRow() {
    const t = S.take
    const active = t && t.active === true
    const help = () =>
      P.alertBox('🎬 场次组合 怎么用', '给小节标题命名成「组名#副本」——同一「组名」下的多个「#副本」会被自动排列组合成多套「场次」。\n\n例如：\n  0001 开场#A、0002 开场#B（两个开场版本）\n  0003 互动#甲、0004 互动#乙（两个互动版本）\n→ 自动组成 2×2 = 4 套场次。开播前一键【🎲随机】/【下一场】，同样内容每场不重样（防雷同限流 + 凑时长）。\n\n（当前直播间还没有这样命名的小节，所以只有一种组合、暂无需切换。）')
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
      P.sendAction({ action: 'take', op: r.op, index: r.index })
      P.fetchStateSoon(200)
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
    const o = P.ptrOpts()
    const mk = (key, type, attrs, fmt) => {
      const input = el('input', { type, ...attrs, value: String(o[key]) })
      const out = el('span', { text: fmt ? fmt(o[key]) : '' })
      input.addEventListener('input', () => {
        ls.setItem(key, input.value)
        if (fmt) out.textContent = fmt(input.value)
        if (S.mode === 1) P.sendPtrMove(true)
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
    S.settingsOpen = !S.settingsOpen
    P.drawZones()
  })
  function applyPrefs() {
    const r = document.documentElement.style
    r.setProperty('--font', (Number(ls.getItem('tg_font')) || 15) + 'px')
    r.setProperty('--bg', ls.getItem('tg_bg') || '#1a1a2e')
    r.setProperty('--script-bg', ls.getItem('tg_scriptbg') || '#16213e')
    r.setProperty('--script-fg', ls.getItem('tg_scriptfg') || '#a0a0c0')
  }

  Object.assign(P, { applyPrefs })
})()
