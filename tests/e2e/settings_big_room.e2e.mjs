// End-to-end: the room editor on a room of 50 sections × 40 items in the real
// program under the X server of xvfb-run. The mouse wheel scrolls the editor.
// The page holds only the rows around the view, yet every row is reachable:
// scrolled to the end the last row is drawn where the operator looks; Tab
// from the last row built moves into the
// next row and Shift+Tab back; a field being typed into keeps its focus and
// its text when scrolled far away; the edit reaches the outline with 保存.
// Nothing here is timed. Driven through the DevTools protocol with
// playwright-core; keys go through XTest to the window.
//
// Usage: node settings_big_room.e2e.mjs --velmora PATH
import { readFileSync } from 'node:fs'
import assert from 'node:assert/strict'
import { BOUND_MS, sleep, waitFor, xdotool, argValue, bigRoomOutline, openSettingsPage, programWithRoom, processGroup, runScript } from './harness.mjs'

const SECTIONS = 50
const ITEMS = 40
const exe = argValue('--velmora')
if (!exe) {
  console.error('usage: settings_big_room.e2e.mjs --velmora PATH')
  process.exit(2)
}
// The editor at its own 960×680, as an earlier run stored it (a first opening
// takes most of the screen, and would build every row of a section at once).
const { root, env, port, outlineFile } = await programWithRoom('bigroom', 'B', bigRoomOutline('B', SECTIONS, ITEMS), {
  settings_win: [100, 80, 960, 680],
})
const { start, stopAll } = processGroup(env)

// Where the focus is: [section, row] of the focused control (row -1 outside rows).
const focusAt = (page) =>
  page.evaluate(() => {
    const a = document.activeElement
    const f = a && a.closest('fieldset.section')
    const tr = a && a.closest('tr.item-row')
    return f ? [Number(f.dataset.si), tr ? Number(tr.dataset.ii) : -1] : null
  })
const rowsOnPage = (page) => page.evaluate(() => document.querySelectorAll('tr.item-row').length)

// Rows of the view inside the scroller's box, as [si, ii].
const rowsInView = (page) =>
  page.evaluate(() => {
    const box = document.querySelector('.scroller').getBoundingClientRect()
    return [...document.querySelectorAll('tr.item-row')]
      .filter((r) => {
        const b = r.getBoundingClientRect()
        return b.bottom > box.top && b.top < box.bottom
      })
      .map((r) => [Number(r.closest('fieldset.section').dataset.si), Number(r.dataset.ii)])
  })
// The view has rows where it is scrolled to, and row (si, ii) is not among them.
const farFromView = async (page, si, ii) => {
  const rows = await rowsInView(page)
  return rows.length > 0 && !rows.some(([s, i]) => s === si && i === ii)
}
// Row (si, ii) is among the rows in view.
const inView = async (page, si, ii) => (await rowsInView(page)).some(([s, i]) => s === si && i === ii)

