// SubRip text -> subtitle cues ({ start, end, text }, seconds), and the line
// showing at a time.

const TIME = /(\d+):(\d+):(\d+)[,.](\d+)/g

function seconds(m) {
  return Number(m[1]) * 3600 + Number(m[2]) * 60 + Number(m[3]) + Number(m[4]) / 1000
}

// Blocks are split at blank lines. In a block, the first line holding "-->"
// gives start and end; the lines after it, joined by one space and trimmed,
// give the text. Blocks without such a line, with unreadable times or with an
// empty text are skipped. Order is kept as written.
export function parseSrt(text) {
  if (typeof text !== 'string' || text === '') return []
  const cues = []
  const lines = text.replace(/^\uFEFF/, '').split(/\r\n|\r|\n/)
  let block = []
  const flush = () => {
    const at = block.findIndex((l) => l.includes('-->'))
    if (at >= 0) {
      const times = [...block[at].matchAll(TIME)]
      const body = block
        .slice(at + 1)
        .join(' ')
        .trim()
      if (times.length >= 2 && body !== '') cues.push({ start: seconds(times[0]), end: seconds(times[1]), text: body })
    }
    block = []
  }
  for (const line of lines) {
    if (line.trim() === '') flush()
    else block.push(line)
  }
  flush()
  return cues
}

// Text of the first cue with start <= t <= end, else "".
export function subtitleAt(cues, t) {
  if (!Number.isFinite(t)) return ''
  for (const c of cues) if (c.start <= t && t <= c.end) return c.text
  return ''
}

// "[字幕诊断] ..." line: how the last cue's end compares with the media length.
export function subtitleDiagLine(duration, cues) {
  const lastEnd = cues[cues.length - 1].end
  return (
    `[字幕诊断] 媒体时长=${duration.toFixed(2)}s 字幕末句结束=${lastEnd.toFixed(2)}s ` +
    `比值=${(lastEnd / duration).toFixed(4)}(应≈1.00; >1=字幕整体偏晚) 句数=${cues.length}`
  )
}
