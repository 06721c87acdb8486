// The room editor's rules on the sections and items of the room answer
// (SectionDto / ItemDto records, edited in place). Pure functions.

const LEADING_NUMBER = /^[0-9]+[.\s]\s*/

// A title without one leading number (digits followed by a point or a
// blank, and the blanks after them), trimmed.
export function titleWithoutNumber(title) {
  return String(title ?? '').replace(LEADING_NUMBER, '').trim()
}

export function numberedTitle(index, title) {
  return `${String(index + 1).padStart(4, '0')} ${titleWithoutNumber(title)}`
}

// Rewrites every title as its 1-based position padded to four digits.
export function renumber(sections) {
  sections.forEach((sec, i) => {
    const t = numberedTitle(i, sec.title)
    if (sec.title !== t) sec.title = t
  })
}

// The group name of a title: '' unless it holds "#" or "＃"; then the title
// without a leading number cut at the first of them, trimmed.
export function groupName(title) {
  const t = String(title ?? '')
  if (!/[#＃]/.test(t)) return ''
  const bare = t.replace(/^[0-9]+\.?\s*/, '')
  return bare.split(/[#＃]/)[0].trim()
}

// Runs of consecutive sections with the same non-empty group name:
// [{ name, start, length }] for every run of two or more.
export function groupRuns(sections) {
  const runs = []
  let i = 0
  while (i < sections.length) {
    const name = groupName(sections[i].title)
    let j = i + 1
    if (name) while (j < sections.length && groupName(sections[j].title) === name) j++
    if (name && j - i >= 2) runs.push({ name, start: i, length: j - i })
    i = j
  }
  return runs
}

// What the section list shows, in order: a section, or a folded run as one row.
export function visibleRows(sections, folded) {
  const rows = []
  const runs = groupRuns(sections)
  const runAt = new Map(runs.map((r) => [r.start, r]))
  for (let i = 0; i < sections.length; i++) {
    const run = runAt.get(i)
    if (run && folded.has(run.name)) {
      rows.push({ kind: 'folded', run })
      i += run.length - 1
      continue
    }
    rows.push({ kind: 'section', si: i, runHead: run || null })
  }
  return rows
}

function ending(name) {
  const s = String(name ?? '').toLowerCase()
  const dot = s.lastIndexOf('.')
  return dot < 0 ? '' : s.slice(dot + 1)
}
const PICTURE = ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp']
const PLAYABLE = ['mp4', 'mov', 'webm', 'm4v', 'avi', 'mkv', 'mp3', 'wav', 'm4a', 'aac', 'ogg']
const SOUND = ['mp3', 'wav', 'm4a', 'aac', 'ogg', 'flac']
const VIDEO = ['mp4', 'mov', 'webm', 'm4v', 'avi', 'mkv', 'wmv']
export const isPicture = (f) => PICTURE.includes(ending(f))
export const isPlayable = (f) => PLAYABLE.includes(ending(f))
export const isSound = (f) => SOUND.includes(ending(f))
export const isVideo = (f) => VIDEO.includes(ending(f))
export const isOpenFile = (f) => ending(f) === 'open'
export const isLinkable = (files) => (files || []).some(isPicture) && (files || []).some(isSound)
export const hasPlayable = (item) => (item.files || []).some(isPlayable)

export function itemType(item) {
  const files = item.files || []
  if (files.length === 0 && String(item.desc ?? '').trim() !== '') return 'state'
  const typeVideo = ['mp4', 'mov', 'webm', 'm4v', 'avi', 'mkv']
  if (files.some((f) => typeVideo.includes(ending(f)))) return 'video'
  const typeSound = ['mp3', 'wav', 'm4a', 'aac', 'ogg']
  const pic = files.some(isPicture)
  const snd = files.some((f) => typeSound.includes(ending(f)))
  if (pic && snd) return 'image+audio'
  if (snd) return 'audio'
  return 'image'
}
export const TYPE_LABELS = { state: '🎛️ 状态', video: '视频', audio: '音频', 'image+audio': '图+音', image: '图片' }

export function stem(file) {
  const f = String(file ?? '')
  const dot = f.lastIndexOf('.')
  return dot <= 0 ? (dot === 0 ? '' : f) : f.slice(0, dot)
}

// A file's kind as its chip shows it beside the name.
export function fileKindIcon(file) {
  if (isPicture(file)) return '🖼'
  if (isVideo(file)) return '🎬'
  if (isSound(file)) return '🎵'
  if (isOpenFile(file)) return '🔗'
  return '📄'
}

// A file name as [the part a narrow chip may cut, the ending it keeps]: the
// ending from the last dot ("上方固定条" and ".mp3"); a name without one, or
// a dot-file, is all first part.
export function nameParts(file) {
  const f = String(file ?? '')
  const dot = f.lastIndexOf('.')
  return dot <= 0 ? [f, ''] : [f.slice(0, dot), f.slice(dot)]
}

export function newSection() {
  return {
    title: '新小节', script: '', path: '', self_control: '点击显示', when_next_show: '不再显示',
    come_in_key: '', auto_play: false, auto_advance: false, locked: false, collapsed: false,
    enabled: true, has_recording: false, items: [],
  }
}

export function newItem(items) {
  return {
    id: (items ? items.length : 0) + 1, desc: '', hotkey: '', files: [], origins: [], muted: null,
    loop_play: false, restart_on_show: true, pull: [], exclude: [], pull_on_hide: [], exclude_on_hide: [],
    linked: true, insert_play: false, anim_id: null, subtitle: true, sfx_in: null, sfx_out: null,
    enabled: true, disappear_on_end: false, has_dub_text: false, has_cue: false, has_time_cue: false,
  }
}

// The folder name of a section: its path, or for an unsaved one its title
// without a leading number and point, or "小节".
export function sectionFolder(sec) {
  if (String(sec.path ?? '').trim() !== '') return sec.path
  const t = String(sec.title ?? '').replace(/^[0-9]+\.?\s*/, '').trim()
  return t || '小节'
}

// Why automatic play cannot be turned on in a section ([] when it can).
export function autoPlayProblems(sec) {
  const out = []
  const items = sec.items || []
  if (items.length === 0) out.push('· 本节还没有素材')
  if (String(sec.self_control ?? '').includes('自动'))
    out.push(`· 显示规则是"${sec.self_control}"（按时间切换，与自动播放冲突）`)
  if (items.some((it) => it.loop_play)) out.push('· 有素材设了「循环」（循环不会结束，会卡在那里）')
  if (items.some((it) => !hasPlayable(it))) out.push('· 有素材没有声音（纯图片 / 空素材没有播放结束点，会卡在那里）')
  return out
}

export function autoPlayRefusal(problems) {
  return `本小节不满足「自动播放」的条件，暂时不能开启：\n\n${problems.join('\n')}\n\n自动播放要求本节每个素材都能「播完」。请：去掉循环、把显示规则改成非自动类、并给每个素材都配上声音，满足后再勾选。`
}

// The toast for main files used twice within one section, or '' when none.
export function duplicateMainFilesToast(sections) {
  const found = []
  for (const sec of sections) {
    const seen = new Set()
    const twice = new Set()
    for (const it of sec.items || []) {
      const f = (it.files || [])[0]
      if (!f) continue
      if (seen.has(f)) twice.add(f)
      seen.add(f)
    }
    for (const f of twice) found.push(`「${sec.title}」的 ${f}`)
  }
  if (found.length === 0) return ''
  return '⚠️ 有素材主文件重名、显示位置会共用，建议改名区分：' + found.slice(0, 3).join('；')
}

// An ASCII comma would split an item line of the outline.
export const COMMA_TEXT_TOAST = '不能用英文逗号「,」（大纲用它分隔字段），请用中文逗号「，」'
export const hasAsciiComma = (s) => String(s ?? '').includes(',')

// Disabled content that packing leaves out unless asked: disabled sections,
// and disabled items of enabled sections.
export function disabledCounts(sections) {
  let secs = 0
  let items = 0
  for (const sec of sections) {
    if (sec.enabled === false) {
      secs++
      continue
    }
    for (const it of sec.items || []) if (it.enabled === false) items++
  }
  return { sections: secs, items }
}

// Items with insert_play, in section and item order.
export function insertBin(sections) {
  const out = []
  sections.forEach((sec, si) =>
    (sec.items || []).forEach((it, ii) => {
      if (it.insert_play) out.push({ si, ii, item: it })
    }),
  )
  return out
}

export function itemName(it) {
  return String(it.desc ?? '').trim() || (it.files || [])[0] || it.hotkey || '素材'
}

// Section link button: true when every linkable item is linked.
export function sectionAllLinked(sec) {
  const linkable = (sec.items || []).filter((it) => isLinkable(it.files))
  return linkable.length > 0 && linkable.every((it) => it.linked)
}

export function moveInList(list, from, to) {
  if (to < 0 || to >= list.length) return false
  const [x] = list.splice(from, 1)
  list.splice(to, 0, x)
  return true
}

export function deepCopy(v) {
  return v == null ? v : JSON.parse(JSON.stringify(v))
}
