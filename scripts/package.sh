#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package (program, menu entry, icon; dependencies read from
# the binary by dpkg-shlibdeps) and prints its path. Install it with
#   sudo apt install ./build/zorvane-weather_<version>_<arch>.deb
# QT_MAJOR_VERSION=6 builds it against Qt 6, in build-qt6/.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
scripts/deps.sh package
scripts/build.sh >/dev/null
build_dir=$(qt_build_dir)
(cd "$build_dir" && cpack -G DEB >/dev/null)
deb=$(find "$build_dir" -maxdepth 1 -name 'zorvane-weather_*.deb' -printf '%T@ %p\n' \
    | sort -rn | head -n 1 | cut -d ' ' -f 2-)
realpath "$deb"
