// End-to-end: subtitles the operator edits between two shows of their item
// are the ones the next show puts on screen, in the real program under the
// X server of xvfb-run.
//  1. A reused window: a video shows its line "旧字幕一", is hidden, its
//     subtitle file is corrected in the editor's 文字 dialog and saved there
//     (the dialog's own 确定, "已保存 ✓"); the next show, in the page its
//     first show made, shows "新字幕一" and never the old line.
//  2. A fresh window: a second video, never shown yet, is corrected the same
//     way before its first show; its page shows the new line.
//  3. The room's subtitles go to the screen (🎨 字幕样式, saved at once): the
//     next show of the first video sends its line to the screen-subtitle
//     window, which shows "新字幕一", and its own bar shows nothing.
//  4. The editor holds an unsaved edit; the loop is switched on in the
//     video's own control bar (🔁): the editor's 循环 shows it, and its 保存
//     keeps it in the outline.
//  5. The 文字 dialog of the video is open while its subtitle file is
//     rewritten through the program's own writer (save_material_file, as
//     another writer calls it): the unedited dialog shows the new file; with
//     subtitles typed in it, a second rewrite keeps the typing, the dialog
//     says the file changed elsewhere, and its 确定 is refused and writes
//     nothing over the file.
// Lines are read from the pages (a mutation observer records every text the
// overlay's bar shows during the reused show), windows by xdotool, states
// from the room's .state.json; driven through the DevTools protocol with
// playwright-core.
//
// Usage: node subtitle_edit_on_air.e2e.mjs --velmora PATH
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import assert from 'node:assert/strict'
import { BOUND_MS, argValue, clickText, ffmpeg, installCommandChannel, openSettingsPage, processGroup, programWithRoom, runScript, waitFor, xdotool } from './harness.mjs'

const exe = argValue('--velmora')
if (!exe) {
  console.error('usage: subtitle_edit_on_air.e2e.mjs --velmora PATH')
  process.exit(2)
}

const { root, env, port, roomDir, outlineFile } = await programWithRoom(
  'subtitle-edit',
  'A',
  '# 直播间_A 大纲\n\n## 0001. 讲解\n@path:talk\n@keys:\n\t1=讲解视频,ctrl+alt+v,talk.webm\n\t2=第二段,ctrl+alt+w,two.webm\n',
  { auto_start_server: false },
)
mkdirSync(join(roomDir, 'talk'), { recursive: true })
for (const name of ['talk', 'two'])
  ffmpeg('-f', 'lavfi', '-i', 'color=c=blue:s=160x90:d=8:r=25', '-c:v', 'libvpx', '-deadline', 'realtime', '-cpu-used', '8', '-b:v', '100k', join(roomDir, 'talk', `${name}.webm`))
const srt = (line) => `1\n00:00:00,000 --> 00:00:20,000\n${line}\n`
writeFileSync(join(roomDir, 'talk', 'talk.srt'), srt('旧字幕一'))
writeFileSync(join(roomDir, 'talk', 'two.srt'), srt('旧字幕二'))

const visible = (key) => {
  try {
    return JSON.parse(readFileSync(join(roomDir, '.state.json'), 'utf8'))[key]?.visible === true
  } catch {
    return null // being written
  }
}

