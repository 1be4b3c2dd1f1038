#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What the project's scripts share. Source it, do not run it:
#   . "$(dirname "${BASH_SOURCE[0]}")/lib.sh"        (adjust the path)
# Works under `set -euo pipefail`. A function that fails returns non-zero (the
# start_* ones say why on stderr); none exits the caller's shell. Call the
# start_* functions in the script's own shell, not in $(...): the processes
# they start must be its children.
#
#   install_missing PKG...           install the Debian packages not yet installed
#   missing_tool COMMAND...          print the first COMMAND not on PATH
#   random_key                       print a fresh 32-hex-digit service key
#   configure SRC BUILD ARG...       run cmake's configure step when ARGs changed
#   make_work_dir                    a scratch folder (work) and a list of
#                                    children (pids), both cleared at exit
#   start_listener WHAT PREFIX PROGRAM ARG...
#                                    start a local HTTPS server that prints its
#                                    origin and CA (LISTENER_PID/_ORIGIN/_CA)
#   start_service DIR PROGRAM ARG... the same for the project's s6 service
#                                    (SERVICE_PID/_ORIGIN/_CA)
#   start_xvfb DIR [SCREEN [ARG...]] a private X server on a free display
#                                    (XVFB_PID, exported DISPLAY)
#   wait_for_line FILE WORD N PID    wait for a line of a child's output
#   wait_for_exit N PID              wait for a child to end (EXIT_STATUS)
#   stop_process PID...              end a background child and reap it
# and for scripts that look at the weather window on an X server:
#   wait_for_window N PID SEARCH...  print the first window xdotool finds
#   window_size WINDOW               print WIDTHxHEIGHT in device pixels
#   probe_window WINDOW PROBE OUT N [FILTER COUNT]
#                                    screenshot and window_probe until it agrees
#   click_box WINDOW BOX             click the middle of a box the probe found
#   type_into WINDOW BOX TEXT        replace the text of the probe's input box

# The variables the functions set are for their callers.
# shellcheck disable=SC2034

# Installs whichever of the named Debian packages are missing: apt-get update
# first, then apt-get install, through sudo when not root.
install_missing() {
    local p missing=() sudo=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -gt 0 ] || return 0
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "Installing: ${missing[*]}" >&2
    ${sudo[@]+"${sudo[@]}"} apt-get update -qq
    DEBIAN_FRONTEND=noninteractive ${sudo[@]+"${sudo[@]}"} \
        apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# missing_tool COMMAND...: prints the first COMMAND not found on PATH;
# returns 1 when all are there.
missing_tool() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "$tool"; return 0; }
    done
    return 1
}

random_key() {
    od -An -N16 -tx1 /dev/urandom | tr -d ' \n'
}

# configure SRC BUILD ARG...: cmake -S SRC -B BUILD ARG..., unless BUILD was
# last configured by this function with the very same arguments. When they
# differ the cache is thrown away first: an option dropped from the arguments
# (say -DWEATHER_ASAN_UBSAN=ON) would otherwise live on in CMakeCache.txt.
configure() {
    local src=$1 build=$2
    shift 2
    local stamp="$build/configure-args" want
    want=$(printf '%q ' "$src" "$@")
    if [ -f "$build/CMakeCache.txt" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
        return 0
    fi
    rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles" "$stamp"
    cmake -S "$src" -B "$build" "$@" >/dev/null || return 1
    printf '%s' "$want" >"$stamp"
}

# wait_for_line FILE WORD TENTHS PID: waits up to TENTHS tenths of a second
# for a line of FILE that starts with WORD (a grep pattern), while process PID lives.
# Returns 0 when the line is there, 1 when PID ended first, 2 on timeout.
wait_for_line() {
    local file=$1 word=$2 tenths=$3 pid=$4 _
    for _ in $(seq "$tenths"); do
        grep -q "^$word" "$file" 2>/dev/null && return 0
        kill -0 "$pid" 2>/dev/null || { grep -q "^$word" "$file" 2>/dev/null && return 0; return 1; }
        sleep 0.1
    done
    return 2
}

# make_work_dir: sets the caller's work to a fresh temporary folder and pids
# to an empty list, and at exit stops every process in pids and removes work,
# unless keep_work is 1 by then: then it says where work is kept.
make_work_dir() {
    work=$(mktemp -d)
    pids=()
    keep_work=${keep_work:-0}
    trap clean_work_dir EXIT
}

clean_work_dir() {
    stop_process ${pids[@]+"${pids[@]}"}
    if [ "$keep_work" = 1 ]; then
        echo "Logs kept in $work" >&2
    else
        rm -rf "$work"
    fi
}

# start_listener WHAT PREFIX PROGRAM [ARG...]: starts PROGRAM, a server on
# 127.0.0.1 that prints "origin URL" and then "ca PATH" once it listens, in
# the background with its stdout in PREFIX.out and its stderr in PREFIX.log,
# and waits up to 30 s for both lines. Sets LISTENER_PID, LISTENER_ORIGIN and
# LISTENER_CA; if it dies or stays silent, says so (naming it WHAT) with its
# own last words, stops it and returns 1.
start_listener() {
    local what=$1 prefix=$2 program=$3
    shift 3
    "$program" "$@" >"$prefix.out" 2>"$prefix.log" &
    LISTENER_PID=$!
    LISTENER_ORIGIN=""
    LISTENER_CA=""
    local status=0
    wait_for_line "$prefix.out" 'ca ' 300 "$LISTENER_PID" || status=$?
    if [ "$status" = 0 ]; then
        LISTENER_ORIGIN=$(awk '$1 == "origin" { print $2; exit }' "$prefix.out")
        LISTENER_CA=$(awk '$1 == "ca" { print $2; exit }' "$prefix.out")
        [ -n "$LISTENER_ORIGIN" ] && [ -n "$LISTENER_CA" ] && return 0
    fi
    case "$status" in
        1) echo "$what ended before it listened:" >&2 ;;
        2) echo "$what printed no origin and CA within 30 s:" >&2 ;;
        *) echo "$what printed a CA line but no origin:" >&2 ;;
    esac
    tail -n 5 "$prefix.log" >&2
    stop_process "$LISTENER_PID"
    return 1
}

