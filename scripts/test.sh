#!/usr/bin/env bash
# Runs every test of a built tree: front-end unit tests, the checks
# (scripts/check-*.sh), every core test binary once repeated and shuffled (no
# state may leak between tests), then ctest (core tests, and the end-to-end
# tests of the real program), whose summary line ends the output.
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
# Each core binary twice over in random order; a failing binary's output is shown.
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
core_bins=()
for bin in "$build"/tests/test_* "$build"/tests/e2e/test_asset_access; do
  [[ -f "$bin" && -x "$bin" ]] && core_bins+=("$bin")
done
if [[ ${#core_bins[@]} -eq 0 ]]; then
  echo "test: no core test binaries under $build/tests" >&2
  exit 1
fi
failed=0
pids=()
for bin in "${core_bins[@]}"; do
  "$bin" --gtest_repeat=2 --gtest_shuffle >"$logs/$(basename "$bin").log" 2>&1 &
  pids+=($!)
done
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    name=$(basename "${core_bins[$i]}")
    cat "$logs/$name.log" >&2
    echo "test: $name fails when repeated and shuffled (--gtest_repeat=2 --gtest_shuffle)" >&2
    failed=1
  fi
done
[[ $failed -eq 0 ]] || exit 1
echo "test: ${#core_bins[@]} core test binaries pass repeated and shuffled"

ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
