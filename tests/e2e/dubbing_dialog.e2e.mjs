// End-to-end: the dubbing-text dialog of the room editor (settings window) in
// the real program under the X server of xvfb-run, speech synthesis on a
// loopback mock of the MiniMax t2a_v2 service. The dialog dubs an item's
// three sentences, shows this item's "k/N" after its status while the run is
// busy, then its done status and the subtitle file; the joined MP3 and the SRT
// stand beside the item's picture on disk with the clips' measured lengths.
// The mock holds each answer after the first until the dialog has shown the
// count before it: no step depends on timing. Driven through the DevTools
// protocol (QTWEBENGINE_REMOTE_DEBUGGING) with playwright-core.
//
// Usage: node dubbing_dialog.e2e.mjs --velmora PATH
import { spawnSync } from 'node:child_process'
import { createServer } from 'node:http'
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import assert from 'node:assert/strict'
import { chromium } from 'playwright-core'
import { BOUND_MS, ffmpeg, freePort, polyfillEveryContext, privateProgram, processGroup, waitFor, xdotool } from './harness.mjs'

const SETTINGS_TITLE = 'Velmora·导播中控 - 设置'
const HOTKEYS_DONE = '[velmora] 快捷键注册完成 '
const KEY = 'sk-e2e-dubbing-7f3a'
const VOICE = 'e2e_voice_01'
const BUSY = '正在逐句合成配音 + 生成精确字幕…（联网，稍候；首次多句可能先下载音频组件）'
const DONE = '✓ 配音+字幕已生成（字幕逐句卡准）；可在下框微调字幕，改好点「保存并关闭」'
const SENTENCES = ['大家好，欢迎来到直播间。', '今天给大家介绍一款新品。', '喜欢的话点个关注！']
const SECONDS = [1, 2, 1] // length of the clip answered to the n-th request
const arg = (name) => (process.argv.includes(name) ? process.argv[process.argv.indexOf(name) + 1] : null)
const exe = arg('--velmora')
if (!exe) {
  console.error('usage: dubbing_dialog.e2e.mjs --velmora PATH')
  process.exit(2)
}

const { root, home, env } = privateProgram('dubbing')

function mp3Seconds(file) {
  const r = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', file], { encoding: 'utf8' })
  assert.equal(r.status, 0, r.stderr)
  return Number(r.stdout.trim())
}

// The clips the mock answers, made by ffmpeg now.
const clips = SECONDS.map((s, i) => {
  const file = join(root, `clip${i}.mp3`)
  ffmpeg('-f', 'lavfi', '-i', `sine=frequency=${440 + 110 * i}:duration=${s}`, '-ac', '1', '-ar', '32000', '-c:a', 'libmp3lame', '-b:a', '64k', file)
  return readFileSync(file)
})
const clipSeconds = SECONDS.map((_, i) => mp3Seconds(join(root, `clip${i}.mp3`)))

// The MiniMax synthesis mock: POST /v1/t2a_v2 with a JSON body, answered with
// the audio as hex in data.audio. The n-th answer (n > 1) waits for release(n).
const requests = []
const gates = SECONDS.map(() => {
  let open
  const p = new Promise((r) => (open = r))
  return { p, open }
})
gates[0].open()
const release = (n) => gates[n - 1].open()
const mock = createServer((req, res) => {
  const chunks = []
  req.on('data', (c) => chunks.push(c))
  req.on('end', async () => {
    const n = requests.length
    let body = null
    try {
      body = JSON.parse(Buffer.concat(chunks).toString('utf8'))
    } catch {
      // recorded as null: fails the checks below
    }
    requests.push({ method: req.method, url: req.url, auth: req.headers.authorization, body })
    if (n >= clips.length) {
      res.writeHead(500).end()
      return
    }
    await gates[n].p
    const answer = JSON.stringify({
      data: { audio: clips[n].toString('hex'), status: 2 },
      extra_info: { audio_format: 'mp3' },
      base_resp: { status_code: 0, status_msg: 'success' },
    })
    res.writeHead(200, { 'Content-Type': 'application/json' }).end(answer)
  })
})
await new Promise((r) => mock.listen(0, '127.0.0.1', r))

const port = await freePort()
Object.assign(env, {
  VELMORA_MINIMAX_URL: `http://127.0.0.1:${mock.address().port}`,
  MINIMAX_API_KEY: KEY,
  QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
})
const base = `http://127.0.0.1:${port}`

// A room of our own whose one item has a picture and a dubbing text. The
// default room binds ctrl+shift+1 as a section key, which would take the
// settings window's shortcut.
const workspace = join(home, 'ws')
const roomDir = join(workspace, '直播间_A')
const sectionDir = join(roomDir, 'one')
mkdirSync(sectionDir, { recursive: true })
writeFileSync(join(roomDir, '直播间_A_大纲.md'), '# 直播间_A 大纲\n\n## 0001. 一\n@path:one\n@keys:\n\t1=新品,,logo.png\n')
ffmpeg('-f', 'lavfi', '-i', 'color=c=red:s=64x48', '-frames:v', '1', join(sectionDir, 'logo.png'))
writeFileSync(join(sectionDir, 'logo.txt'), SENTENCES.join(''))
mkdirSync(join(env.XDG_CONFIG_HOME, 'velmora'), { recursive: true })
writeFileSync(
  join(env.XDG_CONFIG_HOME, 'velmora', 'app.json'),
  JSON.stringify({ workspace, rooms: ['A'], current_room: 'A', llm: { voice_source: 'minimax', minimax_current: VOICE } }),
)

