#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The X server side of the shell tests and the benchmarks: a private Xvfb,
# and the weather window on it found, read through the window probe
# (tests/realwindow/window_probe.cpp) and clicked where the probe saw its
# boxes. On top of scripts/lib.sh, which it sources. Source it, do not run it:
#   . "$(dirname "${BASH_SOURCE[0]}")/x11.sh"        (adjust the path)
# Same rules as scripts/lib.sh: safe under `set -euo pipefail`, failures are
# returned, start_xvfb runs in the script's own shell.
#
#   start_xvfb DIR [SCREEN [ARG...]] a private X server on a free display
#                                    (XVFB_PID, exported DISPLAY)
#   wait_for_window N PID SEARCH...  print the first window xdotool finds
#   window_size WINDOW               print WIDTHxHEIGHT in device pixels
#   probe_window WINDOW PROBE OUT N [FILTER COUNT]
#                                    screenshot and window_probe until it agrees
#   click_box WINDOW BOX             click the middle of a box the probe found
#   click_probed WINDOW PROBE OUT NAME N
#                                    probe_window, then click_box on its NAME box
#   type_into WINDOW BOX TEXT        replace the text of the probe's input box
#   wait_gone PID                    wait up to 5 s for a window program that is
#                                    not our child to end

# The variables the functions set are for their callers.
# shellcheck disable=SC2034

# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

# start_xvfb DIR [SCREEN [ARG...]]: an X server of our own on a display nobody
# uses (Xvfb picks it and tells us through -displayfd), SCREEN default
# 1024x768x24, ARGs for Xvfb (e.g. -dpi 192). Sets XVFB_PID and exports DISPLAY. Returns 1, with the reason on stderr,
# when Xvfb is missing or does not start within 10 s.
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

# wait_for_window TENTHS PID SEARCH...: prints the first window that
# `xdotool search SEARCH...` finds, waiting up to TENTHS tenths of a second
# while process PID lives. Returns 1, with the reason on stderr, when PID
# ended first or no window came in time.
wait_for_window() {
    local tenths=$1 pid=$2
    shift 2
    wait_for_output "$tenths" "$pid" x_windows "$@"
}

x_windows() {
    xdotool search "$@" 2>/dev/null || true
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

# click_probed WINDOW PROBE OUT NAME TENTHS: probe_window WINDOW PROBE OUT
# TENTHS, then a click in the middle of the probe's NAME box ("input" or
# "button"). The one way every test clicks the window; test_program calls
# it through bash. Returns 1 when the probe never recognised the window.
click_probed() {
    local window=$1 probe=$2 out=$3 name=$4 tenths=$5 box
    probe_window "$window" "$probe" "$out" "$tenths" || return 1
    box=$(awk -v name="$name" '$1 == name' "$out.txt")
    [ -n "$box" ] || return 1
    click_box "$window" "$box"
}

# wait_gone PID: waits up to 5 s for a process that is not our child (the
# window tool started it, so `wait` cannot) to end; a zombie counts as ended.
# Returns 1 if it is still there.
wait_gone() {
    local _
    for _ in $(seq 100); do
        kill -0 "$1" 2>/dev/null || return 0
        [ "$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)" = Z ] && return 0
        sleep 0.05
    done
    return 1
}