const { start, stopAll } = processGroup(env)
await runScript(async (held) => {
  const { program, browser, page } = await openSettingsPage(start, exe, port)
  held.browser = browser
  const pages = (re) =>
    browser
      .contexts()
      .flatMap((c) => c.pages())
      .filter((p) => re.test(p.url()))
  const videoPages = () => pages(/[?&]view=overlay&s=0&i=0(&|$)/)
  const barText = (p) => p.evaluate(() => document.querySelector('.ov-sub')?.textContent ?? '').catch(() => null)

  // Corrects an item's subtitle file through its 文字 dialog and its own save.
  async function correct(file, line) {
    const row = page.locator('tr.item-row').filter({ has: page.locator('.fname', { hasText: file }) })
    await row.locator('button[data-act="dub"]').click()
    const dialog = page.locator('.dub-text')
    await dialog.waitFor({ timeout: BOUND_MS })
    await waitFor('the saved subtitles in the dialog', async () => (await dialog.locator('textarea.srt').inputValue()).includes('旧字幕'))
    if (await dialog.locator('input.gen').isChecked()) await dialog.locator('input.gen').uncheck()
    await dialog.locator('textarea.srt').fill(srt(line))
    await dialog.locator('button.ok').click()
    await waitFor('"已保存 ✓"', async () => (await dialog.locator('.dub-status').textContent().catch(() => '')) === '已保存 ✓')
    const stem = file.replace(/\.webm$/, '')
    await waitFor('the subtitles on disk', () => readFileSync(join(roomDir, 'talk', `${stem}.srt`), 'utf8') === srt(line))
    await waitFor('the dialog to close', async () => (await dialog.count()) === 0)
  }

  const talkRow = () => page.locator('tr.item-row').filter({ has: page.locator('.fname', { hasText: 'talk.webm' }) })
  const fold = page.locator('fieldset.section button.fold').first()
  if ((await fold.textContent()) === '▶ 展开') await fold.click()

  // 1. The reused window.
  xdotool('key', 'ctrl+alt+v')
  const [videoPage] = await waitFor('the video overlay page', () => videoPages().length === 1 && videoPages())
  await waitFor('the first show\'s line', async () => (await barText(videoPage)) === '旧字幕一')
  xdotool('key', 'ctrl+alt+v')
  await waitFor('the video hidden', () => visible('talk/talk.webm') === false)
  await correct('talk.webm', '新字幕一')
  await videoPage.evaluate(() => {
    window.__lines = []
    const note = () => {
      const t = document.querySelector('.ov-sub')?.textContent
      if (t && window.__lines.at(-1) !== t) window.__lines.push(t)
    }
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true })
  })
  xdotool('key', 'ctrl+alt+v')
  await waitFor('the corrected line at the next show', async () => (await barText(videoPage)) === '新字幕一')
  const seen = await videoPage.evaluate(() => window.__lines)
  assert.deepEqual(seen, ['新字幕一'], `lines shown by the reused window: ${JSON.stringify(seen)}`)
  assert.ok(!videoPage.isClosed() && videoPages().length === 1, 'the video overlay page was made again')

  // 2. A fresh window, for an item corrected before its first show.
  await correct('two.webm', '新字幕二')
  xdotool('key', 'ctrl+alt+w')
  const [twoPage] = await waitFor('the second video\'s overlay page', () => pages(/[?&]view=overlay&s=0&i=1(&|$)/).length === 1 && pages(/[?&]view=overlay&s=0&i=1(&|$)/))
  const first = await waitFor('a line in the fresh window', async () => (await barText(twoPage)) || false)
  assert.equal(first, '新字幕二')
  xdotool('key', 'ctrl+alt+w')
  await waitFor('the second video hidden', () => visible('talk/two.webm') === false)

  // 3. The room's subtitles go to the screen, saved at once by the style dialog.
  // (The section shows one item at a time: the second video's show hid the first.)
  await waitFor('the first video hidden', () => visible('talk/talk.webm') === false)
  await clickText(page, 'button', '🎨 字幕样式')
  const style = page.locator('.sub-style')
  await style.waitFor({ timeout: BOUND_MS })
  await style.locator('label', { hasText: '字幕显示到屏幕' }).locator('input').check()
  const settingsText = () => {
    try {
      return readFileSync(join(roomDir, 'room_settings.json'), 'utf8')
    } catch {
      return ''
    }
  }
  await waitFor('the room settings saved', () => /"subtitle_screen"\s*:\s*true/.test(settingsText()))
  await style.locator('button', { hasText: '完成' }).click()
  xdotool('key', 'ctrl+alt+v')
  const [screenPage] = await waitFor('the screen-subtitle window', () => pages(/[?&]view=subtitle(&|$)/).length === 1 && pages(/[?&]view=subtitle(&|$)/))
  await waitFor('the line on the screen-subtitle window', async () =>
    (await screenPage.evaluate(() => document.body.innerText.trim()).catch(() => '')) === '新字幕一',
  )
  assert.equal(await barText(videoPage), '', 'the overlay still shows its own bar')
  assert.ok(!videoPage.isClosed(), 'the video overlay page was made again')

  // 4. The loop from the overlay's control bar, while the editor holds an unsaved edit.
  const twoRow = page.locator('tr.item-row').filter({ has: page.locator('.fname', { hasText: 'two.webm' }) })
  await twoRow.locator('input.desc').fill('第二段改')
  await waitFor('the unsaved edit', () => page.evaluate(() => document.querySelector('.footer .status')?.textContent === '● 有未保存的改动'))
  const talkLoop = page.locator('tr.item-row').filter({ has: page.locator('.fname', { hasText: 'talk.webm' }) }).locator('button[data-key="loop_play"]')
  assert.match((await talkLoop.getAttribute('class')) ?? '', /\boff\b/)
  const size = await videoPage.evaluate(() => [innerWidth, innerHeight])
  await videoPage.mouse.click(Math.round(size[0] / 2), Math.round(size[1] / 2))
  const loopButton = () =>
    videoPage.evaluate(() => {
      const b = [...document.querySelectorAll('.ov-bar button')].find((e) => e.textContent.includes('🔁'))
      if (!b) return null
      const r = b.getBoundingClientRect()
      return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) }
    })
  const at = await waitFor('the control bar', loopButton)
  await videoPage.mouse.click(at.x, at.y)
  await waitFor('the loop in the outline', () => /讲解视频,ctrl\+alt\+v,talk\.webm.*循环/.test(readFileSync(outlineFile, 'utf8')))
  await waitFor('the editor\'s 循环 on', async () => !/\boff\b/.test((await talkLoop.getAttribute('class')) ?? ''))
  await page.locator('button.save').click()
  await waitFor('the editor saved', () => page.evaluate(() => document.querySelector('.footer .status')?.textContent === '✓ 已保存'))
  const saved = readFileSync(outlineFile, 'utf8')
  assert.match(saved, /讲解视频,ctrl\+alt\+v,talk\.webm.*循环/, saved)
  assert.match(saved, /第二段改/, saved)

  // 5. The 文字 dialog follows its subtitle file, and never writes over a newer one.
  // The other writer is a channel of our own to the core, opened in the second
  // video's page (made anew: the editor's save above made new windows): a
  // second channel takes its page's transport over, so never the editor's.
  xdotool('key', 'ctrl+alt+w')
  const [writerPage] = await waitFor('the second video\'s page again', () => pages(/[?&]view=overlay&s=0&i=1(&|$)/).filter((p) => !p.isClosed()).length === 1 && pages(/[?&]view=overlay&s=0&i=1(&|$)/).filter((p) => !p.isClosed()))
  await installCommandChannel(writerPage, 'e2e-subtitle')
  // The section's folder as the room names it now (the editor's save may have renamed it).
  const room = await writerPage.evaluate(() => window.e2eCommand('get_room', {}))
  assert.equal(room.ok, true, `get_room: ${room.payload}`)
  const sectionPath = JSON.parse(room.payload).sections[0].path
  const srtOnDisk = () => readFileSync(join(roomDir, sectionPath, 'talk.srt'), 'utf8')
  const rewrite = async (line) => {
    const a = await writerPage.evaluate(
      ([sec, content]) => window.e2eCommand('save_material_file', { sectionPath: sec, primaryFile: 'talk.webm', ext: 'srt', content }),
      [sectionPath, srt(line)],
    )
    assert.equal(a.ok, true, `save_material_file: ${a.payload}`)
    assert.equal(srtOnDisk(), srt(line))
  }
  await talkRow().locator('button[data-act="dub"]').click()
  const dialog = page.locator('.dub-text')
  await dialog.waitFor({ timeout: BOUND_MS })
  const srtBox = dialog.locator('textarea.srt')
  // Answers true once the dialog's subtitle field shows `want`; the failure names what it shows.
  const srtShown = (want) => async () => {
    const now = await srtBox.inputValue()
    if (now !== want) throw new Error(`the field shows ${JSON.stringify(now)}`)
    return true
  }
  await waitFor('the saved subtitles in the dialog', srtShown(srt('新字幕一')))
  await rewrite('别处写的字幕甲')
  await waitFor('the unedited dialog showing the rewritten file', srtShown(srt('别处写的字幕甲')))
  assert.equal(await dialog.locator('.dub-stale').count(), 0)
  await srtBox.fill(srt('我正在改的字幕'))
  await rewrite('别处写的字幕乙')
  await waitFor('the note that the file changed elsewhere', async () =>
    ((await dialog.locator('.dub-stale').textContent().catch(() => '')) ?? '').includes('字幕文件已在别处改动'),
  )
  assert.equal(await srtBox.inputValue(), srt('我正在改的字幕'))
  if (await dialog.locator('input.gen').isChecked()) await dialog.locator('input.gen').uncheck()
  await dialog.locator('button.ok').click()
  await waitFor('the refused save', async () =>
    (await dialog.locator('.dub-status').textContent().catch(() => '')) === '文字已保存；字幕没有保存：文件「talk.srt」已在别处改动，请重新打开后再改',
  )
  assert.equal(srtOnDisk(), srt('别处写的字幕乙'))
  assert.equal(await srtBox.inputValue(), srt('我正在改的字幕'))
  await dialog.locator('button', { hasText: '取消' }).first().click()
  await waitFor('the dialog to close', async () => (await dialog.count()) === 0)
  assert.equal(srtOnDisk(), srt('别处写的字幕乙'))

  assert.ok(program.exitCode === null, 'the program quit')
  console.error('ok: subtitles corrected in the 文字 dialog show at the next show, in a reused window, a fresh one and on the screen; the overlay\'s loop reaches the editor and its save; the open 文字 dialog follows its rewritten file and refuses to write over it')
}, { stopAll, root })
