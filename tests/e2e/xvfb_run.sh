#!/usr/bin/env bash
# Runs a command on a private Xvfb and waits for that server to be gone before
# returning, so the next test never meets it.
#
#   xvfb_run.sh [-s "server arguments"] command [arguments...]
#
# Why not xvfb-run -a: it picks a display number by looking for /tmp/.X<n>-lock
# and signals its server on exit without waiting for it. A test starting right
# after another could take the number of a server still shutting down, whose
# abstract socket still answered, and its first client failed with "cannot open
# display". Here Xvfb chooses its own free display (-displayfd, which skips a
# number it cannot fully listen on), and the server is waited for on exit.
# The command's exit status is returned; 1 when the server does not start.
# The command sees the server's pid as VELMORA_XVFB_PID (a test that stalls
# the display stops and continues it).
set -euo pipefail

server_args=(-screen 0 1920x1080x24)
if [[ "${1:-}" == "-s" ]]; then
  read -r -a server_args <<<"$2"
  shift 2
fi
if [[ $# -eq 0 ]]; then
  echo "usage: xvfb_run.sh [-s \"server arguments\"] command [arguments...]" >&2
  exit 2
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/velmora-xvfb.XXXXXX")
server=
cleanup() {
  if [[ -n "$server" ]]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# The server accepts the cookie whatever display its entry names; the client's
# entry is written for the real number once the server has told it.
cookie=$(mcookie)
touch "$dir/server" "$dir/client"
xauth -q -f "$dir/server" add :0 . "$cookie"

# -noreset: the server keeps its state when its last client leaves, so a test
# never races a reset between two short-lived clients.
Xvfb -displayfd 3 -nolisten tcp -noreset -auth "$dir/server" "${server_args[@]}" \
  3>"$dir/display" 2>"$dir/log" &
server=$!

display=
for _ in $(seq 1 1200); do  # up to 60 s: Xvfb writes its display number once it serves
  if [[ -s "$dir/display" ]] && [[ "$(tail -c 1 "$dir/display" | od -An -c | tr -d ' ')" == '\n' ]]; then
    display=$(tr -d '\n' <"$dir/display")
    break
  fi
  if ! kill -0 "$server" 2>/dev/null; then
    break
  fi
  sleep 0.05
done
if [[ -z "$display" ]]; then
  echo "xvfb_run.sh: Xvfb did not start" >&2
  cat "$dir/log" >&2 || true
  exit 1
fi

xauth -q -f "$dir/client" add ":$display" . "$cookie"
set +e
DISPLAY=":$display" XAUTHORITY="$dir/client" VELMORA_XVFB_PID="$server" "$@"
status=$?
set -e
exit "$status"
