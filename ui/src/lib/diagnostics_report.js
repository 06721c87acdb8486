// The diagnostics report as a view shows it (the diagnostics window, the
// editor's 🩺 panel): read when the view opens, a failure shown as its text;
// then read again while the view is up and visible, so lines the cues and the
// overlays add meanwhile show. A failed re-read keeps the report shown.
// Call from a component's setup; the re-reads end when it unmounts.
import { onBeforeUnmount, ref } from 'vue'
import { invoke } from './bridge.js'
import { everyWhileVisible } from './while_visible.js'

export function useDiagnosticsReport() {
  const text = ref('')
  let stop = null
  let closed = false

  async function reread() {
    try {
      const now = await invoke('get_diagnostics')
      if (!closed && typeof now === 'string' && now !== text.value) text.value = now
    } catch {
      // the report shown stays
    }
  }

  // Reads the report and starts the re-reads; resolves once it is shown.
  async function open() {
    try {
      text.value = String(await invoke('get_diagnostics'))
    } catch (e) {
      text.value = `读取诊断信息失败：${e}`
    }
    if (!closed && !stop) stop = everyWhileVisible(reread)
  }

  onBeforeUnmount(() => {
    closed = true
    if (stop) stop()
  })
  return { text, open }
}
