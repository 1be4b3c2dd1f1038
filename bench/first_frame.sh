#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Instructions (valgrind's callgrind, all threads) from exec to two points,
# on a private Xvfb, Release builds:
#   - the first frame: the first image sent to X (xcb_shm_put_image), for the
#     bare window (bench/bare), the same widgets without the program
#     (bench/bare_widgets) and the program;
#   - the first request: the first SSL_write (the request line leaving, the
#     handshake and its certificate checks done), for the program against
#     the sample service on 127.0.0.1, with SSL_CERT_FILE naming the
#     service's CA alone and then a bundle (BUNDLE, by default Debian's
#     /etc/ssl/certs/ca-certificates.crt) with that CA at its end.
#
#   bench/first_frame.sh [RUNS]   default 3; prints one line per figure
#                                 (median and every run) and writes them to
#                                 first-frame.txt in the build folder
# QT_MAJOR_VERSION=6 measures the Qt 6 builds (build-bench-qt6/). How the
# figures are read: bench/RESULTS.md, "Instructions to the first frame and
# the first request".
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh
runs="${1:-3}"
bench_build_dir
bundle="${BUNDLE:-/etc/ssl/certs/ca-certificates.crt}"
results="$out_dir/first-frame.txt"

if absent=$(missing_tool valgrind Xvfb xdotool); then
    echo "$absent is missing (scripts/deps.sh bench installs it)." >&2
    exit 1
fi
build_compared "$out_dir" "$qt_major"
program="$PWD/$out_dir/zorvane-weather"
bare="$PWD/$out_dir/bare/bare-window"
bare_widgets="$PWD/$out_dir/bare_widgets/bare-widgets"

make_work_dir
start_xvfb "$work" 1024x768x24
pids+=("$XVFB_PID")
MY_WEATHER_KEY=$(random_key)
export MY_WEATHER_KEY
start_service "$work" "$out_dir/service/weather-service" --state-dir "$work/state"
pids+=("$SERVICE_PID")
cat "$bundle" "$SERVICE_CA" >"$work/bundle-and-ca.pem"

# Every program starts from the same few variables, so that nothing of the
# shell that runs this changes what is counted (a session bus, a proxy, the
# user's fonts). The bare window is given the program's raster-only choice,
# which the same widgets make for themselves.
mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"
base_env=(PATH="$PATH" HOME="$work/home" XDG_RUNTIME_DIR="$work/run" LC_ALL=C.UTF-8 DISPLAY="$DISPLAY"
          QT_XCB_GL_INTEGRATION=none)
program_env=(WEATHER_API_BASE="$SERVICE_ORIGIN" MY_WEATHER_KEY="$MY_WEATHER_KEY")

# count_to NAME TRIGGER ACTION PROGRAM [VARIABLE=VALUE...]: runs PROGRAM under
# callgrind, with base_env and the variables, until its first call of
# TRIGGER, doing ACTION (a function, or :) once its window shows and it is
# idle; sets COUNT to the instructions before that call.
count_to() {
    local name=$1 trigger=$2 action=$3 command=$4
    shift 4
    rm -f "$work/cg.$name".*
    env -i "${base_env[@]}" "$@" valgrind --tool=callgrind --dump-before="$trigger" \
        --callgrind-out-file="$work/cg.$name.%p" "$command" >"$work/$name.log" 2>&1 &
    local pid=$! dump window
    pids+=("$pid")
    dump="$work/cg.$name.$pid.1"
    if [ "$action" != : ]; then
        window=$(wait_for_window 1200 "$pid" --onlyvisible --pid "$pid" --name .) \
            || { echo "$name: no window" >&2; tail -n 5 "$work/$name.log" >&2; exit 1; }
        wait_idle "$pid"
        "$action" "$window"
    fi
    # The dump is whole once its totals line is there.
    for _ in $(seq 1200); do
        grep -q '^totals:' "$dump" 2>/dev/null && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    stop_process "$pid"
    COUNT=$(awk '/^totals:/ { print $2 }' "$dump" 2>/dev/null || true)
    [ -n "$COUNT" ] || { echo "$name: never reached $trigger" >&2; tail -n 5 "$work/$name.log" >&2; exit 1; }
}

# wait_idle PID: until PID has used no CPU for a second (at most a minute):
# the window drawn and the TLS set-up done, so that the click's work is
# counted alone and not in whichever order it meets theirs.
wait_idle() {
    local last=-1 now _
    for _ in $(seq 60); do
        now=$(awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo gone)
        [ "$now" = "$last" ] && return 0
        last=$now
        sleep 1
    done
}

# confirm WINDOW: into the city input, Tab to the confirm button, space.
confirm() {
    xdotool mousemove --window "$1" 30 42 click 1
    xdotool key Tab space
}

median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

declare -A R
figures=(bare widgets program request_ca request_bundle)
for i in $(seq 0 "$runs"); do
    # Run 0 warms the caches (fontconfig's, the page cache) and is not kept.
    echo "run $i of $runs" >&2
    for figure in "${figures[@]}"; do
        case "$figure" in
            bare) count_to "$figure" xcb_shm_put_image : "$bare" ;;
            widgets) count_to "$figure" xcb_shm_put_image : "$bare_widgets" ;;
            program) count_to "$figure" xcb_shm_put_image : "$program" "${program_env[@]}" \
                SSL_CERT_FILE="$SERVICE_CA" ;;
            request_ca) count_to "$figure" SSL_write confirm "$program" "${program_env[@]}" \
                SSL_CERT_FILE="$SERVICE_CA" ;;
            request_bundle) count_to "$figure" SSL_write confirm "$program" "${program_env[@]}" \
                SSL_CERT_FILE="$work/bundle-and-ca.pem" ;;
        esac
        [ "$i" = 0 ] || R[$figure]="${R[$figure]:-} $COUNT"
        # No regular expression on the way to the first frame: PCRE2's
        # compiler and matcher never run.
        if [ "$figure" = program ] && [ "$i" = 1 ]; then
            PCRE=$(callgrind_annotate --inclusive=yes --threshold=100 "$work/cg.program".*.1 2>/dev/null \
                | awk '/pcre2_(compile|match|jit)/ { gsub(",", "", $1); s += $1 } END { print s + 0 }')
        fi
    done
done

{
    echo "# bench/first_frame.sh $runs, Qt $qt_major, $(date -u +%F), $(grep -c 'BEGIN CERTIFICATE' "$work/bundle-and-ca.pem") certificates in the bundle"
    for figure in "${figures[@]}"; do
        echo "$figure $(median <<<"${R[$figure]}") :${R[$figure]}"
    done
    echo "program's instructions in PCRE2's compiler and matcher: ${PCRE:-unmeasured}"
    ratio() { echo "scale=4; $(median <<<"${R[$1]}") / $(median <<<"${R[$2]}")" | bc; }
    echo "program/widgets $(ratio program widgets)"
    echo "program/bare $(ratio program bare)"
    echo "request_bundle/request_ca $(ratio request_bundle request_ca)"
} | tee "$results"
