#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds, and runs the whole test suite with CTest.
#   scripts/test.sh [CTEST ARGS...]    e.g. -R real_window
# QT_MAJOR_VERSION=6 does the same against Qt 6, in build-qt6/.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
scripts/deps.sh test
scripts/build.sh
cd "$(qt_build_dir)"
# Six at once: most tests wait far more than they compute (tests/CMakeLists.txt
# weighs the few that do not).
ctest --output-on-failure -j6 "$@"
