#!/usr/bin/env bash
# The command-name check against made-up lists of awaited names: the project's
# own list passes; a listed name that the table has, a name listed twice or a
# malformed one fails; a called name that is neither in the table nor listed
# fails. Usage: check_commands_test.sh <build dir>
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build=$(cd "$1" && pwd)
check="$root/scripts/check-commands.sh"
list="$root/scripts/awaited-commands.txt"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

# expect <exit code> <text the output must hold> <list file>
expect() {
  local want=$1 text=$2 file=$3 out rc
  out=$(bash "$check" "$build" "$file" 2>&1)
  rc=$?
  if [[ $rc -ne $want || "$out" != *"$text"* ]]; then
    echo "FAIL: list $(basename "$file"): exit $rc (want $want), output:" >&2
    echo "$out" >&2
    failures=$((failures + 1))
  fi
}

expect 0 "all known to the dispatcher or awaited" "$list"

{ cat "$list"; echo "get_llm_config   # already in the table"; } >"$tmp/in_table.txt"
expect 1 '"get_llm_config" is in the command table now' "$tmp/in_table.txt"

printf 'open-url  # a dash\n' >"$tmp/malformed.txt"
expect 1 '"open-url" is not a command name' "$tmp/malformed.txt"

# The cases below need an awaited name; the list empties as the work lands.
first=$(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$list" | grep -m1 .)
if [[ -n "$first" ]]; then
  { cat "$list"; echo "$first"; } >"$tmp/twice.txt"
  expect 1 "\"$first\" is listed twice" "$tmp/twice.txt"
  grep -v -E "^[[:space:]]*$first([[:space:]#]|$)" "$list" >"$tmp/short.txt"
  expect 1 "calls \"$first\", which the dispatcher does not know" "$tmp/short.txt"
fi

exit $((failures > 0))
