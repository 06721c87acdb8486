#!/usr/bin/env bash
# CI as a small machine runs it (not a test): .ci/run on a fresh clone of this
# checkout's HEAD, pinned to the given cores with as many build jobs, every
# output line stamped with the seconds since the start; at the end the time of
# each `make test` it ran and the run's status. An empty CCACHE_DIR in its
# environment makes it a run from a cold compiler cache.
#
#   bench/ci_pinned.sh <cores, e.g. 0,1> <clone folder> [log file]
#
# The ccache of this user serves the clone (the Makefile keys it by paths
# relative to the checkout), as it serves CI. Run a neighbour beside it, e.g.
# python3 bench/port_churn.py --rate 3000. The clone (some 8 GB with both
# build trees) is removed after a passing run and kept after a failing one.
# The folder must be new, empty, or a clone this script made (it marks its
# clones in their .git folder): anything else is refused, never removed.
set -euo pipefail
cores=${1:?cores}
dir=${2:?clone folder}
log=${3:-$dir.log}
src=$(cd "$(dirname "$0")/.." && pwd)
marker=.git/ci_pinned_clone
made_here() { [[ -d "$1/.git" && ! -L "$1" && -f "$1/$marker" ]]; }
if [[ -e "$dir" || -L "$dir" ]]; then
  if made_here "$dir"; then
    rm -rf "$dir"
  elif [[ -d "$dir" && ! -L "$dir" && -z "$(ls -A "$dir")" ]]; then
    rmdir "$dir"
  else
    echo "ci_pinned: $dir is not a clone this script made; give a new or empty folder" >&2
    exit 2
  fi
fi
git clone -q "$src" "$dir"
echo "made by bench/ci_pinned.sh from $src" >"$dir/$marker"
jobs=$(( $(tr ',' '\n' <<<"$cores" | wc -l) ))
cd "$dir"
echo "ci_pinned: $(git log -1 --format='%h %s' | cut -c1-80) on cores $cores, JOBS=$jobs" | tee "$log"
set +e
taskset -c "$cores" env JOBS="$jobs" bash -x .ci/run 2>&1 | python3 -u -c '
import sys, time
t0 = time.monotonic()
for line in sys.stdin:
    sys.stdout.write("%7.1f %s" % (time.monotonic() - t0, line))
' >>"$log"
status=${PIPESTATUS[0]}
set -e
python3 - "$log" "$status" <<'EOF'
import re, sys
log, status = sys.argv[1], int(sys.argv[2])
marks, last = [], 0.0
for line in open(log, errors="replace"):
    m = re.match(r"\s*([\d.]+) (.*)", line)
    if not m:
        continue
    last = float(m.group(1))
    if re.match(r"\+ make test", m.group(2)):
        marks.append((m.group(2)[2:].strip(), last))
marks.append(("end", last))
with open(log, "a") as out:
    for (name, t), (_, t_next) in zip(marks, marks[1:]):
        line = "ci_pinned: stage '%s': %.1f min" % (name, (t_next - t) / 60)
        print(line); out.write(line + "\n")
    line = "ci_pinned: total %.1f min, .ci/run exit %d" % (last / 60, status)
    print(line); out.write(line + "\n")
EOF
if [[ "$status" -eq 0 ]] && made_here "$dir"; then
  cd /
  rm -rf "$dir"
fi
exit "$status"
