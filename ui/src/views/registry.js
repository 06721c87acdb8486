// View name (the page's ?view=) -> loader of its component. Each window loads
// only the code of its own view.
export const viewLoaders = {
  diag: () => import('./Diag.vue'),
  llm: () => import('./LlmSettings.vue'),
  overlay: () => import('./Overlay.vue'),
  // An overlay window made ahead, waiting to be bound to an item.
  'spare-overlay': () => import('./Overlay.vue'),
  subtitle: () => import('./SubtitleScreen.vue'),
  pointer: () => import('./Pointer.vue'),
  settings: () => import('./Settings.vue'),
  multi: () => import('./MultiControl.vue'),
}
