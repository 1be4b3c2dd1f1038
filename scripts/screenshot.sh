#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Remakes docs/screenshot.png the way the real-window test sees the window:
# Xvfb, the sample service, a click on the confirm button for guangzhou (one
# forecast line with rain, so one line red), and a capture of the 480x320 window.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
scripts/build.sh >/dev/null
build_dir="${BUILD_DIR:-build}"
mkdir -p docs
bash tests/realwindow/real_window_test.sh "$build_dir/zorvane-weather" \
    "$build_dir/service/weather-service" "$build_dir/tests/window_probe" \
    --screenshot docs/screenshot.png