const { start, stopAll } = processGroup(env)
let programOut = ''

let browser
let failed = false
try {
  start('xprop', ['-root', '-spy']) // Xvfb resets when its last client leaves
  const program = start(exe, [], { onOutput: (text) => (programOut += text) })
  await waitFor('the shortcuts', () => programOut.includes(HOTKEYS_DONE))
  xdotool('key', 'ctrl+shift+1')
  await waitFor('the settings window', () => xdotool('search', '--onlyvisible', '--name', `^${SETTINGS_TITLE}$`)[0])
  browser = await chromium.connectOverCDP(base, { noDefaults: true })
  const page = await waitFor('the settings page', () =>
    browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().includes('view=settings')),
  )
  await polyfillEveryContext(page)
  await page.waitForSelector('fieldset.section', { timeout: BOUND_MS })

  // The item's 文字 button (✎: it has a dubbing text) opens the dialog with the text.
  const row = page.locator('tr.item-row').filter({ has: page.locator('.fname', { hasText: 'logo.png' }) })
  const fold = page.locator('fieldset.section button.fold').first()
  if ((await fold.textContent()) === '▶ 展开') await fold.click()
  await row.locator('button', { hasText: '✎' }).click()
  const dialog = page.locator('.dub-text')
  await waitFor('the text in the dialog', async () => (await dialog.locator('.dub-box').inputValue()) === SENTENCES.join(''))
  assert.equal(await dialog.locator('input.gen').isChecked(), true, 'a picture-only item starts with dubbing ticked')

  // Start; each clip's count shows before the next clip is answered.
  const status = () => page.evaluate(() => document.querySelector('.dub-text .dub-status')?.textContent ?? '')
  await dialog.locator('button.ok').click()
  for (let k = 1; k < SENTENCES.length; k++) {
    await waitFor(`the count ${k}/${SENTENCES.length}`, async () => (await status()) === `${BUSY} ${k}/${SENTENCES.length}`)
    assert.equal(await dialog.locator('button.ok').textContent(), '处理中…')
    release(k + 1)
  }
  await waitFor('the done status', async () => (await status()) === DONE)
  assert.equal(await dialog.locator('button.ok').textContent(), '保存并关闭')
  const srtShown = await dialog.locator('textarea.srt').inputValue()
  assert.match(srtShown, /-->/, 'the subtitle file is not in the dialog')
  assert.ok(
    await page.locator('tr.item-row .fname', { hasText: 'logo.mp3' }).count(),
    'the dubbed file is not among the item’s files',
  )

  // What the service was asked: one request per sentence, in order, with the key and the voice.
  assert.equal(requests.length, SENTENCES.length)
  requests.forEach((r, i) => {
    assert.equal(r.method, 'POST')
    assert.equal(r.url, '/v1/t2a_v2')
    assert.equal(r.auth, `Bearer ${KEY}`)
    assert.equal(r.body?.voice_setting?.voice_id, VOICE)
    assert.equal(r.body?.audio_setting?.format, 'mp3')
    assert.equal(r.body?.text.trim(), SENTENCES[i])
  })

  // Beside the picture: the joined MP3 as long as the clips, and the SRT with
  // one cue per sentence ending at the running sum of the clips' lengths.
  const mp3 = join(sectionDir, 'logo.mp3')
  const srtFile = join(sectionDir, 'logo.srt')
  assert.ok(existsSync(mp3) && existsSync(srtFile), readdirSync(sectionDir).join(', '))
  const sum = clipSeconds.reduce((a, b) => a + b, 0)
  assert.ok(Math.abs(mp3Seconds(mp3) - sum) < 0.15, `joined ${mp3Seconds(mp3)} s, clips ${sum} s`)
  const srt = readFileSync(srtFile, 'utf8')
  assert.equal(srt.replace(/\r/g, ''), srtShown.replace(/\r/g, ''))
  const time = (t) => {
    const [h, m, s] = t.replace(',', '.').split(':')
    return Number(h) * 3600 + Number(m) * 60 + Number(s)
  }
  const cues = [...srt.matchAll(/(\d\d:\d\d:\d\d,\d\d\d) --> (\d\d:\d\d:\d\d,\d\d\d)\r?\n([^\r\n]+)/g)]
  assert.equal(cues.length, SENTENCES.length, srt)
  let end = 0
  cues.forEach((c, i) => {
    end += clipSeconds[i]
    assert.ok(SENTENCES[i].startsWith(c[3].trim().replace(/[。！]$/, '')), `cue ${i + 1}: ${c[3]}`)
    assert.ok(Math.abs(time(c[2]) - end) < 0.01, `cue ${i + 1} ends at ${c[2]}, the clips at ${end}`)
  })
  assert.equal(readdirSync(sectionDir).filter((f) => f.includes('.tmp')).length, 0, 'a temporary file stayed beside the item')
  assert.ok(!programOut.includes(KEY), "the key stands in the program's output")
  assert.ok(program.exitCode === null, 'the program quit')
  console.error('ok: the dubbing dialog dubs an item, counts k/N while busy, then shows its done status')
} catch (e) {
  failed = true
  console.error(e)
} finally {
  if (browser) await browser.close().catch(() => {})
  stopAll()
  mock.close()
  rmSync(root, { recursive: true, force: true })
}
process.exit(failed ? 1 : 0)
