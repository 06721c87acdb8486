// End-to-end: writers held by the loopback mocks (MiniMax, the room-sharing
// service) while the operator moves on, in the real program under the X
// server of xvfb-run, driven through the settings page's own bridge (DevTools
// protocol, playwright-core). First the editor's save deletes a dubbing run's
// section: the run answers that the section is gone and nothing is written
// into the folder the delete leaves on disk, and the dubbing dialog's text
// write for that section is refused too. Then a run in the other section
// outlives a switch to room B: it answers ok and its MP3 and SRT are in room
// A's section. Then the workspace is changed while a run is held: the move
// keeps the room's folders, and the run lands in its section of the moved
// room. Then while a shared room's download is held: it answers why, and
// neither workspace holds anything of it. The mocks answer only when the test lets them: no
// step depends on timing.
//
// Usage: node writer_placement.e2e.mjs --velmora PATH
import { spawnSync } from 'node:child_process'
import { createServer } from 'node:http'
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync } from 'node:fs'
import { join } from 'node:path'
import assert from 'node:assert/strict'
import { argValue, installCommandChannel, openSettingsPage, processGroup, programWithRoom, runScript, waitFor } from './harness.mjs'

const GONE = '素材所在的小节目录已经不在了（小节被删除，或目录被移走）：没有写入，请重新打开直播间后再试。'
const WORKSPACE_CHANGED = '导入失败：导入期间工作目录已更改，直播间没有导入，请重新导入。'
const NO_SECTION = (s) => `小节目录「${s}」不存在：请先保存直播间再试。`
const exe = argValue('--velmora')
if (!exe) {
  console.error('usage: writer_placement.e2e.mjs --velmora PATH')
  process.exit(2)
}

const outline =
  '# 直播间_A 大纲\n\n## 0001. one\n@path:one\n@keys:\n\t1=甲,,a.png\n\n## 0002. two\n@path:two\n@keys:\n\t1=乙,,b.png\n'
const p = await programWithRoom('writers', 'A', outline, {
  rooms: ['A', 'B'],
  llm: { voice_source: 'minimax', minimax_current: 'e2e_voice' },
})
mkdirSync(join(p.workspace, '直播间_B'), { recursive: true })
const ffmpeg = (...args) => assert.equal(spawnSync('ffmpeg', ['-v', 'error', '-y', ...args]).status, 0)
for (const [dir, file] of [['one', 'a.png'], ['two', 'b.png']]) {
  mkdirSync(join(p.roomDir, dir), { recursive: true })
  ffmpeg('-f', 'lavfi', '-i', 'color=c=red:s=64x48', '-frames:v', '1', join(p.roomDir, dir, file))
}
ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=440:duration=1', '-ac', '1', '-c:a', 'libmp3lame', '-b:a', '64k', join(p.root, 'clip.mp3'))
const clip = readFileSync(join(p.root, 'clip.mp3'))

// MiniMax t2a_v2 and the room-sharing service's download: every answer waits
// until release() opens the current gate. The example room a workspace
// change looks for is not there (answered at once).
let asked = 0
let gate = null
let sharedZip = null
const newGate = () => {
  let open
  gate = { p: new Promise((r) => (open = r)), open }
}
const release = () => gate.open()
const mock = createServer((req, res) => {
  req.resume()
  req.on('end', async () => {
    if (req.url.includes('example-room')) return res.writeHead(404).end('none')
    asked++
    await gate.p
    if (req.url.startsWith('/api/v1/rooms/')) return res.writeHead(200).end(sharedZip)
    res.writeHead(200, { 'Content-Type': 'application/json' }).end(
      JSON.stringify({ data: { audio: clip.toString('hex'), status: 2 }, base_resp: { status_code: 0, status_msg: 'success' } }),
    )
  })
})
await new Promise((r) => mock.listen(0, '127.0.0.1', r))
const mockUrl = `http://127.0.0.1:${mock.address().port}`
Object.assign(p.env, { VELMORA_MINIMAX_URL: mockUrl, VELMORA_SERVICE_URL: mockUrl, MINIMAX_API_KEY: 'sk-e2e-writers' })

