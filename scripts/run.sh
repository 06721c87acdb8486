#!/usr/bin/env bash
# Starts the console; without a display it runs under a virtual one, so the
# LAN server and the remote page still answer.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/src/shell/velmora
if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
  exec "$bin" "$@"
fi
echo "[run] no display: starting under Xvfb"
exec xvfb-run -a -s "-screen 0 1920x1080x24" "$bin" "$@"
