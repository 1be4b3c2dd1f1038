#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR) with two jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build}"
if [ ! -f "$build_dir/build.ninja" ]; then
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
        -DWEATHER_WERROR=ON ${CMAKE_EXTRA_ARGS:-} >/dev/null
fi
cmake --build "$build_dir" -j2