await runScript(async (held) => {
  start('xprop', ['-root', '-spy']) // Xvfb resets when its last client leaves
  const opened = await openSettingsPage(start, exe, port)
  held.browser = opened.browser
  const { page } = opened
  const win = await waitFor('the settings window', () => xdotool('search', '--onlyvisible', '--name', '^Velmora·导播中控 - 设置$')[0])
  await page.waitForSelector('tr.item-row', { timeout: BOUND_MS })
  await page.locator('.guide-ok').click()
  const keys = (...k) => {
    xdotool('windowactivate', '--sync', win)
    xdotool('key', ...k)
  }

  // Only the rows around the view are on the page.
  const first = await rowsOnPage(page)
  assert.ok(first > 5 && first < 200, `${first} rows on the page`)

  // The wheel over the window scrolls the sections.
  const topRow = () =>
    page.evaluate(() => {
      const sc = document.querySelector('.scroller').getBoundingClientRect()
      const hit = document.elementFromPoint(sc.left + sc.width / 2, sc.top + sc.height / 2)
      const tr = hit && hit.closest('tr.item-row')
      return tr ? Number(tr.closest('fieldset.section').dataset.si) * 1000 + Number(tr.dataset.ii) : -1
    })
  const before = await topRow()
  xdotool('mousemove', '--window', win, '480', '400')
  xdotool('click', '--repeat', '10', '--delay', '50', '5')
  await waitFor('the wheel to scroll the editor', async () => (await page.evaluate(() => document.querySelector('.scroller').scrollTop)) > 300)
  await waitFor('other rows under the pointer', async () => (await topRow()) > before)

  // Scrolled to the very end, the last row is drawn in the view.
  await page.evaluate(() => {
    const sc = document.querySelector('.scroller')
    sc.scrollTop = sc.scrollHeight
  })
  await waitFor('the last row under the view', () =>
    page.evaluate(([s, i]) => {
      const row = document.querySelector(`fieldset.section[data-si="${s}"] tr.item-row[data-ii="${i}"]`)
      if (!row) return false
      const r = row.getBoundingClientRect()
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)
      return hit && row.contains(hit)
    }, [SECTIONS - 1, ITEMS - 1]),
  )
  assert.ok((await rowsOnPage(page)) < 200)

  // Tab from the last row built, at the end of what is built ahead of the
  // view, goes on to the next row; Shift+Tab comes back. Once the building
  // ahead has settled: a row followed by rows not built (a gap), found a
  // notch further on when what is built ends with a section.
  await page.evaluate(() => {
    document.querySelector('.scroller').scrollTop = 0
  })
  let lastBuilt = null
  for (let k = 0; k < 20 && !lastBuilt; k++) {
    let count = -1
    // The same count in two reads 300 ms apart (the view builds rows ahead in
    // idle moments and says nothing when done; this loop goes on until the
    // last row is built, whatever one pass saw).
    await waitFor('the rows built ahead to settle', async () => {
      const now = await rowsOnPage(page)
      const settled = now === count
      count = now
      await sleep(300)
      return settled
    })
    lastBuilt = await page.evaluate(() => {
      const rows = document.querySelectorAll('tr.item-row')
      const row = rows[rows.length - 1]
      if (!row.nextElementSibling || !row.nextElementSibling.matches('tr.row-gap')) {
        document.querySelector('.scroller').scrollTop += 120
        return null
      }
      row.querySelector('td.ops button:last-child').focus()
      return [Number(row.closest('fieldset.section').dataset.si), Number(row.dataset.ii)]
    })
  }
  assert.ok(lastBuilt, 'a row with rows not built after it')
  const [lastSi, lastIi] = lastBuilt
  keys('Tab')
  await waitFor('the focus in the next row', async () => JSON.stringify(await focusAt(page)) === JSON.stringify([lastSi, lastIi + 1]))
  keys('shift+Tab')
  await waitFor('the focus back in its row', async () => JSON.stringify(await focusAt(page)) === JSON.stringify([lastSi, lastIi]))

  // The same far from the view: the focused row is kept, and so are its
  // neighbours, for Tab and Shift+Tab to land in.
  await page.evaluate(() => {
    document.querySelector('.scroller').scrollTop = 0
  })
  const rowFive = 'fieldset.section[data-si="0"] tr.item-row[data-ii="5"] td.ops button:last-child'
  await page.waitForSelector(rowFive, { timeout: BOUND_MS })
  await page.evaluate((rowFive) => {
    document.querySelector(rowFive).focus()
    document.querySelector('.scroller').scrollTop = 30000
  }, rowFive)
  await waitFor('the view built far from row 5', () => farFromView(page, 0, 5))
  keys('Tab')
  await waitFor('the focus in row 6 far from the view', async () => JSON.stringify(await focusAt(page)) === JSON.stringify([0, 6]))
  keys('shift+Tab')
  await waitFor('the focus back in row 5', async () => JSON.stringify(await focusAt(page)) === JSON.stringify([0, 5]))
  await page.evaluate(() => {
    document.querySelector('.scroller').scrollTop = 0
  })
  await waitFor('the view built at the top', () => inView(page, 0, 2))

  // Typing into a field, scrolling it far out of view, typing on.
  const field = page.locator('fieldset.section[data-si="0"] tr.item-row[data-ii="2"] input.desc')
  await field.click()
  keys('End')
  xdotool('type', '--delay', '30', 'ab')
  await page.evaluate(() => {
    document.querySelector('.scroller').scrollTop = 40000
  })
  await waitFor('the view built far from row 2', () => farFromView(page, 0, 2))
  xdotool('type', '--delay', '30', 'cd')
  await waitFor('the typed text', async () => (await field.inputValue()) === '素材1-3abcd')
  assert.deepEqual(await focusAt(page), [0, 2])
  keys('ctrl+s')
  await page.waitForFunction(() => document.querySelector('.footer .status')?.textContent === '✓ 已保存', null, { timeout: BOUND_MS })
  assert.ok(readFileSync(outlineFile, 'utf8').includes('素材1-3abcd'), 'the edit did not reach the outline')
  console.error('ok: a big room builds only its rows in view, every row reachable by scroll and keyboard, edits kept')
}, { stopAll, root })
