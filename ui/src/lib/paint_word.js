// The page's word to the program that a show's media is in the window's
// frames (window op "painted" {gen}). The program holds the window an item
// replaces until this window's frame after that word is on screen, so the
// word must not come before the media can be drawn: a picture decoded, a
// video's frame at the play's position.
//
// For every show the program numbers (its generation, heard with the
// window's life) the page says it once, after
//   ready()    the media can be drawn (resolves also on its failure: a medium
//              that cannot be shown holds nothing),
//   frames()   a frame of the page produced since (two animation frames:
//              the first holds the change, the second comes after it was
//              produced; none while the document is hidden, so a window the
//              web engine saw hidden says it after its map),
//   settled()  still true after those frames (a video seeking back to the
//              play's start meanwhile is not: it goes round again, at most
//              MAX_ROUNDS times);
// or at once when drawn() says the page's frames hold the media already (a
// page the web engine never saw hidden, whose media was painted before and
// has not changed since). The word carries shows(): whether the media has
// pixels to show then. A medium that fails after a word that said it has
// some (failed()) is said again without: the program then stops waiting for
// its pixels, and the picture it replaces goes.
// A later show, or a hide, makes the word of an earlier one void; the
// program ignores words for any but its latest generation as well.

export const MAX_ROUNDS = 8

export class PaintWord {
  constructor({ ready, frames, settled = () => true, drawn = () => false, shows = () => false, report }) {
    this.ready = ready
    this.drawn = drawn
    this.frames = frames
    this.settled = settled
    this.shows = shows
    this.report = report
    this.want = 0 // the show being painted, 0 when none
    this.said = 0 // the latest show whose word was given
    this.saidShows = false // and whether that word said its media has pixels
  }

  // The window's life as heard ({gen, stage}).
  heard(life) {
    const gen = Number(life?.gen)
    if (!Number.isFinite(gen)) return
    if (life.stage === 'mapping' || life.stage === 'shown') this.shown(gen)
    else if (gen >= this.want) this.want = 0
  }

  // Show `gen` began (or is where the window stands): paints it and says so.
  async shown(gen) {
    if (gen <= this.said || gen <= this.want) return
    this.want = gen
    for (let round = 0; round < MAX_ROUNDS && !(round === 0 && this.drawn()); round++) {
      await this.ready()
      if (this.want !== gen) return
      await this.frames()
      if (this.want !== gen) return
      if (this.settled() || round === MAX_ROUNDS - 1) break
    }
    this.said = gen
    this.want = 0
    this.saidShows = Boolean(this.shows())
    this.report(gen, this.saidShows)
  }

  // The show's media cannot be shown after all: the latest word, when it
  // said the media has pixels and no later show is being painted, is said
  // again without (a word still to come asks shows(), which says none).
  failed() {
    if (this.want || !this.said || !this.saidShows) return
    this.saidShows = false
    this.report(this.said, false)
  }
}

// Two animation frames: resolves once a frame after the one drawn now has
// been produced.
export function twoFrames(raf = globalThis.requestAnimationFrame) {
  return new Promise((resolve) => raf(() => raf(resolve)))
}

// A picture element's pixels can be drawn: decoded (HTMLImageElement.decode),
// or known undecodable. A missing element holds nothing.
export function pictureDecoded(el) {
  if (!el || typeof el.decode !== 'function') return Promise.resolve()
  return el.decode().then(
    () => {},
    () => {},
  )
}

// A video element has its frame at the play's position (readyState
// HAVE_CURRENT_DATA and not seeking), or failed.
export function videoFrameReady(el) {
  const drawable = () => !el || el.error || (el.readyState >= 2 && !el.seeking)
  if (drawable()) return Promise.resolve()
  return new Promise((resolve) => {
    const names = ['loadeddata', 'seeked', 'canplay', 'error', 'emptied']
    const check = () => {
      if (!drawable()) return
      for (const n of names) el.removeEventListener(n, check)
      resolve()
    }
    for (const n of names) el.addEventListener(n, check)
  })
}

// Whether the show's media has pixels to show once drawn: a picture that
// loaded, a video with its size known and no error. A medium that failed,
// or a kind without a picture, has none: the program then holds nothing on
// the window's pixels (it would wait for what never comes).
export function mediaShows(kind, img, video) {
  if (kind === 'image') return Boolean(img && img.complete && img.naturalWidth > 0)
  if (kind === 'video') return Boolean(video && !video.error && video.videoWidth > 0)
  return false
}
