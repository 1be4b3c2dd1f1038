#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds, and runs the whole test suite with CTest.
#   scripts/test.sh [CTEST ARGS...]    e.g. -R real_window
# QT_MAJOR_VERSION=6 does the same against Qt 6, in build-qt6/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
scripts/build.sh
default_dir=build
[ "${QT_MAJOR_VERSION:-5}" = 5 ] || default_dir="build-qt${QT_MAJOR_VERSION}"
cd "${BUILD_DIR:-$default_dir}"
ctest --output-on-failure -j2 "$@"
