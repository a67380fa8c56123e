#!/usr/bin/env bash
# Installs what Tolvane needs on Debian 12 (as root), then configures and builds it.
# Usage: scripts/setup.sh [build-dir] [extra cmake arguments...]
# TOLVANE_TARGETS, when set, names the only targets to build (the window alone, say); else all are built.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libgl1-mesa-dev libasio-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  xvfb xauth xdotool imagemagick x11-utils fonts-nanum openbox
  libxcb1-dev dbus-daemon at-spi2-core python3-pyatspi
  socat ncat dpkg-dev file python3 lintian desktop-file-utils
  libssl-dev openssl qt6-translations-l10n
  libavahi-client-dev avahi-daemon avahi-utils iproute2
  libpcap-dev tshark redis-server curl
)
missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build=${1:-build}
shift || true
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${TOLVANE_BUILD_TYPE:-RelWithDebInfo} "$@"
targets=()
for t in ${TOLVANE_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build" "${targets[@]}"
