import { convertFileSrc } from '../../lib/bridge.js'

// The entry and exit sounds of one view: fetched and decoded into buffers of
// one AudioContext (made by the first sound that arrives). A sound that cannot
// be fetched, decoded or played is skipped.
export function soundEffects() {
  let ctx = null

  // Resolves with the decoded buffer of the file at `path`, or null.
  function load(path) {
    if (!path) return Promise.resolve(null)
    return new Promise((resolve) => {
      try {
        const xhr = new XMLHttpRequest()
        xhr.open('GET', convertFileSrc(path))
        xhr.responseType = 'arraybuffer'
        xhr.onload = () => {
          if (!xhr.response) return resolve(null)
          const Ctx = window.AudioContext || window.webkitAudioContext
          if (!Ctx) return resolve(null)
          ctx = ctx || new Ctx()
          ctx.decodeAudioData(xhr.response).then(resolve, () => resolve(null))
        }
        xhr.onerror = () => resolve(null)
        xhr.send()
      } catch {
        resolve(null)
      }
    })
  }

  // Plays a buffer `load` gave, once, now.
  function play(buf) {
    if (!buf || !ctx) return
    try {
      const src = ctx.createBufferSource()
      src.buffer = buf
      src.connect(ctx.destination)
      src.start()
    } catch {
      // a sound that cannot play is skipped
    }
  }

  function close() {
    if (ctx) Promise.resolve(ctx.close()).catch(() => {})
  }

  return { load, play, close }
}
