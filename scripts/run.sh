#!/usr/bin/env bash
# Installs what is missing, builds if needed and starts the weather window.
#
# With WEATHER_API_BASE or MY_WEATHER_KEY set, the program talks to that
# service. With neither, it starts the project's own service on 127.0.0.1,
# points the program at it and stops it again when the window closes. That
# service gives live weather from Open-Meteo when Open-Meteo answers within
# 3 seconds, and its built-in sample replies otherwise; it says which.
#
#   scripts/run.sh [--source auto|open-meteo|sample] [--live] [--sample] [program options]
#   WEATHER_SOURCE=auto|open-meteo|sample   the same, as a variable (the option wins)
#
# WEATHER_GEOCODING_BASE, WEATHER_FORECAST_BASE and WEATHER_UPSTREAM_CA point
# the live source somewhere else (a mirror, or a test double on this machine).
set -euo pipefail
cd "$(dirname "$0")/.."

choice="${WEATHER_SOURCE:-auto}"
program_args=()
while [ $# -gt 0 ]; do
    case "$1" in
        --source)
            [ $# -ge 2 ] || { echo "--source needs a value: auto, open-meteo or sample" >&2; exit 2; }
            choice="$2"; shift 2 ;;
        --source=*) choice="${1#--source=}"; shift ;;
        --live) choice=open-meteo; shift ;;
        --sample) choice=sample; shift ;;
        *) program_args+=("$1"); shift ;;
    esac
done
case "$choice" in
    auto|open-meteo|sample) ;;
    *) echo "Unknown source '$choice': use auto, open-meteo or sample." >&2; exit 2 ;;
esac

scripts/deps.sh run
scripts/build.sh >/dev/null
build_dir="${BUILD_DIR:-build}"
program="$build_dir/zorvane-weather"
service="$build_dir/service/weather-sample-service"

if [ -n "${WEATHER_API_BASE:-}" ] || [ -n "${MY_WEATHER_KEY:-}" ]; then
    [ "$choice" = auto ] || echo "WEATHER_API_BASE/MY_WEATHER_KEY are set: using that service," \
        "not the '$choice' source." >&2
    exec "$program" ${program_args[@]+"${program_args[@]}"}
fi

upstream_args=()
[ -z "${WEATHER_GEOCODING_BASE:-}" ] || upstream_args+=(--geocoding-base "$WEATHER_GEOCODING_BASE")
[ -z "${WEATHER_FORECAST_BASE:-}" ] || upstream_args+=(--forecast-base "$WEATHER_FORECAST_BASE")
[ -z "${WEATHER_UPSTREAM_CA:-}" ] || upstream_args+=(--upstream-ca "$WEATHER_UPSTREAM_CA")

source="$choice"
if [ "$choice" = auto ]; then
    # The probe gives up after 3 s by itself; timeout only guards against a hang.
    if timeout 10 "$service" --probe ${upstream_args[@]+"${upstream_args[@]}"} 2>/dev/null; then
        source=open-meteo
    else
        source=sample
    fi
fi

# A fresh key for each run, handed to both through the environment only.
MY_WEATHER_KEY=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
export MY_WEATHER_KEY
service_out=$(mktemp)
if [ "$source" = open-meteo ]; then
    "$service" --source open-meteo ${upstream_args[@]+"${upstream_args[@]}"} >"$service_out" &
else
    "$service" --source sample >"$service_out" &
fi
service_pid=$!
trap 'kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; rm -f "$service_out"' EXIT

for _ in $(seq 300); do
    grep -q '^ca ' "$service_out" && break
    kill -0 "$service_pid" 2>/dev/null || { echo "The weather service did not start." >&2; exit 1; }
    sleep 0.1
done
origin=$(awk '$1 == "origin" { print $2 }' "$service_out")
ca=$(awk '$1 == "ca" { print $2 }' "$service_out")
[ -n "$origin" ] && [ -n "$ca" ] || { echo "The weather service did not start." >&2; exit 1; }

if [ "$source" = open-meteo ]; then
    why="it answered within 3 s"
    [ "$choice" = auto ] || why="as asked"
    echo "Showing LIVE weather ($why): the window talks to the local gateway at $origin," \
         "which asks Open-Meteo. Weather data by Open-Meteo.com (CC BY 4.0), free for" \
         "non-commercial use. Force the sample data with --sample or WEATHER_SOURCE=sample." >&2
else
    why="Open-Meteo did not answer within 3 s"
    [ "$choice" = auto ] || why="as asked"
    echo "Showing SAMPLE data ($why): the window talks to the sample service at $origin" \
         "(cities: beijing, shanghai, guangzhou). Force live data with --live or" \
         "WEATHER_SOURCE=open-meteo." >&2
fi
status=0
WEATHER_API_BASE="$origin" SSL_CERT_FILE="$ca" "$program" ${program_args[@]+"${program_args[@]}"} || status=$?
exit "$status"
