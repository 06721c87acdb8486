// The multi-machine target bar of a controller: "全部" and one chip per peer,
// Alt+digit, and the peers that refuse this machine's control token (learned
// from every peer-state answer, which names them).
;(() => {
  'use strict'
  const P = RemotePage
  const { S, $, el, toast } = P

  const peerName = (p) => String(p.name || p.addr || '')
  P.zone('targetbar', () => JSON.stringify([S.multi.isController, S.multi.target, S.multi.peers, S.multi.refused]), () => {
    const bar = $('targetbar')
    if (!S.multi.isController) {
      bar.hidden = true
      return
    }
    bar.hidden = false
    const peers = S.multi.peers
    const kids = [el('span', { text: '🎛 目标' }), chip('all', '全部', '广播到所有受控机 (Alt+0)', false)]
    peers.forEach((p, i) => {
      const refused = S.multi.refused.includes(i)
      const hint = (p.group ? '[' + p.group + '] ' : '') + String(p.addr || '') + '  (Alt+' + (i + 1) + ')'
      kids.push(chip(i, peerName(p) + (refused ? ' ⚠口令不一致' : ''),
        refused ? hint + '\n口令不一致：这台受控机拒绝了本机的「控制口令」，发给它的操作没有执行。两台填同样的口令（或受控机留空）。' : hint,
        refused))
    })
    if (!peers.length) kids.push(el('span', { cls: 'tag', text: '（未配置受控机：软件「设置 → 多机中控」里添加）' }))
    bar.replaceChildren(...kids)
  })
  function chip(target, text, title, refused) {
    return el('button', {
      cls: 'chip' + (S.multi.target === target ? ' sel' : '') + (refused ? ' refused' : ''),
      text,
      title,
      onclick: () => setTarget(target),
    })
  }
  function setTarget(t) {
    S.multi.target = t
    P.drawZones()
    P.fetchState()
  }
  // `refused`: the peer positions the controller's last answer named. A peer
  // newly among them has just refused a tap: say so at once.
  function noteRefusedPeers(refused) {
    if (!S.multi.isController) return
    const fresh = refused.filter((i) => !S.multi.refused.includes(i) && S.multi.peers[i])
    S.multi.refused = refused
    if (fresh.length)
      toast('⚠ 口令不一致：' + fresh.map((i) => '「' + peerName(S.multi.peers[i]) + '」').join('') + '拒绝了本机的控制口令，操作没有执行')
    P.drawZones()
  }

  Object.assign(P, { setTarget, noteRefusedPeers })
})()
