#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The benchmark: the weather window against a bare Qt window and curl, side by
# side on a private Xvfb, measured from outside (X server events, the sample
# service's request log, /proc, the shell). Release build; not part of the tests.
#   bench/run.sh [RUNS]     default 7; prints the table and writes it with the
#                           raw samples to bench/RESULTS.raw.md
# QT_MAJOR_VERSION=6 measures the Qt 6 build (both programs against Qt 6),
# in build-bench-qt6/, and writes bench/RESULTS.raw-qt6.md.
# What each figure means and how it is taken: bench/RESULTS.md.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh
runs="${1:-7}"
bench_build_dir
raw="bench/RESULTS.raw$suffix.md"

# ---- what it needs
scripts/deps.sh bench

# ---- builds
build_compared "$out_dir" "$qt_major"
build_bench_tools "$out_dir" x_watch stall_server
program="$PWD/$out_dir/zorvane-weather"
bare="$PWD/$out_dir/bare/bare-window"
bare_widgets="$PWD/$out_dir/bare_widgets/bare-widgets"
x_watch="$PWD/$out_dir/bench/x_watch"

make_work_dir

# ---- a private X server, the sample service and a server that never answers
start_xvfb "$work" 1280x1024x24
pids+=("$XVFB_PID")
MY_WEATHER_KEY=$(random_key)
export MY_WEATHER_KEY
start_service "$work" "$out_dir/service/weather-service" --log --state-dir "$work/state"
pids+=("$SERVICE_PID")
origin=$SERVICE_ORIGIN
ca=$SERVICE_CA
export SSL_CERT_FILE="$ca"
"$out_dir/stall_server" >"$work/stall.out" &
pids+=($!)
wait_for_line "$work/stall.out" 'port ' 100 "${pids[-1]}" || { echo "The stalling server did not start." >&2; exit 1; }
stall_origin="https://127.0.0.1:$(awk '$1 == "port" { print $2 }' "$work/stall.out")"

now_ms() { date +%s%3N; }
field() { awk -v k="$1" '$1 == k { print $2; exit }' "$2"; }
hwm_kb() { awk '/^VmHWM/ { print $2 }' "/proc/$1/status"; }

