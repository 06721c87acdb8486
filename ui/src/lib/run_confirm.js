// Quick-open files with a "#!run" line that came with an imported, downloaded
// or example room wait for the operator's confirmation before they run; the
// core lists them (list_unconfirmed_run_files) for the current room.

export const RUN_NOTICE = '以下快捷打开文件来自导入的直播间，确认前不会运行：'
export const ROOM_TOP_LABEL = '（直播间目录）'
export const RUN_LIST_BAD = '待确认列表无法读取：回答格式不对'

// The core's answer as rows for the notice: { rows: [{ key, section, file,
// command }], error }. Entries without a file name are dropped; an answer that
// is not a list is an error (nothing is shown as confirmed by accident).
export function runListRows(answer) {
  if (answer == null) return { rows: [], error: '' }
  if (!Array.isArray(answer)) return { rows: [], error: RUN_LIST_BAD }
  const rows = []
  const seen = new Set()
  for (const e of answer) {
    if (!e || typeof e !== 'object') continue
    const file = typeof e.file === 'string' ? e.file : ''
    if (!file) continue
    const section = typeof e.section === 'string' ? e.section : ''
    const key = section + '\u0000' + file
    if (seen.has(key)) continue
    seen.add(key)
    rows.push({ key, section, file, command: typeof e.command === 'string' ? e.command : '' })
  }
  return { rows, error: '' }
}

// A rejected call's reason as the notice's text.
export function runListError(reason) {
  const text = reason instanceof Error ? reason.message : String(reason ?? '')
  return text || '待确认列表无法读取'
}