# start_service DIR PROGRAM [ARG...]: start_listener for the project's s6
# service, with its output in DIR/service.out and DIR/service.log.
# MY_WEATHER_KEY must be exported. Sets SERVICE_PID, SERVICE_ORIGIN and
# SERVICE_CA.
start_service() {
    local dir=$1
    shift
    local status=0
    start_listener "The weather service" "$dir/service" "$@" || status=$?
    SERVICE_PID=$LISTENER_PID
    SERVICE_ORIGIN=$LISTENER_ORIGIN
    SERVICE_CA=$LISTENER_CA
    return "$status"
}

# start_xvfb DIR [SCREEN [ARG...]]: an X server of our own on a display nobody
# uses (Xvfb picks it and tells us through -displayfd), SCREEN default
# 1024x768x24, ARGs for Xvfb (e.g. -dpi 192). Sets XVFB_PID and exports
# DISPLAY. Returns 1, with the reason on stderr, when Xvfb is missing or does
# not start within 10 s.
start_xvfb() {
    local dir=$1 screen=${2:-1024x768x24}
    shift $(($# < 2 ? $# : 2))
    if ! command -v Xvfb >/dev/null; then
        echo "Xvfb is not installed (scripts/deps.sh test installs it)." >&2
        return 1
    fi
    Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset "$@" \
        3>"$dir/xvfb.display" 2>"$dir/xvfb.log" &
    XVFB_PID=$!
    # The number is written once the server accepts connections; the line
    # is complete when its newline is there.
    if ! wait_for_line "$dir/xvfb.display" '[0-9][0-9]*$' 100 "$XVFB_PID"; then
        echo "Xvfb did not start:" >&2
        tail -n 5 "$dir/xvfb.log" >&2
        stop_process "$XVFB_PID"
        return 1
    fi
    DISPLAY=":$(head -n 1 "$dir/xvfb.display")"
    export DISPLAY
}

# wait_for_exit TENTHS PID: waits up to TENTHS tenths of a second for the
# child PID to end, then reaps it and sets EXIT_STATUS to its exit status.
# Returns 2, with EXIT_STATUS empty, when it is still running.
wait_for_exit() {
    local tenths=$1 pid=$2 _
    EXIT_STATUS=""
    for _ in $(seq "$tenths"); do
        if ! kill -0 "$pid" 2>/dev/null; then
            EXIT_STATUS=0
            wait "$pid" || EXIT_STATUS=$?
            return 0
        fi
        sleep 0.1
    done
    return 2
}

stop_process() {
    local pid
    for pid in "$@"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}

# wait_for_window TENTHS PID SEARCH...: prints the first window that
# `xdotool search SEARCH...` finds, waiting up to TENTHS tenths of a second
# while process PID lives. Returns 1, with the reason on stderr, when PID
# ended first or no window came in time.
wait_for_window() {
    local tenths=$1 pid=$2 window _
    shift 2
    for _ in $(seq "$tenths"); do
        window=$(xdotool search "$@" 2>/dev/null | head -n 1) || true
        [ -n "$window" ] && { echo "$window"; return 0; }
        if ! kill -0 "$pid" 2>/dev/null; then
            echo "It ended before it showed a window." >&2
            return 1
        fi
        sleep 0.1
    done
    echo "No window within $((tenths / 10)) s." >&2
    return 1
}

window_size() {
    xwininfo -id "$1" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w "x" h }'
}

# probe_window WINDOW PROBE OUT TENTHS [FILTER COUNT]: a screenshot of WINDOW
# in OUT.png and the window probe's findings in OUT.txt (its complaints in
# OUT.err), taken again every 0.1 s until the probe recognises the window
# and, with FILTER (an awk condition on the probe's lines), exactly COUNT of
# its lines pass FILTER. A window mapped is not yet painted, and an update
# takes a while to show. Returns 1 when TENTHS tries did not get there.
probe_window() {
    local window=$1 probe=$2 out=$3 tenths=$4 filter=${5:-} count=${6:-} _
    for _ in $(seq "$tenths"); do
        if import -window "$window" -strip "$out.png" && "$probe" "$out.png" >"$out.txt" 2>"$out.err" \
            && { [ -z "$filter" ] || [ "$(awk "$filter" "$out.txt" | wc -l)" = "$count" ]; }; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

# click_box WINDOW BOX: a click in the middle of BOX, one of the probe's
# lines ("button X Y W H ...").
click_box() {
    local x y w h
    read -r _ x y w h _ <<<"$2"
    xdotool mousemove --window "$1" $((x + w / 2)) $((y + h / 2)) click 1
}

# type_into WINDOW BOX TEXT: a click into the input box, then its text
# replaced by TEXT as a user types it. No window manager gives focus here, so
# the window takes it explicitly.
type_into() {
    click_box "$1" "$2"
    xdotool windowfocus --sync "$1"
    xdotool key --clearmodifiers ctrl+a
    xdotool type --delay 15 "$3"
    sleep 0.2
}
