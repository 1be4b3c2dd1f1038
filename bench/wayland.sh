#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The window benchmark on Wayland: the weather window against the bare Qt
# window (bench/bare/), both with QT_QPA_PLATFORM=wayland on a private weston
# (headless back-end, pixman), side by side, measured from outside: the
# compositor's first buffer of each window (tests/tools/weston_control.c),
# the sample service's request log, /proc. Release build; not part of the tests.
#   bench/wayland.sh [RUNS]    default 7; prints the table and writes it with
#                              the raw samples to bench/RESULTS.raw-wayland.md
# QT_MAJOR_VERSION=6 measures the Qt 6 build (build-bench-qt6/,
# bench/RESULTS.raw-wayland-qt6.md). What the figures mean: bench/RESULTS.md.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh
# shellcheck source=tests/harness/wayland.sh
. tests/harness/wayland.sh
runs="${1:-7}"
bench_build_dir
raw="bench/RESULTS.raw-wayland$suffix.md"

scripts/deps.sh bench

build_compared "$out_dir" "$qt_major"
build_bench_tools "$out_dir" bench_weston_control
program="$PWD/$out_dir/zorvane-weather"
bare="$PWD/$out_dir/bare/bare-window"
bare_widgets="$PWD/$out_dir/bare_widgets/bare-widgets"

make_work_dir
start_weston "$work" "$PWD/$out_dir/bench/weston_control.so" 1280x1024 || exit 1
pids+=("$WESTON_PID")
export QT_QPA_PLATFORM=wayland
MY_WEATHER_KEY=$(random_key)
export MY_WEATHER_KEY
start_service "$work" "$out_dir/service/weather-service" --log --state-dir "$work/state"
pids+=("$SERVICE_PID")
export SSL_CERT_FILE="$SERVICE_CA"
origin=$SERVICE_ORIGIN
control_out="$WESTON_DIR/control/out"

declare -A R
add() { R[$1]="${R[$1]:-} $2"; }
now_ms() { echo "${EPOCHREALTIME/./} / 1000" | bc -l; }
hwm_kb() { awk '/^VmHWM/ { print $2 }' "/proc/$1/status"; }

# launch PROG...: starts it; sets L_PID and L_DRAWN (ms from the start to
# the compositor's first buffer of its window).
launch() {
    local start drawn _
    start=$(now_ms)
    "$@" >>"$work/programs.log" 2>&1 &
    L_PID=$!
    for _ in $(seq 1000); do
        drawn=$(awk -v pid="$L_PID" '$1 == "drawn" && $2 == pid { print $3; exit }' "$control_out")
        [ -n "$drawn" ] && break
        sleep 0.01
    done
    [ -n "$drawn" ] || { echo "no window from $1 within 10 s" >&2; exit 1; }
    L_DRAWN=$(echo "$drawn - $start" | bc -l)
}
# sleep_until START_MS AFTER_S: sleeps until AFTER_S seconds after START_MS.
sleep_until() {
    local left
    left=$(echo "($1 + $2 * 1000 - $(now_ms)) / 1000" | bc -l)
    if [ "$(echo "$left > 0" | bc -l)" = 1 ]; then sleep "$left"; fi
}
# close_and_time NAME PID: the compositor asks the window to close; the time
# runs until the shell sees the process gone. Sets C_MS. Qt 5.15's Wayland
# platform now and then hangs as it exits (its event thread and the main
# thread both waiting in libwayland-client): after 5 s that counts as a hang
# of NAME, and the process is killed.
close_and_time() {
    local c
    c=$(now_ms)
    weston_command close >/dev/null
    C_MS=
    local deadline=$((EPOCHSECONDS + 5))
    while [ "$EPOCHSECONDS" -le "$deadline" ]; do
        if ! kill -0 "$2" 2>/dev/null; then
            C_MS=$(echo "$(now_ms) - $c" | bc -l)
            break
        fi
        sleep 0.001
    done
    if [ -z "$C_MS" ]; then
        add "${1}_hangs" 1
        kill -9 "$2" 2>/dev/null || true
    fi
    wait "$2" 2>/dev/null || true
}


