// The room editor's state and actions: the room answer's sections edited in
// place, the unsaved-edit generation, loading, saving and the room commands.
// Components reach it through inject('editor'). Single-threaded view code.

import { reactive } from 'vue'
import { currentWindow, invoke, message, openDialog, saveDialog } from './bridge.js'
import { createEditGeneration } from './edit_generation.js'
import { itemClaimOf, roomClaim, sectionClaim } from './claims.js'
import { defaultSubStyle, dropTemplate } from './editor_dialogs.js'
import { hotkeyProblem, renameHotkeyInLinks } from './hotkey.js'
import {
  COMMA_TEXT_TOAST,
  autoPlayProblems,
  autoPlayRefusal,
  deepCopy,
  duplicateMainFilesToast,
  groupName,
  hasAsciiComma,
  hasPlayable,
  isOpenFile,
  moveInList,
  newItem,
  newSection,
  numberedTitle,
  renumber,
  sectionFolder,
} from './room_edit.js'
import { hideMarker, insertAt, itemReference, showMarker } from './markers.js'
import { parseOpenFile } from './editor_dialogs.js'
import { runListError, runListRows } from './run_confirm.js'

export const TOAST_MS = 2600
export const LONG_TOAST_MS = 5200
export const FLASH_MS = 1800
export const CLOSE_QUESTION = '有未保存的改动，关闭会丢弃。继续？'
export const SWITCH_QUESTION = '有未保存的改动，切换会丢弃。继续？'
export const SAVE_FAILED_TITLE = '保存未完成 —— 已全部撤回（目录名未改）'
// download_sample_materials' answer when no download service is set: there is
// nothing to download, which is no failed download.
export const NO_SAMPLE_SERVICE = '没有设置下载服务，没有可下载的示例素材'

const FOLDED_KEY = 'velmora:foldedGroups:'

function readStorage(key) {
  try {
    return window.localStorage.getItem(key)
  } catch {
    return null
  }
}
function writeStorage(key, value) {
  try {
    window.localStorage.setItem(key, value)
  } catch {
    // a page without storage keeps the value for this session only
  }
}

// The item flags the program writes outside the editor's save.
const OUTSIDE_FLAGS = ['linked', 'loop_play']
const flagKey = (sec, it) => ((it.files || []).length && sec.path ? `${sec.path}/${it.files[0]}` : '')
// key -> value, for the keys only one value has.
function uniqueBy(values, keyOf) {
  const m = new Map()
  for (const v of values) {
    const k = keyOf(v)
    m.set(k, m.has(k) ? null : v)
  }
  for (const [k, v] of m) if (v === null) m.delete(k)
  return m
}

export function foreignEditsText(editedRoom, currentRoom) {
  return `⚠️ 直播间已切换为「${currentRoom}」；编辑器里是「${editedRoom}」未保存的改动（保存会被拒绝，可切回「${editedRoom}」再保存，或重新载入丢弃）`
}

