// Colour scheme of the page: the root element's data-theme ("dark", "light" or
// "system"); the stylesheet does the rest.
import { invoke, listen } from './bridge.js'

// The value to set for a scheme text; empty or missing gives "dark".
export function themeValue(scheme) {
  return typeof scheme === 'string' && scheme !== '' ? scheme : 'dark'
}

export function applyTheme(scheme, root = document.documentElement) {
  root.setAttribute('data-theme', themeValue(scheme))
}

// Asks the program once for the scheme ("dark" when the call fails) and follows
// every "velmora://color-scheme" event afterwards. Returns the unlisten function.
export function startTheme(root = document.documentElement) {
  const off = listen('velmora://color-scheme', (payload) => applyTheme(payload, root))
  invoke('get_color_scheme').then(
    (scheme) => applyTheme(scheme, root),
    () => applyTheme('dark', root),
  )
  return off
}
