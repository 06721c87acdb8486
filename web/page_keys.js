// The key panel under the script: the current section's keys with their on
// states and pause buttons, whose remaining times count down on the page.
;(() => {
  'use strict'
  const P = RemotePage
  const { L, S, $, ls, el } = P

  // The panel's buttons, by key, without the remaining times (those only move
  // the countdowns, below).
  function models() {
    const s = S.sections[S.cur]
    const apKey = S.autoplay ? S.autoplay.item_key : null
    return s ? s.keys.map((key) => L.keyButtonModel(key, S.keys[key], apKey)) : []
  }
  const withoutRemain = (m) => (m.pause && !m.pause.disabled ? { ...m, pause: { ...m.pause, remain: null } } : m)
  P.zone('keypanel', () => {
    const s = S.sections[S.cur]
    return JSON.stringify([S.outlineGen, S.outlineState, S.cur, ls.getItem('tg_keyshidden') === '1', s ? s.title : null,
      models().map(withoutRemain)])
  }, drawKeyPanel)
  function drawKeyPanel() {
    $('keypanel').classList.toggle('hidden', ls.getItem('tg_keyshidden') === '1')
    const title = $('kptitle')
    const grid = $('kpgrid')
    S.timers = []
    if (S.outlineState !== 'loaded') {
      title.textContent = ''
      grid.replaceChildren()
      return
    }
    const s = S.sections[S.cur]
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
    const ms = models()
    grid.replaceChildren(
      ...s.keys.map((key, n) => {
        const m = ms[n]
        const face = (extra) => [el('span', { cls: 'tag', text: m.pretty + ' ' }), (m.icon || '') + ' ', el('span', { text: m.label }), extra || '']
        if (m.kind === 'invalid') return el('div', { cls: 'kb' }, el('button', { disabled: true }, ...face()))
        if (m.kind === 'group')
          return el('div', { cls: 'kb' }, el('button', { cls: m.on ? 'on' : '', disabled: true }, ...face()),
            el('button', { text: m.toggle, title: m.toggleHint, onclick: () => P.executeKey(key, m.hide, '') }))
        const kids = []
        if (m.kind === 'split') {
          kids.push(el('button', { cls: m.parts[0].on ? 'on' : '', onclick: () => P.executeSound(key, 'image') }, ...face()),
            el('button', { cls: m.parts[1].on ? 'on' : '', text: '🔊', onclick: () => P.executeSound(key, 'sound') }),
            el('button', { cls: m.parts[2].on ? 'on' : '', text: '🖼＋🔊', onclick: () => P.executeSound(key, 'both') }))
        } else {
          // A shown binding or state item hides on a tap, as it is when tapped.
          const hides = m.kind === 'binding' || m.kind === 'state'
          kids.push(el('button', { cls: m.on ? 'on' : '', onclick: () => P.executeKey(key, hides && S.keys[key]?.visible === true, '') }, ...face()))
        }
        if (m.pause !== undefined && m.pause !== null) kids.push(pauseButton(key, m.pause))
        return el('div', { cls: 'kb' }, ...kids)
      }),
    )
  }
  function pauseButton(key, p) {
    if (p.disabled) return el('button', { cls: 'pp', disabled: true, title: '没有正在播放的媒体', text: '⏸' })
    const t = el('div', { text: L.fmtCountdown(p.remain) })
    S.timers.push({ el: t, key, remain: p.remain, paused: p.paused, at: Date.now() })
    return el('button', {
      cls: 'pp',
      onclick: () => {
        // The item by its indexes and its cue key: a state older than the room's is refused.
        P.sendAction({ action: 'play', cmd: p.paused ? 'resume' : 'pause', s: p.s, i: p.i, item_key: key })
        P.fetchStateSoon(150)
      },
    }, t, el('div', { text: p.paused ? '▶' : '⏸' }))
  }

  // Every state sets the countdowns to the remaining times it reports.
  P.zone('countdowns', () => String(S.stateSeq), () => {
    const now = Date.now()
    for (const t of S.timers) {
      const e = S.keys[t.key]
      if (!e || typeof e.remain !== 'number') continue
      t.remain = e.remain
      t.paused = e.paused === true
      t.at = now
    }
    tick()
  })
  function tick() {
    const now = Date.now()
    for (const t of S.timers) {
      if (!t.el.isConnected) continue
      const left = t.paused ? t.remain : Math.max(0, t.remain - (now - t.at) / 1000)
      t.el.textContent = L.fmtCountdown(left)
    }
    S.timers = S.timers.filter((t) => t.el.isConnected)
  }
  setInterval(tick, 250)
})()
