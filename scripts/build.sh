#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Configures and builds into build/ (or $BUILD_DIR) with two jobs, warnings as
# errors. BUILD_TYPE (default RelWithDebInfo) and CMAKE_EXTRA_ARGS (split at
# blanks) are applied afresh whenever they differ from the folder's last
# configuration, so a sanitizer build into an existing folder really is one.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
build_dir="${BUILD_DIR:-build}"
read -r -a extra <<<"${CMAKE_EXTRA_ARGS:-}"
configure . "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
    -DWEATHER_WERROR=ON ${extra[@]+"${extra[@]}"}
cmake --build "$build_dir" -j2
