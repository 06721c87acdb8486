#!/usr/bin/env bash
# Runs every test of a built tree: front-end unit tests, the checks
# (scripts/check-*.sh), then ctest (every core test binary repeated and
# shuffled, the other core tests, and the end-to-end tests of the real
# program), whose summary line ends the output.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
# The sanitizer tree's pass (the second of `make test`, or `make test
# SANITIZE=1`) runs the core tests again; the front end's suite and the checks
# do not change with it and run with the normal tree.
sanitized=false
grep -qx 'VELMORA_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null && sanitized=true
if [[ -f ui/package.json ]] && ! $sanitized; then
  (cd ui && npx vitest run --reporter=dot)
fi
for check in scripts/check-*.sh; do
  [[ -e "$check" ]] || continue
  $sanitized && continue
  bash "$check" "$build"
done
# ctest: every core test binary whole, twice over in random order (no state may
# leak between its tests; tests/CMakeLists.txt, velmora_add_shuffled_test), the
# other core tests and the end-to-end tests, as many at a time as there are
# cores (the end-to-end ones one at a time among themselves: resource lock
# xvfb_cpu). The one-case copies of the GoogleTest cases (label gtest_case, for
# `ctest -R <case>`) would run every case a third time: they are left out.
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$(nproc)" -LE gtest_case
