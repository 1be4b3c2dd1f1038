#!/usr/bin/env bash
# Installs the Debian packages this project needs that are missing.
#   scripts/deps.sh run    what building and running the program needs
#   scripts/deps.sh test   that, plus what the test suite needs
#   scripts/deps.sh package  that, plus what building the .deb needs
set -euo pipefail

run_packages=(cmake ninja-build g++ qtbase5-dev openssl fonts-arphic-uming)
test_packages=(xvfb xdotool x11-utils libx11-dev imagemagick desktop-file-utils dpkg-dev libssl-dev)
package_packages=(dpkg-dev)

want=("${run_packages[@]}")
if [ "${1:-run}" = test ]; then
    want+=("${test_packages[@]}")
fi
if [ "${1:-run}" = package ]; then
    want+=("${package_packages[@]}")
fi

missing=()
for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
