#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages this project needs that are missing.
#   scripts/deps.sh run      what building and running the program needs
#   scripts/deps.sh test     that, plus what the test suite needs
#   scripts/deps.sh package  that, plus what building the .deb needs
#   scripts/deps.sh fuzz     that, plus clang and libFuzzer (fuzz/run.sh)
#   scripts/deps.sh bench    the test set, plus what the benchmark needs (bench/run.sh)
# QT_MAJOR_VERSION=6 asks for Qt 6's packages instead of Qt 5's.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"

# xcb: src/x11_font_dpi.h. Qt's Wayland plugin: tests/display/display_test.sh.
case "${QT_MAJOR_VERSION:-5}" in
    5) qt_packages=(qtbase5-dev libxcb1-dev) wayland_plugin=qtwayland5 ;;
    6) qt_packages=(qt6-base-dev libxcb1-dev) wayland_plugin=qt6-wayland ;;
    *) echo "QT_MAJOR_VERSION must be 5 or 6" >&2; exit 2 ;;
esac
# SQLite: the live source's memory (docs/gateway-memory.md).
run_packages=(cmake ninja-build g++ "${qt_packages[@]}" libsqlite3-dev openssl fonts-arphic-uming)
test_packages=(util-linux passwd xvfb xdotool strace x11-utils libx11-dev imagemagick desktop-file-utils dpkg-dev lintian appstream libssl-dev
    curl mount faketime weston xauth "$wayland_plugin")
test_packages+=(orca at-spi2-core dbus)  # tests/a11y/orca_test.sh: Orca on its own AT-SPI bus
test_packages+=(sqlite3)  # tests/machine/memory_writes_test.sh looks into the memory's database
# The window on Wayland: the headers for the test's weston control module.
test_packages+=(libweston-10-dev pkg-config)
package_packages=(dpkg-dev)
fuzz_packages=(clang-14 libclang-rt-14-dev)
bench_packages=(libxdamage-dev libxtst-dev curl gcc bc python3)

want=("${run_packages[@]}")
case "${1:-run}" in
    run) ;;
    test) want+=("${test_packages[@]}") ;;
    package) want+=("${package_packages[@]}") ;;
    fuzz) want+=("${fuzz_packages[@]}") ;;
    bench) want+=("${test_packages[@]}" "${bench_packages[@]}") ;;
    *) echo "usage: $0 [run|test|package|fuzz|bench]" >&2; exit 2 ;;
esac
install_missing "${want[@]}"
