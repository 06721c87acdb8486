// End-to-end: the editor at its own size, 960×680, in the real program, and
// the other views at theirs. An item's files read by name in its row (not
// cut down to a thumbnail or a clipped ✕); two files of one long name, both
// missing, still show each its kind and ending; no short label of any view or
// editor dialog (button, tab, badge, option name, heading) breaks inside its
// words, and no text of the AI-services view breaks inside a word (a line
// ends at a blank or a punctuation mark) on any of its tabs, at its window's
// size and at 960×680; the settings of a dialog or of that view (a slider's
// value and the next label) do not run into each other on one line.
// Views are loaded into the settings window as theme_contrast.e2e.mjs does,
// at their own window sizes.
//
// Usage: node editor_labels.e2e.mjs --velmora PATH
import assert from 'node:assert/strict'
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import {
  BOUND_MS,
  waitFor,
  argValue,
  clickText,
  closeDialog,
  openView,
  openSettingsPage,
  programWithRoom,
  processGroup,
  runScript,
} from './harness.mjs'

const exe = argValue('--velmora')
if (!exe) {
  console.error('usage: editor_labels.e2e.mjs --velmora PATH')
  process.exit(2)
}

const OUTLINE = [
  '# 直播间_A 大纲',
  '',
  '## 0001 开场',
  '欢迎来到直播间 %logo%',
  '@path:one',
  '@expanded:开',
  '@keys:',
  '\t1=片头,ctrl+alt+a,logo.png,logo.mp3,默认播放',
  '\t2=视频,ctrl+alt+c,clip.mp4,循环,播完消失',
  '\t3=固定条,ctrl+alt+d,上方固定条.png,上方固定条.mp3,默认播放',
  '',
].join('\n')
const { root, env, port, roomDir } = await programWithRoom('labels', 'A', OUTLINE, { settings_win: [0, 0, 960, 680] })
mkdirSync(join(roomDir, 'one'), { recursive: true })
for (const f of ['logo.png', 'logo.mp3', 'clip.mp4']) writeFileSync(join(roomDir, 'one', f), 'x')

const { start, stopAll } = processGroup(env)

// Runs in the page: labels under `scope` drawn over more than one line, and
// labels of one dialog that run into each other on a line.
function labelFaults(scope) {
  const faults = []
  const root = scope ? document.querySelector(scope) : document
  if (!root) return [`nothing under ${scope}`]
  // Lines of the text directly in `el` (not in its inputs or nested blocks).
  const lines = (el) => {
    const tops = new Set()
    for (const node of el.childNodes) {
      if (node.nodeType !== Node.TEXT_NODE || !node.textContent.trim()) continue
      const r = document.createRange()
      r.selectNodeContents(node)
      for (const rect of r.getClientRects()) if (rect.width > 0.5) tops.add(Math.round(rect.top + rect.height / 2))
    }
    return [...tops].sort((a, b) => a - b).filter((t, k, all) => k === 0 || t - all[k - 1] > 3).length
  }
  const own = (el) => [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join('').trim()
  const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden'
  const LABELS = 'button, th, legend, h3, h4, label, .tab, .badge, .name, .label, .no-key, .current-tag, .nav-title, b'
  for (const el of root.querySelectorAll(LABELS)) {
    const text = own(el)
    // Short labels only: a sentence may wrap, a name or a button may not.
    if (!text || [...text].length > 12 || !shown(el)) continue
    if (lines(el) > 1) faults.push(`«${text}» (${el.tagName.toLowerCase()}${el.className ? '.' + el.className : ''}) on ${lines(el)} lines`)
  }
  for (const box of root.querySelectorAll('.modal-box, .llm .pane')) {
    const labels = [...box.querySelectorAll('label')].filter(shown)
    for (let k = 1; k < labels.length; k++) {
      const a = labels[k - 1].getBoundingClientRect()
      const b = labels[k].getBoundingClientRect()
      const sameLine = Math.abs(a.top + a.height / 2 - (b.top + b.height / 2)) < 4
      if (sameLine && b.left >= a.left && b.left - a.right < 4)
        faults.push(`«${labels[k - 1].textContent.trim()}» runs into «${labels[k].textContent.trim()}»`)
    }
  }
  return faults
}

// Runs in the page: the files of item row `k`, each with its name, whether
// the name reads whole inside its cell, the kind mark shown before it (a
// thumbnail counts as 🖼) and the ending, if that shows whole.
function fileNames(k) {
  const row = document.querySelectorAll('tr.item-row')[k]
  const cell = row.querySelector('td.files').getBoundingClientRect()
  const inCell = (el) => {
    const r = el.getBoundingClientRect()
    return r.width > 0 && r.left >= cell.left - 0.5 && r.right <= cell.right + 0.5
  }
  const clipped = (el) => el.scrollWidth > el.clientWidth + 1
  return [...row.querySelectorAll('.chip')].map((chip) => {
    const name = chip.querySelector('.fname')
    const parts = [...name.querySelectorAll('*')].filter((el) => el.children.length === 0)
    const kind = chip.querySelector('.kind, .thumb')
    const ending = chip.querySelector('.ext')
    return {
      name: name.textContent,
      whole: inCell(name) && !clipped(name) && parts.every((el) => !clipped(el)),
      missing: !!chip.querySelector('.warn') && inCell(chip.querySelector('.warn')),
      kind: kind && inCell(kind) ? (kind.tagName === 'IMG' ? '🖼' : kind.textContent) : '',
      ending: ending && inCell(ending) && !clipped(ending) ? ending.textContent : '',
    }
  })
}

// Runs in the page: the places where a line of text under `scope` ends inside
// a word, between two letters, digits or CJK characters (a line may end at a
// blank or a punctuation mark only).
function wordBreaks(scope) {
  const WORD = /[\p{L}\p{N}]/u
  const faults = []
  const walker = document.createTreeWalker(document.querySelector(scope), NodeFilter.SHOW_TEXT)
  const range = document.createRange()
  for (let node; (node = walker.nextNode()); ) {
    const text = node.textContent
    const el = node.parentElement
    if (!text.trim() || !el.getClientRects().length || getComputedStyle(el).visibility === 'hidden') continue
    let last = null
    for (let i = 0; i < text.length; ) {
      const ch = String.fromCodePoint(text.codePointAt(i))
      range.setStart(node, i)
      range.setEnd(node, i + ch.length)
      i += ch.length
      const rect = [...range.getClientRects()].find((r) => r.width > 0)
      if (!rect) continue
      const mid = rect.top + rect.height / 2
      if (last && mid - last.mid > 3 && WORD.test(last.ch) && WORD.test(ch)) {
        const at = i - ch.length
        faults.push(`«${text.slice(Math.max(0, at - 6), at)}/${text.slice(at, at + 6)}» (${el.tagName.toLowerCase()}${el.className ? '.' + el.className : ''})`)
      }
      last = { ch, mid }
    }
  }
  return faults
}

const settle = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))