for i in $(seq "$runs"); do
    echo "run $i of $runs" >&2
    # The bare window: start-up, memory 2.5 s after start, close.
    t0=$(now_ms)
    launch "$bare"
    add bare_drawn "$L_DRAWN"
    sleep_until "$t0" 2.5
    add bare_hwm "$(hwm_kb "$L_PID")"
    close_and_time bare "$L_PID"; [ -z "$C_MS" ] || add bare_close "$C_MS"

    # The window's own widgets without the program (bench/bare_widgets).
    t0=$(now_ms)
    launch "$bare_widgets"
    add widgets_drawn "$L_DRAWN"
    sleep_until "$t0" 2.5
    add widgets_hwm "$(hwm_kb "$L_PID")"
    close_and_time widgets "$L_PID"

    # The program: start-up, one update (Tab to the confirm button, space),
    # memory at the same time after start, close in the pause.
    t0=$(now_ms)
    before=$(wc -l <"$work/service.log")
    WEATHER_API_BASE="$origin" launch "$program"
    add prog_drawn "$L_DRAWN"
    sleep 0.3
    weston_keys tab space
    for _ in $(seq 500); do
        [ "$(tail -n +"$((before + 1))" "$work/service.log" | grep -c ' GET ')" -ge 2 ] && break
        sleep 0.01
    done
    add requests "$(tail -n +"$((before + 1))" "$work/service.log" | grep -c ' GET ' || true)"
    sleep_until "$t0" 2.5
    add prog_hwm "$(hwm_kb "$L_PID")"
    close_and_time prog "$L_PID"; [ -z "$C_MS" ] || add prog_close "$C_MS"
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
m() { echo "${R[$1]}" | median; }
fmt() { printf '%.2f' "$1"; }
verdict() { if [ "$(echo "$1" | bc -l)" = 1 ]; then echo met; else echo MISSED; fi; }

qt=$(pkg-config --modversion "Qt${qt_major}Core" 2>/dev/null \
    || "qmake$([ "$qt_major" = 5 ] || echo "$qt_major")" -query QT_VERSION 2>/dev/null || echo "$qt_major.?")
machine="$(nproc) cores, $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo), Qt $qt, weston $(weston --version | awk '{ print $2 }') headless (pixman), $(date -u +%Y-%m-%d)"
start_ratio=$(echo "$(m prog_drawn) / $(m bare_drawn)" | bc -l)
mem_ratio=$(echo "$(m prog_hwm) / $(m bare_hwm)" | bc -l)
widgets_start_ratio=$(echo "$(m prog_drawn) / $(m widgets_drawn)" | bc -l)
widgets_mem_ratio=$(echo "$(m prog_hwm) / $(m widgets_hwm)" | bc -l)

table=$(cat <<TABLE
Machine: $machine. Medians of $runs runs, side by side in one run.

| figure (Wayland) | program | bare window | ratio / difference | target | result |
|---|---|---|---|---|---|
| start-up: process start to the window's first buffer | $(fmt "$(m prog_drawn)") ms | $(fmt "$(m bare_drawn)") ms | $(fmt "$start_ratio") | <= 1.10 | $(verdict "$start_ratio <= 1.10") |
| peak memory (VmHWM), 2.5 s after start (program: after one update) | $(m prog_hwm) kB | $(m bare_hwm) kB | $(fmt "$mem_ratio") | <= 1.10 | $(verdict "$mem_ratio <= 1.10") |
| start-up, like for like: the same widgets without the program | $(fmt "$(m prog_drawn)") ms | widgets $(fmt "$(m widgets_drawn)") ms | $(fmt "$widgets_start_ratio") | | |
| peak memory, like for like: the same widgets without the program | $(m prog_hwm) kB | widgets $(m widgets_hwm) kB | $(fmt "$widgets_mem_ratio") | <= 1.20 | $(verdict "$widgets_mem_ratio <= 1.20") |
| compositor's close to exit (program: in the pause) | $(fmt "$(m prog_close)") ms | $(fmt "$(m bare_close)") ms | +$(fmt "$(echo "$(m prog_close) - $(m bare_close)" | bc -l)") ms | | |
| (requests per update) | $(m requests) | | | | |
| exits that hung in Qt's Wayland teardown (killed after 5 s) | $(echo "${R[prog_hangs]:-}" | wc -w) of $runs | $(echo "${R[bare_hangs]:-}" | wc -w) of $runs (widgets $(echo "${R[widgets_hangs]:-}" | wc -w)) | | | |
TABLE
)
echo "$table"
{
    echo "# Benchmark results on Wayland"
    echo
    echo "Command: \`$([ "$qt_major" = 5 ] || echo "QT_MAJOR_VERSION=$qt_major ")bench/wayland.sh $runs\`"
    echo
    echo "$table"
    echo
    echo "Raw samples:"
    echo
    for k in $(printf '%s\n' "${!R[@]}" | sort); do echo "- $k:${R[$k]}"; done
} >"$raw"
echo "Written: $raw (copy the table into bench/RESULTS.md)" >&2