export function createEditor() {
  const gen = createEditGeneration()
  let toastTimer = null
  let flashTimer = null
  let runListSeq = 0 // only the newest list answer is shown
  let subtitleSwitch = null // the master subtitle switch's last flip: { mark, flags } before it
  // The outside flags of each item as the editor last loaded or saved them.
  let savedFlags = new Map()
  function rememberSavedFlags(sections) {
    savedFlags = new Map()
    for (const sec of sections || [])
      for (const it of sec.items || []) {
        const key = flagKey(sec, it)
        if (key) savedFlags.set(key, Object.fromEntries(OUTSIDE_FLAGS.map((f) => [f, it[f]])))
      }
  }
  const ed = reactive({
    rooms: [],
    room: '',
    workspace: '',
    sections: [],
    selfControlOptions: [],
    reserved: [],
    subtitleOn: true,
    subtitleScreen: false,
    subStyle: defaultSubStyle(),
    slideshowLoop: false,
    stillSecs: 3,
    templates: [],
    sfx: [],
    runMarks: {},
    runList: { rows: [], error: '' }, // "#!run" files waiting for confirmation
    confirmingRun: '', // key of the row whose confirmation is under way
    dirty: false,
    saving: false,
    flash: false,
    status: '',
    toast: '',
    caret: {}, // section index -> caret position in its script
    folded: new Set(),
    loaded: false,
    peek: null, // the reference being peeked
    cueAdjust: null, // the cue key whose window is being positioned (⚙ 埋点定位)
    dialog: null, // { kind, si, ii, ... } of the open dialog
    foreignNote: '', // the room changed elsewhere while these edits were pending
    loadProblem: '', // why the room on air was loaded blank (its folder gone, its outline unreadable)
    graphic: readStorage('settings.graphicMode') === '1',
    scriptFont: Number(readStorage('settings.scriptFont')) || 12,
    guideSeen: readStorage('velmora_guide_seen') === '1',
  })

  function syncDirty() {
    ed.dirty = gen.dirty
  }

  function showRefusal(e) {
    ed.status = '✗ ' + e
  }

  const api = {
    state: ed,
    touch() {
      gen.touch()
      ed.status = ''
      syncDirty()
    },
    showToast(text, ms = TOAST_MS) {
      ed.toast = text
      if (toastTimer) clearTimeout(toastTimer)
      toastTimer = setTimeout(() => {
        ed.toast = ''
        toastTimer = null
      }, ms)
    },
    dismissGuide() {
      ed.guideSeen = true
      writeStorage('velmora_guide_seen', '1')
    },
    setGraphic(on) {
      ed.graphic = on
      writeStorage('settings.graphicMode', on ? '1' : '0')
    },
    setScriptFont(delta) {
      ed.scriptFont = Math.min(30, Math.max(10, ed.scriptFont + delta))
      writeStorage('settings.scriptFont', String(ed.scriptFont))
    },

    async load() {
      const r = await invoke('get_room')
      ed.rooms = r.rooms || []
      ed.room = r.name || ''
      ed.workspace = r.workspace || ''
      ed.sections = r.sections || []
      ed.loadProblem = typeof r.load_problem === 'string' ? r.load_problem : ''
      rememberSavedFlags(ed.sections)
      ed.selfControlOptions = r.self_control_options || []
      ed.reserved = r.reserved_hotkeys || []
      ed.subtitleOn = r.subtitle_on !== false
      ed.subtitleScreen = r.subtitle_screen === true
      ed.subStyle = { ...defaultSubStyle(), ...(r.subtitle_style || {}) }
      ed.slideshowLoop = !!r.slideshow_loop
      ed.stillSecs = Number(r.autocycle_secs) || 3
      let folded = []
      try {
        folded = JSON.parse(readStorage(FOLDED_KEY + ed.room) || '[]')
      } catch {
        folded = []
      }
      ed.folded = new Set(Array.isArray(folded) ? folded : [])
      try {
        const cfg = await invoke('get_app_config')
        if (cfg && Array.isArray(cfg.anim_templates)) ed.templates = cfg.anim_templates
      } catch {
        // the list stays as it was
      }
      renumber(ed.sections)
      gen.loaded()
      syncDirty()
      ed.foreignNote = ''
      ed.loaded = true
      api.readRunMarks()
      api.loadRunList()
    },

    // Asks the core which "#!run" files of the current room wait for
    // confirmation; never rejects (a failure shows its text in the notice).
    async loadRunList() {
      const seq = ++runListSeq
      let next
      try {
        next = runListRows(await invoke('list_unconfirmed_run_files'))
      } catch (e) {
        next = { rows: [], error: runListError(e) }
      }
      if (seq === runListSeq) ed.runList = next
    },
    async confirmRunFile(row) {
      if (ed.confirmingRun) return
      ed.confirmingRun = row.key
      try {
        // Confirmed only in the room the list shows (a switch meanwhile confirms nothing).
        await invoke('confirm_run_file', { section: row.section, file: row.file, room: ed.room })
      } catch (e) {
        api.showToast('确认运行未完成：' + runListError(e), LONG_TOAST_MS)
      } finally {
        ed.confirmingRun = ''
      }
      await api.loadRunList()
    },

    async readRunMarks() {
      const marks = {}
      for (const sec of ed.sections)
        for (const it of sec.items || []) {
          const main = (it.files || [])[0]
          if (!main || !isOpenFile(main)) continue
          try {
            marks[main] = parseOpenFile(await invoke('read_open_material', { sectionPath: sectionFolder(sec), filename: main })).run
          } catch {
            marks[main] = false
          }
        }
      ed.runMarks = marks
    },

    // Saves the whole section list; the room named is where the edits came from.
    async save() {
      if (ed.saving) return
      renumber(ed.sections)
      const dup = duplicateMainFilesToast(ed.sections)
      if (dup) api.showToast(dup, LONG_TOAST_MS)
      ed.saving = true
      ed.status = ''
      const token = gen.saveStarted()
      const sent = deepCopy(ed.sections)
      try {
        const failed = await invoke('save_room', { sections: sent, room: ed.room })
        gen.saveSucceeded(token)
        rememberSavedFlags(sent)
        syncDirty()
        ed.foreignNote = ''
        ed.status = '✓ 已保存'
        api.loadRunList()
        ed.flash = true
        if (flashTimer) clearTimeout(flashTimer)
        flashTimer = setTimeout(() => {
          ed.flash = false
        }, FLASH_MS)
        // The save may have given sections new folders: copy the paths back
        // by position, unless edits came meanwhile (their sections may have
        // moved).
        if (!ed.dirty) {
          try {
            const r = await invoke('get_room')
            ;(r.sections || []).forEach((s, i) => {
              if (ed.sections[i]) ed.sections[i].path = s.path
            })
          } catch {
            // paths stay; the next load brings them
          }
        }
        if (Array.isArray(failed) && failed.length)
          api.showToast('⚠️ 这些快捷键可能与系统或其他软件冲突、未生效：' + failed.join('、'), LONG_TOAST_MS)
      } catch (e) {
        ed.status = '✗ ' + e
        syncDirty()
        // The editor is ready again while the box is up: a box the operator
        // cannot reach never holds the save button at "保存中…".
        ed.saving = false
        await message(String(e), { title: SAVE_FAILED_TITLE, kind: 'warning' }).catch(() => {})
      } finally {
        ed.saving = false
      }
    },

    // A switch from elsewhere (tray, remote page) or a refresh.
    async onRoomChangedElsewhere(name) {
      if (!ed.dirty) {
        await api.load().catch((e) => {
          ed.status = '✗ ' + e
        })
        return
      }
      if (name) ed.foreignNote = name === ed.room ? '' : foreignEditsText(ed.room, name)
      await api.loadRunList()
    },

    // Flags written outside the editor ("velmora://links-updated": a link
    // switched from the phone, the loop from an overlay's control bar, a
    // mouse recording saved or cleared from the phone): the view shows them,
    // and its next save keeps them. Only a flag that differs from what the
    // editor last loaded or saved changed elsewhere: it is copied, found by
    // section folder and main file (unsaved edits may have moved items); a
    // flag the operator changed and has not saved yet stays.
    async takeFlagsFromElsewhere() {
      let r
      try {
        r = await invoke('get_room')
      } catch {
        return // the flags stay
      }
      if (r.name && r.name !== ed.room) return
      const theirs = r.sections || []
      const mineSections = uniqueBy(ed.sections.filter((sec) => sec.path), (sec) => sec.path)
      const mineItems = uniqueBy(
        ed.sections.flatMap((sec) => (sec.items || []).map((it) => [sec, it])).filter(([sec, it]) => flagKey(sec, it)),
        ([sec, it]) => flagKey(sec, it),
      )
      for (const sec of theirs) {
        const mine = mineSections.get(sec.path)
        if (mine) mine.has_recording = !!sec.has_recording
        for (const it of sec.items || []) {
          const key = flagKey(sec, it)
          if (!key) continue
          const base = savedFlags.get(key)
          const pair = mineItems.get(key)
          for (const f of OUTSIDE_FLAGS) if (pair && (!base || base[f] !== it[f])) pair[1][f] = it[f]
        }
      }
      rememberSavedFlags(theirs)
    },

    // --- immediate switches (only while clean) ------------------------------
    // A switch the core refuses ("设置无法保存：…" on a full disk) flips back,
    // and the refusal is shown in the status line.
    async sectionUi(si, undo) {
      const sec = ed.sections[si]
      if (ed.dirty) return
      await invoke('set_section_ui', {
        si, locked: !!sec.locked, collapsed: !!sec.collapsed, ...sectionClaim(ed.room, sec),
      }).catch((e) => {
        undo()
        showRefusal(e)
      })
    },
    toggleFold(si) {
      const sec = ed.sections[si]
      sec.collapsed = !sec.collapsed
      api.sectionUi(si, () => { sec.collapsed = !sec.collapsed })
    },
    toggleLock(si) {
      const sec = ed.sections[si]
      sec.locked = !sec.locked
      api.sectionUi(si, () => { sec.locked = !sec.locked })
    },
    async toggleItemLinked(si, ii) {
      const it = ed.sections[si].items[ii]
      it.linked = !it.linked
      if (ed.dirty) return api.touch()
      await invoke('set_item_linked', {
        si, ii, linked: it.linked, ...itemClaimOf(ed.room, ed.sections[si], it),
      }).catch((e) => {
        it.linked = !it.linked
        showRefusal(e)
      })
    },
    async toggleSectionLinked(si, linkable) {
      const items = ed.sections[si].items.filter((it) => linkable(it.files))
      const before = items.map((it) => it.linked)
      const value = items.some((it) => !it.linked)
      for (const it of items) it.linked = value
      if (ed.dirty) return api.touch()
      await invoke('set_section_linked', {
        sec: si, linked: value, ...sectionClaim(ed.room, ed.sections[si]),
      }).catch((e) => {
        items.forEach((it, k) => { it.linked = before[k] })
        showRefusal(e)
      })
    },

    // --- sections -----------------------------------------------------------
    addSection(after) {
      const at = after == null ? ed.sections.length : after + 1
      ed.sections.splice(at, 0, newSection())
      renumber(ed.sections)
      api.touch()
    },
    moveSection(si, delta) {
      if (moveInList(ed.sections, si, si + delta)) {
        renumber(ed.sections)
        api.touch()
      }
    },
    async deleteSection(si) {
      const sec = ed.sections[si]
      const ok = await message(
        `确定删除小节「${sec.title}」吗？\n（从大纲移除；磁盘上它的素材文件夹会保留、不删文件）`,
        { title: '删除小节', kind: 'warning', okLabel: '删除', cancelLabel: '取消' },
      )
      if (ok !== true) return
      ed.sections.splice(si, 1)
      renumber(ed.sections)
      api.touch()
    },
    setTitle(si, text) {
      ed.sections[si].title = numberedTitle(si, text)
      api.touch()
    },
    setAutoPlay(si, on) {
      const sec = ed.sections[si]
      if (!on) {
        sec.auto_play = false
        return api.touch()
      }
      const problems = autoPlayProblems(sec)
      if (problems.length) {
        sec.auto_play = false
        message(autoPlayRefusal(problems), { title: '暂不能开启自动播放', kind: 'warning' }).catch(() => {})
        return false
      }
      sec.auto_play = true
      api.touch()
      return true
    },
    groupOf(si) {
      return groupName(ed.sections[si] ? ed.sections[si].title : '')
    },
    setFolded(name, folded) {
      if (folded) ed.folded.add(name)
      else ed.folded.delete(name)
      ed.folded = new Set(ed.folded)
      writeStorage(FOLDED_KEY + ed.room, JSON.stringify([...ed.folded]))
    },
    sectionFolderPath(sec) {
      return `${ed.workspace}/直播间_${ed.room}/${sectionFolder(sec)}`
    },

    // --- hotkeys --------------------------------------------------------------
    // Answers whether the key was taken.
    setEntryKey(si, key) {
      const problem = hotkeyProblem({
        sections: ed.sections, reserved: ed.reserved, groupOf: api.groupOf, target: { si }, key, isItem: false,
      })
      if (problem) {
        api.showToast(problem)
        return false
      }
      ed.sections[si].come_in_key = key
      api.touch()
      return true
    },
    setItemHotkey(si, ii, key) {
      const problem = hotkeyProblem({
        sections: ed.sections, reserved: ed.reserved, groupOf: api.groupOf, target: { si, ii }, key, isItem: true,
      })
      if (problem) {
        api.showToast(problem)
        return false
      }
      const it = ed.sections[si].items[ii]
      const old = it.hotkey
      it.hotkey = key
      if (old && old !== key) renameHotkeyInLinks(ed.sections, old, key)
      api.touch()
      return true
    },

    // An ASCII comma would split the outline's item line.
    setItemDesc(si, ii, text) {
      if (hasAsciiComma(text)) {
        api.showToast(COMMA_TEXT_TOAST)
        return false
      }
      ed.sections[si].items[ii].desc = text
      api.touch()
      return true
    },

    // --- items ----------------------------------------------------------------
    addItem(si) {
      const items = ed.sections[si].items
      items.push(newItem(items))
      api.touch()
    },
    moveItem(si, ii, delta) {
      if (moveInList(ed.sections[si].items, ii, ii + delta)) api.touch()
    },
    deleteItem(si, ii) {
      ed.sections[si].items.splice(ii, 1)
      api.touch()
    },
    async addFile(si, ii) {
      const sec = ed.sections[si]
      const it = sec.items[ii]
      const room = ed.room // the copy lands in this room or nowhere (switched meanwhile)
      const path = await openDialog({
        defaultPath: api.sectionFolderPath(sec),
        filters: [{ name: '媒体', extensions: ['png', 'jpg', 'jpeg', 'gif', 'webp', 'mp4', 'mov', 'webm', 'm4v', 'mp3', 'wav', 'm4a', 'aac'] }],
      }).catch(() => null)
      if (!path || Array.isArray(path)) return
      try {
        const name = await invoke('copy_material', { src: path, sectionPath: sectionFolder(sec), room })
        it.files.push(name)
        it.origins.push(path)
        if (hasPlayable(it) && it.muted == null) it.muted = false
        api.touch()
      } catch (e) {
        ed.status = '✗ ' + e
      }
    },
    removeFile(si, ii, fi) {
      const it = ed.sections[si].items[ii]
      it.files.splice(fi, 1)
      if (Array.isArray(it.origins)) it.origins.splice(fi, 1)
      if (!hasPlayable(it)) it.muted = null
      api.touch()
    },
    // Inserts a show or hide marker for the item into its section's script.
    insertMarker(si, ii, hide) {
      const sec = ed.sections[si]
      const ref = itemReference(sec.items[ii], ed.sections)
      if (!ref) {
        ed.status = '✗ 这条还没有文件、也没写备注，先加图片/视频或写备注再插入'
        return
      }
      const r = insertAt(sec.script, ed.caret[si], hide ? hideMarker(ref) : showMarker(ref))
      sec.script = r.text
      ed.caret[si] = r.caret
      api.touch()
    },

    // --- subtitles, slideshow, templates -------------------------------------
    // The items' flags are an edit (touch clears the status line); the room
    // setting is saved after it, so a refusal stays in view.
    // Flipped back before any other edit, the switch leaves the items as
    // they were (saved, when the view was clean): no unsaved edit then.
    async setSubtitleOn(on) {
      const flags = () => ed.sections.flatMap((sec) => (sec.items || []).map((it) => it.subtitle))
      const before = { mark: gen.mark(), flags: flags() }
      ed.subtitleOn = on
      for (const sec of ed.sections) for (const it of sec.items || []) it.subtitle = on
      const last = subtitleSwitch
      const now = flags()
      if (last && now.length === last.flags.length && now.every((f, k) => f === last.flags[k])) {
        gen.undone(last.mark)
        ed.status = ''
        syncDirty()
        subtitleSwitch = null
      } else {
        api.touch()
        subtitleSwitch = before
      }
      await api.pushSubtitle()
    },
    // A refused save ("设置无法保存：…" on a full disk) is shown in the status line.
    async pushSubtitle() {
      await invoke('set_subtitle_settings', {
        subtitleOn: ed.subtitleOn, style: deepCopy(ed.subStyle), subtitleScreen: ed.subtitleScreen,
        ...roomClaim(ed.room),
      }).catch(showRefusal)
    },
    async pushSlideshow() {
      const n = Number(ed.stillSecs)
      await invoke('set_slideshow_settings', {
        slideshowLoop: ed.slideshowLoop, autocycleSecs: Math.max(1, Number.isFinite(n) ? n : 3),
        ...roomClaim(ed.room),
      }).catch(showRefusal)
    },
    async saveTemplates() {
      await invoke('set_anim_templates', { templates: deepCopy(ed.templates) }).catch(showRefusal)
    },
    async deleteTemplate(id) {
      ed.templates = ed.templates.filter((t) => t.id !== id)
      const changed = dropTemplate(ed.sections, id)
      await api.saveTemplates()
      if (changed) api.touch()
    },

    // --- peeking --------------------------------------------------------------
    async peek(ref) {
      if (ed.peek && ed.peek !== ref) await api.stopPeek()
      try {
        await invoke('preview_hotkey_start', { hotkey: ref })
        ed.peek = ref
      } catch (e) {
        ed.status = '预览失败：' + e
      }
    },
    async stopPeek() {
      if (!ed.peek) return
      ed.peek = null
      await invoke('preview_hotkey_stop').catch(() => {})
    },

    // --- rooms ----------------------------------------------------------------
    async selectRoom(name) {
      if (name === ed.room) return true
      if (ed.dirty) {
        const ok = await message(SWITCH_QUESTION, { title: '切换直播间', okLabel: '继续', cancelLabel: '取消' })
        if (ok !== true) return false
      }
      await api.stopPeek()
      ed.status = '' // the footer's message belonged to the room left
      try {
        await invoke('switch_room_cmd', { name })
        await api.load()
      } catch (e) {
        ed.status = '✗ ' + e
      }
      return true
    },
    async addRoom(raw) {
      const name = String(raw ?? '').trim()
      if (!name) return false
      try {
        await invoke('add_room', { name })
      } catch (e) {
        ed.status = '✗ ' + e
        return false
      }
      ed.status = '正在从官网下载示例素材…'
      try {
        const n = await invoke('download_sample_materials', { room: name })
        ed.status = n > 0 ? `✓ 已下载 ${n} 个示例素材` : ''
      } catch (e) {
        // No service: nothing was tried and nothing is missed, so nothing is said.
        ed.status = String(e) === NO_SAMPLE_SERVICE ? '' : `（示例素材下载失败，可联网后点「下载示例」补下）：${e}`
      }
      try {
        await invoke('switch_room_cmd', { name })
        await api.load()
      } catch (e) {
        ed.status = '✗ ' + e
      }
      return true
    },
    async downloadSamples() {
      ed.status = '正在从官网下载示例素材…'
      try {
        const n = await invoke('download_sample_materials', { room: ed.room })
        ed.status = n > 0 ? `✓ 已补下载 ${n} 个示例素材（叠加层下次显示即生效）` : '没有需要下载的（素材都在，或非示例素材）'
      } catch (e) {
        ed.status = String(e) === NO_SAMPLE_SERVICE ? NO_SAMPLE_SERVICE : '✗ 下载失败：' + e
      }
    },
    async renameRoom(raw) {
      const name = String(raw ?? '').trim()
      if (!name || name === ed.room) return
      try {
        await invoke('rename_room', { old: ed.room, new: name })
        await api.load()
      } catch (e) {
        ed.status = '✗ ' + e
      }
    },
    async deleteRoom() {
      const name = ed.room
      const ok = await message(
        `删除直播间「${name}」会连同它的所有素材一起删除，且不可恢复。\n\n强烈建议改用「重命名」保留。确定删除？`,
        { title: '删除直播间', kind: 'warning', okLabel: '仍要删除', cancelLabel: '取消' },
      )
      if (ok !== true) return
      try {
        await invoke('delete_room', { name })
        await api.load()
      } catch (e) {
        ed.status = '✗ ' + e
      }
    },
    outlinePath() {
      return `${ed.workspace}/直播间_${ed.room}/直播间_${ed.room}_大纲.md`
    },
    async showOutline(reveal) {
      await invoke('show_in_files', { path: api.outlinePath(), reveal }).catch((e) => {
        ed.status = '✗ ' + e
      })
    },
    async changeWorkspace() {
      const folder = await openDialog({ directory: true, title: '选择新的工作目录' }).catch(() => null)
      if (!folder || Array.isArray(folder)) return
      const ok = await message(`把所有直播间和素材移动到：\n${folder}\n\n继续？`, {
        title: '更改工作目录', okLabel: '搬过去', cancelLabel: '取消',
      })
      if (ok !== true) return
      try {
        await invoke('set_workspace', { path: folder })
        await api.load()
        ed.status = '✓ 工作目录已更改'
      } catch (e) {
        ed.status = '✗ ' + e
      }
    },
    async packRoom(includeDisabled) {
      const dest = await saveDialog({
        defaultPath: `${ed.workspace}/直播间_${ed.room}.zip`, filters: [{ name: '直播间包', extensions: ['zip'] }],
      }).catch(() => null)
      if (!dest) return false
      try {
        await invoke('pack_room_to_file', { destPath: dest, includeDisabled })
        api.showToast('✓ 已打包到本地：' + String(dest).split(/[\\/]/).pop())
        return true
      } catch (e) {
        api.showToast('打包失败：' + e)
        return false
      }
    },
    async importRoom() {
      if (!ed.workspace) return api.showToast('请先设定工作目录')
      const path = await openDialog({ filters: [{ name: '直播间包', extensions: ['zip'] }] }).catch(() => null)
      if (!path || Array.isArray(path)) return
      try {
        const name = await invoke('import_room_from_file', { path })
        api.showToast(`✓ 已导入并新建「${name}」，在上方直播间下拉里选它`)
        await api.load()
      } catch (e) {
        api.showToast('导入失败：' + e)
      }
    },

    async openFolder(sec) {
      await invoke('reveal_path', { path: api.sectionFolderPath(sec) }).catch((e) => {
        ed.status = '✗ ' + e
      })
    },
    openPreview(si, ii) {
      const it = ed.sections[si].items[ii]
      if (!(it.files || []).length) return api.showToast('这条素材还没有文件')
      api.openDialog('preview', si, ii)
    },
    openDubText(si, ii) {
      const it = ed.sections[si].items[ii]
      if (!(it.files || []).length) return api.showToast('先给这条素材加图片/视频文件，才能配文字')
      api.openDialog('dub', si, ii)
    },
    openQuickOpen(si, ii) {
      if (ed.dirty) return api.showToast(ii == null ? '有未保存的改动，请先点保存再加快速打开' : '有未保存的改动，请先点保存再编辑')
      api.openDialog('quickOpen', si, ii)
    },

    // --- dialogs ----------------------------------------------------------------
    openDialog(kind, si = null, ii = null, extra = {}) {
      ed.dialog = { kind, si, ii, ...extra }
    },
    closeDialog() {
      ed.dialog = null
    },

    // --- closing ----------------------------------------------------------------
    // Answers whether the window may close (asks when there are edits).
    async mayClose() {
      if (!ed.dirty) return true
      return api.askDiscard()
    },
    // The question before closing throws edits away: true when the operator agrees.
    async askDiscard() {
      const ok = await message(CLOSE_QUESTION, { title: '关闭', kind: 'warning', okLabel: '关闭', cancelLabel: '取消' }).catch(() => null)
      return ok === true
    },
    // Stops what the editor itself put on screen: the peek and a running cue
    // positioning. A cue stop hides every overlay, so it is sent only while
    // one runs: closing the editor on air leaves the live overlays alone.
    async stopForClose() {
      await api.stopPeek()
      if (ed.cueAdjust === null) return
      ed.cueAdjust = null
      await invoke('preview_cue_stop').catch(() => {})
    },
    async closeButton() {
      if (!(await api.mayClose())) return
      await api.stopForClose()
      await currentWindow.close().catch(() => {})
    },
  }
  return api
}
