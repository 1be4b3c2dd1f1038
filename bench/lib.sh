#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What the window benchmarks share, on top of tests/harness/x11.sh, which it
# sources. Source it from the top of the worktree, do not run it.
#
#   build_compared OUT QT_MAJOR   Release builds into OUT of what is compared:
#                               the program and the service, the bare window
#                               (bench/bare) and the same widgets without the
#                               program (bench/bare_widgets)
#   time_curl_pair ORIGIN CA KEY  CURL_PAIR_NS: the nanoseconds two curl
#                               processes take, one after the other, to ask the
#                               service at ORIGIN (trusting CA) the two
#                               addresses the window asks for Beijing: the
#                               baseline the window's share of a click is set
#                               against. Runs in the script's own shell, so a
#                               failed curl stops a script under set -e.
#   bench_build_dir               sets qt_major (QT_MAJOR_VERSION, 5 by
#                               default), suffix ("" or -qt6) and out_dir, the
#                               benchmarks' build folder (BENCH_BUILD_DIR, else
#                               build-bench plus suffix)
#   build_bench_tools OUT TOOL... builds the benchmarks' C tools
#                               (bench/CMakeLists.txt) in the configured tree
#                               OUT; each is then OUT/bench/TOOL

# The variables the functions set are for their callers.
# shellcheck disable=SC2034

# shellcheck source=tests/harness/x11.sh
. "$(dirname "${BASH_SOURCE[0]}")/../tests/harness/x11.sh"

bench_build_dir() {
    qt_major="${QT_MAJOR_VERSION:-5}"
    suffix=
    [ "$qt_major" = 5 ] || suffix="-qt$qt_major"
    out_dir="${BENCH_BUILD_DIR:-build-bench$suffix}"
}

build_compared() {
    local out="$1" qt_major="$2" what
    configure . "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        -DQT_MAJOR_VERSION="$qt_major"
    cmake --build "$out" -j2 --target zorvane-weather weather-service >/dev/null
    for what in bare bare_widgets; do
        configure "bench/$what" "$out/$what" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQT_MAJOR_VERSION="$qt_major"
        cmake --build "$out/$what" -j2 >/dev/null
    done
}

build_bench_tools() {
    local out="$1"
    shift
    # Configured again: the libraries a tool links may have been installed
    # since, and CMake looks again for what it did not find.
    cmake "$out" >/dev/null
    cmake --build "$out" -j2 --target "$@" >/dev/null
}

time_curl_pair() {
    local origin=$1 ca=$2 q="location=beijing&key=$3" c0 c1
    c0=$(date +%s%N)
    curl -s --cacert "$ca" -o /dev/null "$origin/s6/weather/now?$q"
    curl -s --cacert "$ca" -o /dev/null "$origin/s6/weather/forecast?$q"
    c1=$(date +%s%N)
    CURL_PAIR_NS=$((c1 - c0))
}
