#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The window's own share of a click, for two or more builds of the program
# side by side: each run starts every program in turn on one private Xvfb
# against one sample service, gives it a second, presses the confirm button
# (XTEST) and reads from the service's log when the two requests arrived;
# then two curl processes ask the same two addresses. Prints the medians.
#   bench/click_ab.sh RUNS SERVICE PROGRAM...
# e.g. a build of the last commit against the working tree's:
#   bench/click_ab.sh 13 build-bench/service/weather-service /tmp/before build-bench/zorvane-weather
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh
runs=${1:?usage: $0 RUNS SERVICE PROGRAM...}
service=${2:?usage: $0 RUNS SERVICE PROGRAM...}
shift 2
[ $# -ge 1 ] || { echo "usage: $0 RUNS SERVICE PROGRAM..." >&2; exit 2; }
install_missing libxdamage-dev libxtst-dev xdotool xvfb curl gcc

# x_watch from the benchmarks' tree, configured as bench/run.sh configures it.
out_dir="${BENCH_BUILD_DIR:-build-bench}"
configure . "$out_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DQT_MAJOR_VERSION=5
build_bench_tools "$out_dir" x_watch
x_watch="$PWD/$out_dir/bench/x_watch"

make_work_dir
start_xvfb "$work" 1280x1024x24
pids+=("$XVFB_PID")
MY_WEATHER_KEY=$(random_key)
export MY_WEATHER_KEY
start_service "$work" "$service" --log --state-dir "$work/state"
pids+=("$SERVICE_PID")
export SSL_CERT_FILE="$SERVICE_CA"
field() { awk -v k="$1" '$1 == k { print $2; exit }' "$2"; }

: >"$work/samples"
for i in $(seq "$runs"); do
    echo "run $i of $runs" >&2
    n=0
    for program in "$@"; do
        n=$((n + 1))
        WEATHER_API_BASE="$SERVICE_ORIGIN" "$x_watch" launch "$program" >"$work/launch"
        win=$(field window "$work/launch"); pid=$(field pid "$work/launch")
        sleep 1
        xdotool mousemove --window "$win" 30 42 click 1
        xdotool key Tab
        sleep 0.3
        from=$(wc -l <"$work/service.log")
        "$x_watch" press "$win" space 800 >"$work/press"
        press=$(field press_ms "$work/press")
        tail -n +"$((from + 1))" "$work/service.log" \
            | awk -v p="$press" -v n="$n" '$2 == "GET" { t[++k] = $1 - p } END { printf "%d %.1f %.1f\n", n, t[1], t[2] }' \
            >>"$work/samples"
        "$x_watch" close "$win" >/dev/null
        wait_gone "$pid" || kill -9 "$pid" 2>/dev/null || true
    done
    time_curl_pair "$SERVICE_ORIGIN" "$SERVICE_CA" "$MY_WEATHER_KEY"
    echo "0 $((CURL_PAIR_NS / 1000))" >>"$work/samples"
done

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
curl_ms=$(awk '$1 == 0 { print $2 / 1000 }' "$work/samples" | median)
echo "Medians of $runs runs; curl pair $(printf '%.1f' "$curl_ms") ms."
echo
echo "| program | click to first request | click to forecast request | first / curl pair | forecast / curl pair |"
echo "|---|---|---|---|---|"
n=0
for program in "$@"; do
    n=$((n + 1))
    first=$(awk -v n="$n" '$1 == n { print $2 }' "$work/samples" | median)
    fc=$(awk -v n="$n" '$1 == n { print $3 }' "$work/samples" | median)
    printf '| %s | %.1f ms | %.1f ms | %.2f | %.2f |\n' "$program" "$first" "$fc" \
        "$(echo "$first / $curl_ms" | bc -l)" "$(echo "$fc / $curl_ms" | bc -l)"
done
