#!/usr/bin/env bash
# Every command name that the views (ui/src) and the remote page (web/) call
# through the bridge's invoke(...) must be a command of the dispatcher's table,
# or a name awaited from work still to come (scripts/awaited-commands.txt). An
# awaited name that the table already has fails the check, so that list only
# shrinks. The table's names come from the built core (test_commands writes
# them when VELMORA_COMMAND_NAMES_OUT is set).
# Usage: scripts/check-commands.sh <build dir> [awaited list]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
awaited_list=${2:-scripts/awaited-commands.txt}
bin="$build/tests/test_commands"
if [[ ! -x "$bin" ]]; then
  echo "check-commands: $bin is not built" >&2
  exit 1
fi

names=$(mktemp)
trap 'rm -f "$names"' EXIT
VELMORA_COMMAND_NAMES_OUT="$names" "$bin" --gtest_filter='CommandTable.ProgramTableBuildsAndListsItsNames' >/dev/null
if [[ ! -s "$names" ]]; then
  echo "check-commands: the command table listed no names" >&2
  exit 1
fi

# The awaited names: one a line, "#" starts a comment.
awaited=$(mktemp)
trap 'rm -f "$names" "$awaited"' EXIT
bad_list=0
if [[ -f "$awaited_list" ]]; then
  lineno=0
  while IFS= read -r raw || [[ -n "$raw" ]]; do
    lineno=$((lineno + 1))
    entry=${raw%%#*}
    entry=$(printf '%s' "$entry" | tr -d '[:space:]')
    [[ -n "$entry" ]] || continue
    if [[ ! "$entry" =~ ^[A-Za-z0-9_]+$ ]]; then
      echo "check-commands: $awaited_list:$lineno: \"$entry\" is not a command name" >&2
      bad_list=1
    elif grep -qxF -- "$entry" "$names"; then
      echo "check-commands: $awaited_list:$lineno: \"$entry\" is in the command table now; remove it from the list" >&2
      bad_list=1
    elif grep -qxF -- "$entry" "$awaited"; then
      echo "check-commands: $awaited_list:$lineno: \"$entry\" is listed twice" >&2
      bad_list=1
    else
      printf '%s\n' "$entry" >>"$awaited"
    fi
  done <"$awaited_list"
fi
if [[ $bad_list -ne 0 ]]; then
  exit 1
fi

sources=()
for dir in ui/src web; do
  [[ -d "$dir" ]] || continue
  while IFS= read -r -d '' f; do sources+=("$f"); done < <(
    find "$dir" -type f \( -name '*.vue' -o -name '*.js' -o -name '*.mjs' -o -name '*.ts' -o -name '*.html' \) \
      ! -name '*.test.*' ! -path '*/__mocks__/*' ! -path '*/node_modules/*' -print0)
done
if [[ ${#sources[@]} -eq 0 ]]; then
  echo "check-commands: no view sources found"
  exit 0
fi

# file:line:name for every invoke('name' ...), also when the name sits on the next line.
missing=0
checked=0
waiting=0
while IFS=: read -r file line name; do
  checked=$((checked + 1))
  if grep -qxF -- "$name" "$names"; then
    continue
  elif grep -qxF -- "$name" "$awaited"; then
    waiting=$((waiting + 1))
  else
    echo "check-commands: $file:$line calls \"$name\", which the dispatcher does not know" >&2
    missing=1
  fi
done < <(perl -0777 -ne '
  while (/\binvoke\s*\(\s*([\x27"`])([A-Za-z0-9_]+)\1/g) {
    my $line = 1 + (substr($_, 0, $-[0]) =~ tr/\n//);
    print "$ARGV:$line:$2\n";
  }' "${sources[@]}")

if [[ $missing -ne 0 ]]; then
  exit 1
fi
echo "check-commands: $checked command calls, all known to the dispatcher or awaited ($waiting calls of $(wc -l <"$awaited") awaited names)"
