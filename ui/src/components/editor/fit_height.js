// Text boxes that grow to their content. fitHeight sizes one box now (a
// forced layout: for a box being typed into). fitLater queues a box just
// mounted; the queue is sized in the coming animation frame, before that
// frame's layout: every height read first, then every height written, so the
// sections mounted by one scroll step cost one layout, not a forced layout
// each. Main thread; heights in CSS pixels.
export function fitHeight(el) {
  el.style.height = 'auto'
  el.style.height = `${el.scrollHeight + 2}px`
}

const queued = new Set()
function fitQueued() {
  const boxes = [...queued].filter((el) => el.isConnected)
  queued.clear()
  // A box mounted since has no height of its own yet: its scroll height is
  // its content's.
  const heights = boxes.map((el) => (el.style.height ? null : el.scrollHeight))
  boxes.forEach((el, k) => {
    if (heights[k] != null) el.style.height = `${heights[k] + 2}px`
  })
}
export function fitLater(el) {
  if (!queued.size) requestAnimationFrame(fitQueued)
  queued.add(el)
}
