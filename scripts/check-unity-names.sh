#!/usr/bin/env bash
# The batched build (CMakeLists.txt, VELMORA_UNITY_BUILD) compiles up to eight
# sources as one. All their anonymous namespaces are then one namespace, so two
# file-local helpers of one name but different parameters become overloads of
# each other, and a call in one source can quietly take its neighbour's helper.
# (Same name and same parameters, or a clashing constant or type, does not
# compile: those need no check.) This check reads the batch files of a
# configured tree and fails when a function of an anonymous namespace (a
# definition at the start of a line between `namespace {` and `}  // namespace`,
# the house style) has its name defined by two sources of one batch: rename
# one, or compile the source alone (VELMORA_COMPILED_ALONE). It first proves on
# a two-source batch of its own that it sees such a pair.
#
#   scripts/check-unity-names.sh <build tree>
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."

read -r -d '' finder <<'PY' || true
import collections, re, sys

# A definition's first line: a return type, then the name and its "(".
DEFINITION = re.compile(r"^(?!return\b|else\b|namespace\b|using\b|template\b)[A-Za-z_][\w:<>,&*\s]*?[\s*&](\w+)\(")

OPEN_NAMED = re.compile(r"^namespace ([\w:]+) \{$")

def file_local_functions(path):
    """(enclosing namespace, name) of each function of an anonymous namespace:
    helpers of one name in two different namespaces never meet."""
    names, depth, named = set(), 0, ""
    for line in open(path, encoding="utf-8"):
        text = line.rstrip()
        m = OPEN_NAMED.match(text)
        if m and not depth:
            named = m.group(1)
        elif text == "namespace {":
            depth += 1
        elif text == "}  // namespace":
            depth = max(0, depth - 1)
        elif depth:
            m = DEFINITION.match(line)
            if m and not text.endswith(";"):
                names.add((named, m.group(1)))
    return names

found = []
for batch in sys.argv[1:]:
    sources = re.findall(r'^#include "([^"]+)"', open(batch, encoding="utf-8").read(), re.M)
    where = collections.defaultdict(list)
    for src in sources:
        for name in file_local_functions(src):
            where[name].append(src.rsplit("/", 1)[-1])
    found += ["%s: %s::(anonymous)::%s() is defined in %s" % (batch, ns, name, " and ".join(files))
              for (ns, name), files in sorted(where.items()) if len(files) > 1]
if found:
    print("\n".join(found))
sys.exit(1 if found else 0)
PY

# The proof, on batches of its own: two sources whose helpers `quote` differ
# only in parameters are seen; the same two helpers in two different
# namespaces never meet, and pass.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
helper() {  # <file> <namespace> <helper's definition>
  printf 'namespace %s {\nnamespace {\n%s\n}  // namespace\n}  // namespace %s\n' "$2" "$3" "$2" >"$1"
}
helper "$probe/a.cpp" velmora::room "std::string quote(const std::string& s) { return \"'\" + s + \"'\"; }"
helper "$probe/b.cpp" velmora::room "int quote(int v) { return v + 1; }"
helper "$probe/c.cpp" velmora::sfx "int quote(int v) { return v + 1; }"
printf '#include "%s/a.cpp"\n#include "%s/b.cpp"\n' "$probe" "$probe" >"$probe/unity_0_cxx.cxx"
printf '#include "%s/a.cpp"\n#include "%s/c.cpp"\n' "$probe" "$probe" >"$probe/unity_1_cxx.cxx"
if python3 -c "$finder" "$probe/unity_0_cxx.cxx" >/dev/null; then
  echo "check-unity-names: the check did not see the helpers of one name in a batch of its own" >&2
  exit 1
fi
if ! python3 -c "$finder" "$probe/unity_1_cxx.cxx"; then
  echo "check-unity-names: the check took helpers of two namespaces for one" >&2
  exit 1
fi

mapfile -t batches < <(find "$build" -path '*/Unity/unity_*.cxx' -type f | sort)
if [[ ${#batches[@]} -eq 0 ]]; then
  exit 0  # a tree configured without batches
fi
if ! python3 -c "$finder" "${batches[@]}"; then
  echo "check-unity-names: file-local helpers of one name in one batch (above)" >&2
  exit 1
fi