await runScript(async (held) => {
  const opened = await openSettingsPage(start, exe, port)
  held.browser = opened.browser
  const { page, cdp } = opened
  await page.waitForSelector('tr.item-row', { timeout: BOUND_MS })
  assert.deepEqual(await page.evaluate(() => [innerWidth, innerHeight]), [960, 680])
  await settle(page)
  const faults = []

  // The row's files by name.
  const names = await page.evaluate(fileNames, 0)
  assert.deepEqual(names.map((n) => n.name), ['logo.png', 'logo.mp3'])
  for (const n of names) if (!n.whole) faults.push(`the file name «${n.name}» is cut in its row`)
  // Two files of one long name, both missing: each shows the mark, its kind
  // and its ending, so picture and sound differ without hovering.
  const twins = await page.evaluate(fileNames, 2)
  assert.deepEqual(
    twins.map((n) => [n.name, n.missing, n.kind, n.ending]),
    [
      ['上方固定条.png', true, '🖼', '.png'],
      ['上方固定条.mp3', true, '🎵', '.mp3'],
    ],
  )

  faults.push(...(await page.evaluate(labelFaults, null)).map((f) => `editor: ${f}`))
  const dialogs = [
    ['🎬 动效模板', '.settings-view button', async () => clickText(page, '.modal-box button', '＋ 新建模板')],
    ['⚙ 埋点定位', '.settings-view button'],
    ['🎨 字幕样式', '.settings-view button'],
    ['入', 'tr.item-row td.sfx button'],
    ['', 'tr.item-row td:nth-child(19) button'], // 拉起: the link picker
    ['＋ 网页 / 程序', '.settings-view button'],
    ['📦 打包到本地', '.settings-view button'],
  ]
  for (const [label, sel, then] of dialogs) {
    await clickText(page, sel, label)
    await waitFor(`the dialog of ${label || sel}`, () => page.evaluate(() => !!document.querySelector('.modal-box')))
    if (then) await then()
    await settle(page)
    faults.push(...(await page.evaluate(labelFaults, '.modal-box')).map((f) => `dialog ${label || sel}: ${f}`))
    await closeDialog(page)
  }

  // The other views at their windows' sizes.
  const views = [
    ['?view=llm', '.tab', 700, 640],
    ['?view=llm', '.tab', 960, 680],
    ['?view=multi', 'input.token', 720, 640],
    ['?view=diag', '.report', 560, 480],
  ]
  for (const [query, ready, width, height] of views) {
    await cdp.send('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 0, mobile: false })
    await openView(page, query, ready)
    const tabs = query === '?view=llm' ? await page.evaluate(() => document.querySelectorAll('.tab').length) : 1
    for (let t = 0; t < tabs; t++) {
      if (query === '?view=llm') await page.evaluate((k) => document.querySelectorAll('.tab')[k].click(), t)
      await settle(page)
      const at = `${query} ${width}×${height} ${t + 1}`
      faults.push(...(await page.evaluate(labelFaults, null)).map((f) => `${at}: ${f}`))
      if (query === '?view=llm') faults.push(...(await page.evaluate(wordBreaks, '.llm')).map((f) => `${at}: a line ends inside a word at ${f}`))
    }
  }
  assert.deepEqual(faults, [], `${faults.length} labels do not read:\n${faults.join('\n')}`)
  console.error('ok: the row names its files and no label breaks inside its words at the windows\' own sizes')
}, { stopAll, root })
