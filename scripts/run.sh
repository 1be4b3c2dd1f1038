#!/usr/bin/env bash
# Installs what is missing, builds if needed and starts the weather window.
# With WEATHER_API_BASE or MY_WEATHER_KEY set, the program talks to that
# service. With neither, it starts the sample service on 127.0.0.1, points the
# program at it and stops it again when the window closes.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh run
scripts/build.sh >/dev/null
build_dir="${BUILD_DIR:-build}"
program="$build_dir/zorvane-weather"

if [ -n "${WEATHER_API_BASE:-}" ] || [ -n "${MY_WEATHER_KEY:-}" ]; then
    exec "$program" "$@"
fi

# A fresh key for each run, handed to both through the environment only.
MY_WEATHER_KEY=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
export MY_WEATHER_KEY
service_out=$(mktemp)
"$build_dir/service/weather-sample-service" >"$service_out" &
service_pid=$!
trap 'kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; rm -f "$service_out"' EXIT

for _ in $(seq 300); do
    grep -q '^ca ' "$service_out" && break
    kill -0 "$service_pid" 2>/dev/null || { echo "The sample service did not start." >&2; exit 1; }
    sleep 0.1
done
origin=$(awk '$1 == "origin" { print $2 }' "$service_out")
ca=$(awk '$1 == "ca" { print $2 }' "$service_out")
[ -n "$origin" ] && [ -n "$ca" ] || { echo "The sample service did not start." >&2; exit 1; }

echo "Showing SAMPLE data: no WEATHER_API_BASE/MY_WEATHER_KEY set, so the window talks to" \
     "the sample service at $origin (cities: beijing, shanghai, guangzhou)." >&2
status=0
WEATHER_API_BASE="$origin" SSL_CERT_FILE="$ca" "$program" "$@" || status=$?
exit "$status"
