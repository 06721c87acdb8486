#!/usr/bin/env bash
# `make test`: every test, in two passes. The first runs everything on the
# normal tree (scripts/test.sh); the second runs the core tests again on the
# sanitizer tree (AddressSanitizer and UBSan, build-asan). The sanitizer tree
# is built beside the first pass at the lowest priority (nice 19), so it takes
# only the CPU the tests leave idle (the end-to-end tests wait on a screen much
# of the time) and never slows them; what is left when the first pass ends is
# built at the normal priority. The background part's log is
# build-asan/background-build.log.
#
#   scripts/test-all.sh <normal tree> <sanitizer tree> <jobs> [extra cmake flags...]
set -euo pipefail
cd "$(dirname "$0")/.."
normal=${1:?normal tree}
sanitized=${2:?sanitizer tree}
jobs=${3:?jobs}
shift 3

cmake -S . -B "$sanitized" -G Ninja "$@" -DVELMORA_SANITIZE=ON -DVELMORA_BUILD_SHELL=OFF -DVELMORA_BUILD_BENCH=OFF >/dev/null
log="$sanitized/background-build.log"
nice -n 19 ninja -C "$sanitized" -j "$jobs" >"$log" 2>&1 &
builder=$!
# A first pass that fails or is interrupted ends the background build too.
trap 'kill -TERM "$builder" 2>/dev/null || true; wait "$builder" 2>/dev/null || true' EXIT

scripts/test.sh "$normal"

# The first pass is over. What the background build has not done yet is built
# at the normal priority: at nice 19 it would get next to nothing beside any
# other work on the machine. Stopping ninja keeps every object it finished
# (it removes the outputs of the compiles under way, which are redone); the
# foreground build is the one whose errors count.
trap - EXIT
if [[ -n "$(jobs -rp)" ]]; then  # still building
  kill -TERM "$builder" 2>/dev/null || true
  echo "The sanitizer tree goes on at the normal priority (built beside the tests so far: $log)"
fi
wait "$builder" 2>/dev/null || true
ninja -C "$sanitized" -j "$jobs"
scripts/test.sh "$sanitized"
