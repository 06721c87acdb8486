// Unsaved edits as a generation count. Every edit bumps the generation; a
// save remembers the generation it started with and, when it succeeds, marks
// clean only when no edit came after it started. An edit that undoes the one
// before it (a switch flipped back) brings back the state of a mark taken
// before that one. Single-threaded view code.

export function createEditGeneration() {
  let generation = 0
  let savedGeneration = 0
  let saves = 0 // loads and saves begun
  return {
    touch() {
      generation++
    },
    get dirty() {
      return generation !== savedGeneration
    },
    // A fresh load: whatever was in the view is gone.
    loaded() {
      saves++
      savedGeneration = generation
    },
    // Starts a save: answers the token that saveSucceeded takes.
    saveStarted() {
      saves++
      return generation
    },
    // The view as it stands, before an edit the next one may undo.
    mark() {
      return { generation, clean: generation === savedGeneration, saves }
    },
    // The one edit made since `mark` was undone: the view holds what it held
    // at the mark, and is clean when it was clean then. Answers false and
    // counts an edit when anything else came since (another edit, a load, a
    // save begun).
    undone(mark) {
      const only = generation === mark.generation + 1 && saves === mark.saves
      generation++
      if (only && mark.clean) savedGeneration = generation
      return only
    },
    // Answers true when the view is clean now (no edit since the save started).
    saveSucceeded(token) {
      if (token === generation) savedGeneration = generation
      return savedGeneration === generation
    },
  }
}
