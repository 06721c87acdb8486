// End-to-end: a marker the operator edits between two shows of its item
// fires at the next show, in the real program under the X server of
// xvfb-run. A three-second video carries the timed marker "%logo@0:01%" in
// its dubbing text; its first show brings the picture "logo" up. Both are
// hidden, and in the editor's 文字 dialog the marker becomes
// "%badge@0:02%" and is saved. The next show of the video, in the overlay
// page made at its first show, brings "badge" up and never "logo".
// Driven through the DevTools protocol (QTWEBENGINE_REMOTE_DEBUGGING) with
// playwright-core; states are read from the room's .state.json, windows with
// xdotool.
//
// Usage: node marker_edit_on_air.e2e.mjs --velmora PATH
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import assert from 'node:assert/strict'
import { BOUND_MS, argValue, ffmpeg, openSettingsPage, processGroup, programWithRoom, runScript, sleep, waitFor, xdotool } from './harness.mjs'

const exe = argValue('--velmora')
if (!exe) {
  console.error('usage: marker_edit_on_air.e2e.mjs --velmora PATH')
  process.exit(2)
}

// The video in one section, the two pictures its markers name in another
// (each with a hotkey, to hide it by hand).
const { root, env, port, roomDir } = await programWithRoom(
  'marker-edit',
  'A',
  '# 直播间_A 大纲\n\n## 0001. 讲解\n@path:talk\n@keys:\n\t1=讲解视频,ctrl+alt+v,talk.webm\n' +
    '\n## 0002. 开场\n@path:open\n@keys:\n\t1=台标,ctrl+alt+l,logo.png\n\t2=角标,ctrl+alt+b,badge.png\n',
  { auto_start_server: false },
)
mkdirSync(join(roomDir, 'talk'), { recursive: true })
mkdirSync(join(roomDir, 'open'), { recursive: true })
ffmpeg('-f', 'lavfi', '-i', 'color=c=blue:s=160x90:d=3:r=25', '-c:v', 'libvpx', '-b:v', '200k', join(roomDir, 'talk', 'talk.webm'))
ffmpeg('-f', 'lavfi', '-i', 'color=c=red:s=64x48', '-frames:v', '1', join(roomDir, 'open', 'logo.png'))
ffmpeg('-f', 'lavfi', '-i', 'color=c=green:s=64x48', '-frames:v', '1', join(roomDir, 'open', 'badge.png'))
const textFile = join(roomDir, 'talk', 'talk.txt')
writeFileSync(textFile, '%logo@0:01%')

const visible = (key) => {
  try {
    return JSON.parse(readFileSync(join(roomDir, '.state.json'), 'utf8'))[key]?.visible === true
  } catch {
    return null // being written
  }
}
const VIDEO = 'talk/talk.webm'
const LOGO = 'open/logo.png'
const BADGE = 'open/badge.png'

const { start, stopAll } = processGroup(env)
await runScript(async (held) => {
  const { program, browser, page } = await openSettingsPage(start, exe, port)
  held.browser = browser
  const videoPages = () =>
    browser
      .contexts()
      .flatMap((c) => c.pages())
      .filter((p) => /[?&]view=overlay&s=0&i=0(&|$)/.test(p.url()))

  // First show: the marker saved before the start fires.
  xdotool('key', 'ctrl+alt+v')
  await waitFor('the picture "logo" from the first show', () => visible(VIDEO) && visible(LOGO))
  const [videoPage] = await waitFor('the video overlay page', () => videoPages().length === 1 && videoPages())
  xdotool('key', 'ctrl+alt+v')
  xdotool('key', 'ctrl+alt+l')
  await waitFor('both hidden', () => visible(VIDEO) === false && visible(LOGO) === false)

  // The operator changes the marker in the video's 文字 dialog.
  const fold = page.locator('fieldset.section button.fold').first()
  if ((await fold.textContent()) === '▶ 展开') await fold.click()
  const row = page.locator('tr.item-row').filter({ has: page.locator('.fname', { hasText: 'talk.webm' }) })
  await row.locator('button[data-act="dub"]').click()
  const dialog = page.locator('.dub-text')
  await dialog.waitFor({ timeout: BOUND_MS })
  await waitFor('the saved text in the dialog', async () => (await dialog.locator('.dub-box').inputValue()) === '%logo@0:01%')
  if (await dialog.locator('input.gen').isChecked()) await dialog.locator('input.gen').uncheck()
  await dialog.locator('.dub-box').fill('%badge@0:02%')
  await dialog.locator('button.ok').click()
  await waitFor('the edited text on disk', () => readFileSync(textFile, 'utf8') === '%badge@0:02%')

  // Next show, in the page its first show made: the edited marker fires,
  // the old one never does.
  xdotool('key', 'ctrl+alt+v')
  let logoSeen = false
  await waitFor(
    'the picture "badge" from the edited marker',
    async () => {
      logoSeen = logoSeen || visible(LOGO) === true
      return visible(BADGE)
    },
  )
  // The old marker does not fire for 2 s after.
  for (const until = Date.now() + 2000; Date.now() < until; await sleep(50)) logoSeen = logoSeen || visible(LOGO) === true
  assert.equal(logoSeen, false, 'the old marker fired')
  assert.ok(!videoPage.isClosed() && videoPages().length === 1, 'the video overlay page was made again')
  assert.ok(program.exitCode === null, 'the program quit')
  console.error('ok: a marker edited after its item was shown fires at the next show, the old one no more')
}, { stopAll, root })
