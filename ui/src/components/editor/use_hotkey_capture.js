// A hotkey field's capture: while the field has the focus it turns one key
// press into a hotkey text (lib/hotkey.js captureKey) and the program's global
// shortcuts are suspended; they are resumed on blur, and when the field's
// component is unmounted while capturing (no blur comes for a removed
// element). Main thread; call from a component's setup.
import { onBeforeUnmount, ref } from 'vue'
import { invoke } from '../../lib/bridge.js'
import { captureKey } from '../../lib/hotkey.js'

// disabled: () => boolean; pick: (text) => void, a captured hotkey text ('' clears).
export function useHotkeyCapture({ disabled, pick }) {
  const capturing = ref(false)
  function onFocus() {
    if (disabled()) return
    capturing.value = true
    invoke('suspend_hotkeys').catch(() => {})
  }
  function onBlur() {
    if (!capturing.value) return
    capturing.value = false
    invoke('resume_hotkeys').catch(() => {})
  }
  onBeforeUnmount(onBlur)
  function onKeydown(ev) {
    if (disabled()) return
    ev.preventDefault()
    ev.stopPropagation()
    const r = captureKey(ev)
    if (r.ignore) return
    pick(r.text)
  }
  return { capturing, onFocus, onBlur, onKeydown }
}

export const CAPTURE_PLACEHOLDER = '按下快捷键…'
export const IDLE_PLACEHOLDER = '点击设置（可留空）'
