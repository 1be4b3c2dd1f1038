#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Configures and builds into build/ (or $BUILD_DIR) with two jobs, warnings as
# errors. BUILD_TYPE (default RelWithDebInfo) and CMAKE_EXTRA_ARGS (split at
# blanks) are applied afresh whenever they differ from the folder's last
# configuration, so a sanitizer build into an existing folder really is one.
# QT_MAJOR_VERSION=6 builds against Qt 6, by default into build-qt6/.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
qt_major="${QT_MAJOR_VERSION:-5}"
build_dir=$(qt_build_dir)
read -r -a extra <<<"${CMAKE_EXTRA_ARGS:-}"
configure . "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
    -DWEATHER_WERROR=ON -DQT_MAJOR_VERSION="$qt_major" ${extra[@]+"${extra[@]}"}
cmake --build "$build_dir" -j2
