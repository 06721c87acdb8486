#!/usr/bin/env bash
# Installs what building, running and testing Velmora needs on Debian 12.
# Idempotent and quiet when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev qt6-websockets-dev libqt6svg6
  qt6-translations-l10n
  nlohmann-json3-dev libboost-dev libcurl4-openssl-dev libssl-dev libzip-dev liburing-dev zlib1g-dev libicu-dev
  libx11-dev libxtst-dev libxrandr-dev libgtest-dev libgmock-dev libbenchmark-dev
  ffmpeg xvfb xauth xdotool x11-utils trayer xcompmgr openbox dbus-x11
  # pactl: the microphone switch and its tests against a sound server that never answers.
  pulseaudio-utils
  python3
  chromium
  # The writers' tests mount an exFAT image (no hard links, no RENAME_NOREPLACE)
  # where the machine lets them (root and /dev/fuse); elsewhere they skip.
  exfatprogs exfat-fuse
)
# Chinese text (hint box, tray menu, every view, subtitles) needs a CJK font;
# a fresh Debian machine has none.
if ! command -v fc-list >/dev/null 2>&1 || ! fc-list :lang=zh 2>/dev/null | grep -q .; then
  packages+=(fontconfig fonts-noto-cjk)
fi
# The views' icons and the overlay's control bar are emoji (🎬 📋 🔗 …); without
# a colour emoji font they draw as empty boxes. scripts/check-emoji-font.sh checks it.
packages+=(fontconfig fonts-noto-color-emoji)
if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

# One query for them all: a start of `make run` on a ready machine stays short.
declare -A installed=()
while read -r name status; do
  [[ "$status" == "install ok installed" ]] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [[ -n "${installed[$p]:-}" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  echo "[deps] installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Front-end and browser-test packages, reinstalled only when the lock file changed.
for dir in ui tests/e2e; do
  [[ -f "$dir/package-lock.json" ]] || continue
  stamp="$dir/node_modules/.package-lock.json"
  if [[ ! -f "$stamp" || "$dir/package-lock.json" -nt "$stamp" ]]; then
    echo "[deps] npm ci in $dir"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
