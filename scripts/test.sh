#!/usr/bin/env bash
# Runs every test of a built tree: front-end unit tests, the command-name check,
# then ctest (core tests, and the end-to-end tests of the real program).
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
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