# launch NAME PROG... : starts under x_watch; sets L_PID, L_WIN, L_START_MAP, L_START_PAINT
launch() {
    local name=$1; shift
    "$x_watch" launch "$@" >"$work/$name.launch"
    L_PID=$(field pid "$work/$name.launch")
    L_WIN=$(field window "$work/$name.launch")
    local s m p
    s=$(field start_ms "$work/$name.launch"); m=$(field map_ms "$work/$name.launch"); p=$(field paint_ms "$work/$name.launch")
    L_START_MAP=$(echo "$m - $s" | bc); L_START_PAINT=$(echo "$p - $s" | bc)
}
# close_and_time: WM_DELETE_WINDOW to the exit the shell sees; sets C_MS
close_and_time() {
    local pid=$1 win=$2 c
    c=$("$x_watch" close "$win" | awk '{ print $2 }')
    while kill -0 "$pid" 2>/dev/null; do
        if [ -r "/proc/$pid/stat" ] && [ "$(awk '{ print $3 }' "/proc/$pid/stat")" = Z ]; then break; fi
        sleep 0.0005
    done
    C_MS=$(echo "$(date +%s.%N) * 1000 - $c" | bc)
}
# focus_button WINDOW: a click into the city input, then Tab to the confirm
# button; the press itself is the caller's (x_watch press, or xdotool key)
focus_button() {
    xdotool mousemove --window "$1" 30 42 click 1
    xdotool key Tab
    sleep 0.3
}
tick_sum() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
worker_switches() {
    local t
    for t in /proc/"$1"/task/*; do
        if [ "$(cat "$t/comm")" = Update_Thread ]; then
            awk '/ctxt_switches/ { s += $2 } END { print s }' "$t/status"
            return
        fi
    done
    echo -1
}

declare -A R
add() { R[$1]="${R[$1]:-} $2"; }

for i in $(seq "$runs"); do
    echo "run $i of $runs" >&2
    # Bare window: start-up, memory after the same time the program needs
    # for its update, close-to-exit.
    launch bare "$bare"
    add bare_map "$L_START_MAP"; add bare_paint "$L_START_PAINT"
    bare_pid=$L_PID; bare_win=$L_WIN
    sleep 2.5
    add bare_hwm "$(hwm_kb "$bare_pid")"
    close_and_time "$bare_pid" "$bare_win"; add bare_close "$C_MS"
    wait "$bare_pid" 2>/dev/null || true

    # The same bare window without Qt's GLX probe, as the program runs: the
    # like-for-like comparison for start-up and memory.
    QT_XCB_GL_INTEGRATION=none launch bare_nogl "$bare"
    add nogl_map "$L_START_MAP"; add nogl_paint "$L_START_PAINT"
    sleep 2.5
    add nogl_hwm "$(hwm_kb "$L_PID")"
    close_and_time "$L_PID" "$L_WIN"; add nogl_close "$C_MS"
    wait "$L_PID" 2>/dev/null || true

    # The window's own widgets, filled as after an update, without the
    # program: what the program holds beyond its widgets.
    launch widgets "$bare_widgets"
    add widgets_map "$L_START_MAP"; add widgets_paint "$L_START_PAINT"
    sleep 2.5
    add widgets_hwm "$(hwm_kb "$L_PID")"
    close_and_time "$L_PID" "$L_WIN"
    wait "$L_PID" 2>/dev/null || true

    # The program: start-up, then closed before confirm.
    WEATHER_API_BASE="$origin" launch prog "$program"
    add prog_map "$L_START_MAP"; add prog_paint "$L_START_PAINT"
    sleep 0.5
    close_and_time "$L_PID" "$L_WIN"; add close_before "$C_MS"
    wait "$L_PID" 2>/dev/null || true

    # The program: click to the three lines, memory, the pause, close in it.
    WEATHER_API_BASE="$origin" launch prog "$program"
    pid=$L_PID; win=$L_WIN
    focus_button "$win"
    before=$(wc -l <"$work/service.log")
    "$x_watch" press "$win" space 1500 >"$work/press"
    press=$(field press_ms "$work/press")
    last=$(awk '$1 == "damage_ms" { t = $2 } END { print t }' "$work/press")
    add click_lines "$(echo "$last - $press" | bc)"
    tail -n +"$((before + 1))" "$work/service.log" >"$work/requests"
    first_req=$(awk 'NR == 1 { print $1 }' "$work/requests"); last_req=$(awk 'END { print $1 }' "$work/requests")
    add click_first_request "$(echo "$first_req - $press" | bc)"
    add click_last_request "$(echo "$last_req - $press" | bc)"
    add requests "$(wc -l <"$work/requests")"
    # Same time after start as the bare window's reading.
    sleep 0.2
    add prog_hwm "$(hwm_kb "$pid")"
    if [ "$i" -le 3 ]; then
        t0=$(tick_sum "$pid"); s0=$(worker_switches "$pid")
        sleep 10
        t1=$(tick_sum "$pid"); s1=$(worker_switches "$pid")
        add pause_ticks "$((t1 - t0))"; add pause_switches "$((s1 - s0))"
    fi
    close_and_time "$pid" "$win"; add close_pause "$C_MS"
    wait "$pid" 2>/dev/null || true

    # The program with a request that stalls.
    WEATHER_API_BASE="$stall_origin" launch stall "$program"
    focus_button "$L_WIN"
    xdotool key space
    sleep 1
    close_and_time "$L_PID" "$L_WIN"; add close_stall "$C_MS"
    wait "$L_PID" 2>/dev/null || true

    # curl: the same two addresses, two processes, one after the other.
    time_curl_pair "$origin" "$ca" "$MY_WEATHER_KEY"
    add curl_pair "$(echo "$CURL_PAIR_NS / 1000000" | bc -l)"
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
m() { echo "${R[$1]}" | median; }
fmt() { printf '%.2f' "$1"; }

cores=$(nproc)
cpu=$(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)
# The Qt both programs were built against (and run with: the same packages).
qt=$(pkg-config --modversion "Qt${qt_major}Core" 2>/dev/null \
    || "qmake$([ "$qt_major" = 5 ] || echo "$qt_major")" -query QT_VERSION 2>/dev/null || echo "$qt_major.?")
machine="$cores cores, $cpu, Qt $qt, Xvfb, $(date -u +%Y-%m-%d)"

start_ratio=$(echo "$(m prog_paint) / $(m bare_paint)" | bc -l)
map_ratio=$(echo "$(m prog_map) / $(m bare_map)" | bc -l)
mem_ratio=$(echo "$(m prog_hwm) / $(m bare_hwm)" | bc -l)
nogl_start_ratio=$(echo "$(m prog_paint) / $(m nogl_paint)" | bc -l)
nogl_mem_ratio=$(echo "$(m prog_hwm) / $(m nogl_hwm)" | bc -l)
widgets_start_ratio=$(echo "$(m prog_paint) / $(m widgets_paint)" | bc -l)
widgets_mem_ratio=$(echo "$(m prog_hwm) / $(m widgets_hwm)" | bc -l)
click_ratio=$(echo "$(m click_lines) / $(m curl_pair)" | bc -l)
first_ratio=$(echo "$(m click_first_request) / $(m curl_pair)" | bc -l)
forecast_ratio=$(echo "$(m click_last_request) / $(m curl_pair)" | bc -l)
verdict() { if [ "$(echo "$1" | bc -l)" = 1 ]; then echo met; else echo MISSED; fi; }

table=$(cat <<TABLE
Machine: $machine. Medians of $runs runs (CPU/pause: first 3 runs), side by side in one run.

| figure | program | compared with | ratio / difference | target | result |
|---|---|---|---|---|---|
| start-up: process start to window drawn (DAMAGE) | $(fmt "$(m prog_paint)") ms | bare $(fmt "$(m bare_paint)") ms | $(fmt "$start_ratio") | <= 1.05 | $(verdict "$start_ratio <= 1.05") |
| start-up: process start to window mapped | $(fmt "$(m prog_map)") ms | bare $(fmt "$(m bare_map)") ms | $(fmt "$map_ratio") | (<= 1.05) | $(verdict "$map_ratio <= 1.05") |
| peak memory (VmHWM) after one complete update | $(m prog_hwm) kB | bare $(m bare_hwm) kB | $(fmt "$mem_ratio") | <= 1.10 | $(verdict "$mem_ratio <= 1.10") |
| start-up, like for like: bare window also without the GLX probe | $(fmt "$(m prog_paint)") ms | bare $(fmt "$(m nogl_paint)") ms | $(fmt "$nogl_start_ratio") | (<= 1.05) | $(verdict "$nogl_start_ratio <= 1.05") |
| peak memory, like for like: bare window also without the GLX probe | $(m prog_hwm) kB | bare $(m nogl_hwm) kB | $(fmt "$nogl_mem_ratio") | (<= 1.10) | $(verdict "$nogl_mem_ratio <= 1.10") |
| start-up, like for like: the same widgets without the program (bench/bare_widgets) | $(fmt "$(m prog_paint)") ms | widgets $(fmt "$(m widgets_paint)") ms | $(fmt "$widgets_start_ratio") | (<= 1.05) | $(verdict "$widgets_start_ratio <= 1.05") |
| peak memory, like for like: the same widgets without the program | $(m prog_hwm) kB | widgets $(m widgets_hwm) kB | $(fmt "$widgets_mem_ratio") (+$(echo "$(m prog_hwm) - $(m widgets_hwm)" | bc) kB) | <= 1.20 | $(verdict "$widgets_mem_ratio <= 1.20") |
| click to all three lines drawn | $(fmt "$(m click_lines)") ms | curl pair $(fmt "$(m curl_pair)") ms | $(fmt "$click_ratio") | <= 0.6 | $(verdict "$click_ratio <= 0.6") |
| click to first request logged | $(fmt "$(m click_first_request)") ms | curl pair $(fmt "$(m curl_pair)") ms | $(fmt "$first_ratio") | | |
| click to forecast request logged | $(fmt "$(m click_last_request)") ms | curl pair $(fmt "$(m curl_pair)") ms | $(fmt "$forecast_ratio") | <= 0.5 | $(verdict "$forecast_ratio <= 0.5") |
| (requests per click) | $(m requests) | | | | |
| CPU ticks in 10 s of the pause | $(m pause_ticks) | 0 | | 0 | $(verdict "$(m pause_ticks) == 0") |
| worker context switches in 10 s of the pause | $(m pause_switches) | 0 | | 0 | $(verdict "$(m pause_switches) == 0") |
| close to exit, before confirm | $(fmt "$(m close_before)") ms | bare $(fmt "$(m bare_close)") ms | +$(fmt "$(echo "$(m close_before) - $(m bare_close)" | bc -l)") ms | <= +20 ms | $(verdict "$(m close_before) - $(m bare_close) <= 20") |
| close to exit, in the pause | $(fmt "$(m close_pause)") ms | bare $(fmt "$(m bare_close)") ms | +$(fmt "$(echo "$(m close_pause) - $(m bare_close)" | bc -l)") ms | <= +20 ms | $(verdict "$(m close_pause) - $(m bare_close) <= 20") |
| close to exit, request stalled | $(fmt "$(m close_stall)") ms | bare $(fmt "$(m bare_close)") ms | +$(fmt "$(echo "$(m close_stall) - $(m bare_close)" | bc -l)") ms | <= +20 ms | $(verdict "$(m close_stall) - $(m bare_close) <= 20") |
TABLE
)
echo "$table"
{
    echo "# Benchmark results"
    echo
    echo "Command: \`$([ "$qt_major" = 5 ] || echo "QT_MAJOR_VERSION=$qt_major ")bench/run.sh $runs\`"
    echo
    echo "$table"
    echo
    echo "Raw samples:"
    echo
    for k in $(printf '%s\n' "${!R[@]}" | sort); do echo "- $k:${R[$k]}"; done
} >"$raw"
echo "Written: $raw (copy the table into bench/RESULTS.md)" >&2
