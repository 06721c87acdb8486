// Unsaved edits as a generation count. Every edit bumps the generation; a
// save remembers the generation it started with and, when it succeeds, marks
// clean only when no edit came after it started. Single-threaded view code.

export function createEditGeneration() {
  let generation = 0
  let savedGeneration = 0
  return {
    touch() {
      generation++
    },
    get dirty() {
      return generation !== savedGeneration
    },
    // A fresh load: whatever was in the view is gone.
    loaded() {
      savedGeneration = generation
    },
    // Starts a save: answers the token that saveSucceeded takes.
    saveStarted() {
      return generation
    },
    // Answers true when the view is clean now (no edit since the save started).
    saveSucceeded(token) {
      if (token === generation) savedGeneration = generation
      return savedGeneration === generation
    },
  }
}
