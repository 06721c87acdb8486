#!/usr/bin/env bash
# Keeps the module layers one-way: a file under src/<module>/ may include only
# its own module and modules drawn below it in the Layers diagram of
# docs/architecture.md. That diagram is the one place the order is kept: every
# line of its code block that starts with "src/<module>" is one level, highest
# first. A module missing from the diagram fails the check too.
# Usage: scripts/check-layers.sh [build dir] (the build dir is not needed).
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 - <<'PY'
import pathlib, re, sys

doc = pathlib.Path("docs/architecture.md").read_text(encoding="utf-8")
m = re.search(r"^## Layers\n.*?^```\n(.*?)^```", doc, re.S | re.M)
if not m:
    sys.exit("check-layers: docs/architecture.md has no code block under '## Layers'")
order = []  # highest first
for line in m.group(1).splitlines():
    hit = re.match(r"\s*src/([a-z0-9_]+)/?(\s|$)", line)
    if hit and hit.group(1) not in order:
        order.append(hit.group(1))
if not order:
    sys.exit("check-layers: the Layers diagram names no src/<module> line")
level = {name: len(order) - i for i, name in enumerate(order)}  # higher number = higher layer

src = pathlib.Path("src")
modules = {p.name for p in src.iterdir() if p.is_dir()}
include = re.compile(r'^\s*#\s*include\s*[<"](([a-z0-9_]+)/[^">]+)[">]')
faults = []
for name in sorted(modules - set(order)):
    faults.append(f"check-layers: src/{name} has no place in the Layers diagram of docs/architecture.md")
checked = 0
for path in sorted(src.rglob("*")):
    if path.suffix not in (".h", ".hpp", ".cpp", ".cc") or not path.is_file():
        continue
    mod = path.relative_to(src).parts[0]
    if mod not in level:
        continue
    for n, text in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
        inc = include.match(text)
        if not inc:
            continue
        header, target = inc.group(1), inc.group(2)
        if target == mod or (target not in modules and target not in level):
            continue  # own module, or a system/library header such as <boost/...>
        checked += 1
        if target not in level:
            faults.append(f"check-layers: {path}:{n} includes {target}/, which has no place in the Layers diagram")
        elif level[target] >= level[mod]:
            where = "on the same level as" if level[target] == level[mod] else "above"
            faults.append(f"check-layers: {path}:{n}: #include \"{header}\""
                          f" makes module {mod} depend on module {target}, which is {where} it"
                          f" in docs/architecture.md")
if faults:
    print("\n".join(faults), file=sys.stderr)
    sys.exit(1)
print(f"check-layers: {checked} includes across modules, all pointing down ({len(order)} layers)")
PY
