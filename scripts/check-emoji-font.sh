#!/usr/bin/env bash
# The views' icons and the overlay's control bar are emoji; they render only
# with a font that covers them (scripts/install-deps.sh installs
# fonts-noto-color-emoji). Each code point below is one the front end shows;
# a font must cover every one, or they draw as empty boxes.
# Usage: scripts/check-emoji-font.sh [build dir, unused]
set -euo pipefail
if ! command -v fc-list >/dev/null 2>&1; then
  echo "check-emoji-font: fc-list (fontconfig) is not installed: run scripts/install-deps.sh" >&2
  exit 1
fi
# 🎬 📋 🔗 🔓 ✅ 📦 🩺
missing=()
for cp in 1F3AC 1F4CB 1F517 1F513 2705 1F4E6 1FA7A; do
  fc-list ":charset=$cp" family | grep -q . || missing+=("U+$cp")
done
if ((${#missing[@]})); then
  echo "check-emoji-font: no font covers ${missing[*]}: run scripts/install-deps.sh (fonts-noto-color-emoji)" >&2
  exit 1
fi
echo "check-emoji-font: $(fc-list ':charset=1F3AC' family | head -n 1 | cut -d, -f1)"
