#!/usr/bin/env bash
# Chinese text renders only with a CJK font installed (scripts/install-deps.sh
# installs fonts-noto-cjk when none is there); without one every view, the
# tray menu and the hint box show empty boxes.
# Usage: scripts/check-cjk-font.sh [build dir, unused]
set -euo pipefail
if ! command -v fc-list >/dev/null 2>&1; then
  echo "check-cjk-font: fc-list (fontconfig) is not installed: run scripts/install-deps.sh" >&2
  exit 1
fi
if ! fc-list :lang=zh | grep -q .; then
  echo "check-cjk-font: no font for Chinese text (fc-list :lang=zh finds none): run scripts/install-deps.sh" >&2
  exit 1
fi
echo "check-cjk-font: $(fc-list :lang=zh family | head -n 1 | cut -d, -f1)"
