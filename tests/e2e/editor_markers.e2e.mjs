// End-to-end: a marker written by the room editor fires its item on air, in
// the real program under the X server of xvfb-run. In the dubbing-text dialog
// of a video item the operator peeks the picture "logo" from the marker
// picker (its overlay shows, "● 预览中"; left alone, the peek runs out and the
// overlay goes), then inserts a timed marker for it
// ("%logo@0:01%") and saves. The video's hotkey then plays it, and one second
// in, the overlay's timed cue shows the picture in a second overlay window.
// Driven through the DevTools protocol (QTWEBENGINE_REMOTE_DEBUGGING) with
// playwright-core; windows are read back with xdotool.
//
// Usage: node editor_markers.e2e.mjs --velmora PATH
import { existsSync, mkdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import assert from 'node:assert/strict'
import { BOUND_MS, argValue, ffmpeg, openSettingsPage, processGroup, programWithRoom, runScript, waitFor, xdotool } from './harness.mjs'

const exe = argValue('--velmora')
if (!exe) {
  console.error('usage: editor_markers.e2e.mjs --velmora PATH')
  process.exit(2)
}

// A room of our own: a three-second video with a hotkey, and a picture in
// another section. (The default room binds ctrl+shift+1, the settings shortcut.)
const { root, env, port, roomDir } = await programWithRoom(
  'markers',
  'A',
  '# 直播间_A 大纲\n\n## 0001. 讲解\n@path:talk\n@keys:\n\t1=讲解视频,ctrl+alt+v,talk.webm\n' +
    '\n## 0002. 开场\n@path:open\n@keys:\n\t1=台标,,logo.png\n',
  { auto_start_server: false },
)
mkdirSync(join(roomDir, 'talk'), { recursive: true })
mkdirSync(join(roomDir, 'open'), { recursive: true })
ffmpeg('-f', 'lavfi', '-i', 'color=c=blue:s=160x90:d=3:r=25', '-c:v', 'libvpx', '-b:v', '200k', join(roomDir, 'talk', 'talk.webm'))
ffmpeg('-f', 'lavfi', '-i', 'color=c=red:s=64x48', '-frames:v', '1', join(roomDir, 'open', 'logo.png'))

const overlays = () => xdotool('search', '--onlyvisible', '--name', '^Velmora$')
const logoShown = () => {
  try {
    return JSON.parse(readFileSync(join(roomDir, '.state.json'), 'utf8'))['open/logo.png']?.visible === true
  } catch {
    return false
  }
}

const { start, stopAll } = processGroup(env)
await runScript(async (held) => {
  const { program, browser, page } = await openSettingsPage(start, exe, port)
  held.browser = browser

  // The video's 文字 button opens the dubbing-text dialog.
  const fold = page.locator('fieldset.section button.fold').first()
  if ((await fold.textContent()) === '▶ 展开') await fold.click()
  const row = page.locator('tr.item-row').filter({ has: page.locator('.fname', { hasText: 'talk.webm' }) })
  await row.locator('td').nth(6).locator('button').click() // the 文字 column: ＋ (no text yet)
  const dialog = page.locator('.dub-text')
  await dialog.waitFor({ timeout: BOUND_MS })
  await dialog.locator('input.gen').uncheck() // save the text only: nothing to dub

  // The picker's peek shows the picture on screen. A silent picture's peek
  // runs out by itself after a few seconds: its window goes with it, and the
  // editor no longer says it peeks (its stop then has nothing left to hide).
  await dialog.locator('button', { hasText: '⏱ 定时埋点' }).click()
  const pickRow = dialog.locator('.pick-row').filter({ hasText: 'logo' })
  const peeking = async () => (await dialog.locator('.picker').textContent()).includes('● 预览中')
  const peekLogo = async () => {
    await pickRow.locator('button', { hasText: '👁' }).click()
    await waitFor('"● 预览中"', peeking)
    await waitFor('the peeked picture on screen', () => overlays().length === 1 && logoShown())
  }
  await peekLogo()
  await waitFor('the peek to run out', async () => !(await peeking()))
  await waitFor('the peeked picture off screen once its peek ran out', () => overlays().length === 0 && !logoShown())

  // Peeked again, for the marker.
  await peekLogo()

  // A timed marker at one second, inserted by the picker and saved.
  await dialog.locator('input.pick-time').fill('0:01')
  await pickRow.locator('button').first().click()
  await waitFor('the peek to end', () => overlays().length === 0)
  assert.equal(await dialog.locator('.dub-box').inputValue(), '%logo@0:01%')
  await dialog.locator('button.ok').click()
  const textFile = join(roomDir, 'talk', 'talk.txt')
  await waitFor('the dubbing text on disk', () => existsSync(textFile) && readFileSync(textFile, 'utf8') === '%logo@0:01%')

  // On air: the video plays, and its timed cue brings the picture.
  xdotool('key', 'ctrl+alt+v')
  await waitFor('the video overlay', () => overlays().length >= 1)
  await waitFor('the picture from the timed cue', () => overlays().length === 2 && logoShown())
  assert.ok(program.exitCode === null, 'the program quit')
  console.error('ok: a marker written by the editor peeks its item and fires it from the timed cues')
}, { stopAll, root })
