// Views that show something other places change (the diagnostics report, the
// LAN address, the peers' answers) read it again every REREAD_MS while their
// page is visible: a hidden window asks nothing.
export const REREAD_MS = 2000

// Calls `read` every `periodMs` while the document is visible; gives the stop.
export function everyWhileVisible(read, periodMs = REREAD_MS) {
  const timer = setInterval(() => {
    if (!document.hidden) read()
  }, periodMs)
  return () => clearInterval(timer)
}
