#!/usr/bin/env bash
# `make test`: every test, in two passes. The first runs everything on the
# normal tree (scripts/test.sh); the second runs the core tests again on the
# sanitizer tree (AddressSanitizer and UBSan, build-asan). The sanitizer tree
# is built beside the first pass at the lowest priority (nice 19), so it takes
# only the CPU the tests leave idle (the end-to-end tests wait on a screen much
# of the time) and never slows them; on a small machine this is most of its
# build. Its build log is build-asan/background-build.log.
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

echo "Waiting for the sanitizer tree (built beside the tests: $log)"
if ! wait "$builder"; then
  trap - EXIT
  tail -n 60 "$log" >&2
  echo "test-all: building the sanitizer tree failed (whole log: $log)" >&2
  exit 1
fi
trap - EXIT
# What the background build left (nothing, when it finished), at full priority.
ninja -C "$sanitized" -j "$jobs"
scripts/test.sh "$sanitized"
