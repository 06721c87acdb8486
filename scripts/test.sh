#!/usr/bin/env bash
# Runs every test of a built tree: front-end unit tests, the checks
# (scripts/check-*.sh), then ctest (every core test binary repeated and
# shuffled, the other core tests, and the end-to-end tests of the real
# program), whose summary line ends the output.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [[ -f ui/package.json ]]; then
  (cd ui && npx vitest run --reporter=dot)
fi
for check in scripts/check-*.sh; do
  [[ -e "$check" ]] || continue
  bash "$check" "$build"
done
# ctest: every core test binary whole, twice over in random order (no state may
# leak between its tests; tests/CMakeLists.txt, velmora_add_shuffled_test), the
# other core tests and the end-to-end tests, as many at a time as there are
# cores (the end-to-end ones one at a time among themselves: resource lock
# xvfb_cpu). The one-case copies of the GoogleTest cases (label gtest_case, for
# `ctest -R <case>`) would run every case a third time: they are left out.
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$(nproc)" -LE gtest_case