const { start, stopAll } = processGroup(p.env)
await runScript(async (held) => {
  const s = await openSettingsPage(start, exe, p.port)
  held.browser = s.browser
  const page = s.page
  // One channel of our own to the core; answers by call id.
  await installCommandChannel(page, 'e2e-writers')
  const command = (name, args) => page.evaluate(([n, a]) => window.e2eCommand(n, a), [name, args])
  // Waits until the mock holds the run's request; a run that answers first fails the test.
  const heldAt = async (run, n) => {
    let answered = null
    run.then((a) => (answered = a))
    await waitFor(`request ${n}`, () => {
      assert.equal(answered, null, `the run answered before its request: ${JSON.stringify(answered)}`)
      return asked === n
    })
  }
  const temporaries = () => readdirSync(p.roomDir).filter((f) => f.startsWith('.velmora-tmp.'))

  // 1. The editor's save deletes section "one" while its dubbing is held.
  newGate()
  const dubOne = command('generate_dubbing', { sectionPath: 'one', primaryFile: 'a.png', text: '大家好。' })
  await heldAt(dubOne, 1)
  const sections = JSON.parse((await command('get_room', {})).payload).sections
  assert.deepEqual(sections.map((x) => x.path), ['one', 'two'])
  const saved = await command('save_room', { sections: sections.slice(1), room: 'A' })
  assert.equal(saved.ok, true, saved.payload)
  release()
  assert.deepEqual(await dubOne, { ok: false, payload: GONE })
  assert.deepEqual(readdirSync(join(p.roomDir, 'one')), ['a.png'], 'the deleted section’s folder got files')
  assert.deepEqual(temporaries(), [])
  // The dialog's text write for the deleted section (opened before the save).
  const text = await command('save_material_text', { sectionPath: 'one', primaryFile: 'a.png', text: '稿', room: 'A' })
  assert.deepEqual(text, { ok: false, payload: NO_SECTION('one') })
  assert.deepEqual(readdirSync(join(p.roomDir, 'one')), ['a.png'], 'a text went into the deleted section’s folder')

  // 2. A switch to room B while the dubbing of section "two" is held.
  newGate()
  const dubTwo = command('generate_dubbing', { sectionPath: 'two', primaryFile: 'b.png', text: '欢迎光临。' })
  await heldAt(dubTwo, 2)
  const switched = await command('switch_room_cmd', { name: 'B' })
  assert.equal(switched.ok, true, switched.payload)
  release()
  assert.deepEqual(await dubTwo, { ok: true, payload: JSON.stringify({ name: 'b.mp3', cached: false }) })
  for (const f of ['b.mp3', 'b.srt']) assert.ok(existsSync(join(p.roomDir, 'two', f)), readdirSync(join(p.roomDir, 'two')).join(', '))
  assert.deepEqual(temporaries(), [])
  assert.equal(JSON.parse(readFileSync(join(p.env.XDG_CONFIG_HOME, 'velmora', 'app.json'), 'utf8')).current_room, 'B')

  // 3. The workspace changes while a dubbing of "two" is held.
  assert.equal((await command('switch_room_cmd', { name: 'A' })).ok, true)
  const srtBefore = readFileSync(join(p.roomDir, 'two', 'b.srt'), 'utf8')
  const moved = join(p.root, 'moved', 'ws')
  newGate()
  const dubMoved = command('generate_dubbing', { sectionPath: 'two', primaryFile: 'b.png', text: '换了工作目录。', room: 'A' })
  await heldAt(dubMoved, 3)
  const changed = await command('set_workspace', { path: moved })
  assert.equal(changed.ok, true, changed.payload)
  release()
  // The move kept the room's folders: the held run lands in the moved room.
  assert.deepEqual(await dubMoved, { ok: true, payload: JSON.stringify({ name: 'b.mp3', cached: false }) })
  const movedTwo = join(moved, '直播间_A', 'two')
  const srtAfter = readFileSync(join(movedTwo, 'b.srt'), 'utf8')
  assert.notEqual(srtAfter, srtBefore, 'the held run’s SRT is not in the moved room')
  assert.ok(srtAfter.includes('换了工作目录'), srtAfter)
  assert.deepEqual(readdirSync(movedTwo).filter((f) => f.startsWith('.velmora-tmp.')), [])
  assert.ok(!existsSync(p.roomDir), 'something of room A is left in the old workspace')
  for (const ws of [p.workspace, moved])
    assert.deepEqual(readdirSync(ws).filter((f) => f.startsWith('.velmora-')), [], `left in ${ws}`)

  // 4. The workspace changes while a shared room's download is held.
  const zipPath = join(p.root, 'shared.zip')
  const packed = await command('pack_room_to_file', { destPath: zipPath, includeDisabled: true })
  assert.equal(packed.ok, true, packed.payload)
  sharedZip = readFileSync(zipPath)
  newGate()
  const download = command('download_room', { id: 7 })
  await heldAt(download, 4)
  const back = await command('set_workspace', { path: p.workspace })
  assert.equal(back.ok, true, back.payload)
  release()
  assert.deepEqual(await download, { ok: false, payload: WORKSPACE_CHANGED })
  const settings = JSON.parse(readFileSync(join(p.env.XDG_CONFIG_HOME, 'velmora', 'app.json'), 'utf8'))
  assert.deepEqual(settings.rooms, ['A', 'B'])
  assert.equal(settings.workspace, p.workspace)
  assert.deepEqual(readdirSync(moved), [], 'the download left something in the workspace it started in')
  assert.deepEqual(readdirSync(p.workspace).sort(), ['直播间_A', '直播间_B'])
  assert.ok(statSync(join(p.roomDir, 'two', 'b.png')).isFile())
  assert.ok(s.program.exitCode === null, 'the program quit')
  mock.close()
  console.error('ok: held writers write nothing for a deleted section or a changed workspace, and land in their own room after a switch')
}, { stopAll, root: p.root })
