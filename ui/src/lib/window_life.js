// The page's side of its window's life. The program owns the life (hidden →
// mapping → shown → exiting → hidden) and numbers every show, hide and exit
// it asks for with the next generation; the page hears them as
// "velmora://window-life" {gen, stage} and "velmora://overlay-exit" (the
// exit's generation), and can ask where the window stands (window op
// windowLife). Whatever the program asked last wins: this keeps the latest
// generation heard, so the page
//  - runs an entry only while the latest word is a show (an entry held for
//    the first map, or for a frame, never undoes a hide or an exit that came
//    meanwhile);
//  - hides its window itself (the end of an exit, its own end) only for the
//    generation it saw: the program does it only while that generation is
//    still the window's latest (window op hideFor), so a show that came in
//    the meantime keeps the window.
// `ops` are the window ops: hideFor(gen), exitBegun(gen, ms).

export const STAGES = ['hidden', 'mapping', 'shown', 'exiting']

export class WindowLife {
  constructor(ops) {
    this.ops = ops
    // Until the program has said anything the page stands for a show: a
    // window is made to be shown.
    this.gen = 0
    this.stage = 'shown'
  }

  // A word of the program ({gen, stage}: an event or the answer to
  // windowLife). Older words than the one held change nothing; true when it
  // was taken.
  heard(life) {
    const gen = Number(life?.gen)
    if (!Number.isFinite(gen) || gen < this.gen || !STAGES.includes(life?.stage)) return false
    this.gen = gen
    this.stage = life.stage
    return true
  }

  // The program's exit ("velmora://overlay-exit"); a payload without a
  // generation stands for the one held. Answers the exit's generation.
  exitHeard(payload) {
    const gen = Number(payload)
    this.heard({ gen: Number.isFinite(gen) && gen > 0 ? gen : this.gen, stage: 'exiting' })
    return this.gen
  }

  // The program's latest word is a show.
  get showing() {
    return this.stage === 'shown' || this.stage === 'mapping'
  }

  // The page starts playing an exit of `ms` milliseconds, the program's own
  // or one it starts itself; answers the generation its end-of-exit hide
  // names. An exit of the program's is reported, so the program holds the
  // window that long rather than its short bound.
  exitStarts(ms) {
    const gen = this.gen
    if (this.stage === 'exiting') this.ops.exitBegun?.(gen, Math.max(0, Math.round(ms)))
    return gen
  }

  // The page's own hide, for generation `gen` (default: the latest heard).
  hide(gen = this.gen) {
    return this.ops.hideFor(gen)
  }
}
