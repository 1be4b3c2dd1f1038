#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds if needed (saying so as it goes) and
# starts the weather window
# through the launcher built next to it (the same launcher the package
# installs as the zorvane-weather command).
#
# With WEATHER_API_BASE or MY_WEATHER_KEY set, the program talks to that
# service. With neither, the launcher starts the project's own service on
# 127.0.0.1, points the program at it and stops it again when the window
# closes. That service gives live weather from Open-Meteo when Open-Meteo
# answers within 3 seconds, and its built-in sample replies otherwise; the
# launcher says which.
#
#   scripts/run.sh [--source auto|open-meteo|sample] [--live] [--sample] [program options]
#   WEATHER_SOURCE=auto|open-meteo|sample   the same, as a variable (the option wins)
#
# WEATHER_GEOCODING_BASE, WEATHER_FORECAST_BASE and WEATHER_UPSTREAM_CA point
# the live source somewhere else (a mirror, or a test double on this machine).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
scripts/deps.sh run
# The build's own progress, in a line or a few: a first build is minutes of silence otherwise.
scripts/build.sh | build_progress
exec "$(qt_build_dir)/launcher/zorvane-weather-launcher" "$@"
