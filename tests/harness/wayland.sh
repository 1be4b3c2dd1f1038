#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Wayland side of the shell tests and the benchmarks: a private weston on
# its headless back-end (pixman, so that screenshots hold what clients drew),
# with tests/tools/weston_control.c loaded as its user: a keyboard, the list
# of windows, the compositor's request to close them. Beside x11.sh, on top of
# scripts/lib.sh, which it sources. Source it, do not run it:
#   . "$(dirname "${BASH_SOURCE[0]}")/wayland.sh"        (adjust the path)
# Same rules as scripts/lib.sh: safe under `set -euo pipefail`, failures are
# returned, start_weston runs in the script's own shell.
#
#   start_weston DIR MODULE [WxH]   a private weston (WESTON_PID; exported
#                                   XDG_RUNTIME_DIR and WAYLAND_DISPLAY)
#   weston_command WORD [ARG...]    a command to the control module; prints
#                                   what it answered
#   weston_keys NAME...             key presses: tab, space, ctrl+a, a-z
#   wait_for_wayland_window N PID   print "X Y W H TITLE" of PID's window
#   wayland_screenshot WINDOW OUT   OUT.png: the window ("X Y W H ...") as
#                                   the compositor shows it

# The variables the functions set are for their callers.
# shellcheck disable=SC2034

# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

# start_weston DIR MODULE [WxH]: weston on its headless back-end with an
# output of WxH (default 1024x768), its runtime folder (0700) and log in DIR,
# the control module MODULE loaded. --debug lets weston-screenshooter read
# the output. Sets WESTON_PID and exports XDG_RUNTIME_DIR and
# WAYLAND_DISPLAY; DISPLAY is unset, so that no client falls back to X.
# Returns 1, with the reason on stderr, when weston does not start in 10 s.
start_weston() {
    local dir=$1 module=$2 size=${3:-1024x768}
    if ! command -v weston >/dev/null; then
        echo "weston is not installed (scripts/deps.sh test installs it)." >&2
        return 1
    fi
    WESTON_DIR="$dir/weston"
    mkdir -p "$WESTON_DIR/control"
    mkdir -m 0700 "$WESTON_DIR/runtime"
    mkfifo "$WESTON_DIR/control/in"
    : >"$WESTON_DIR/control/out"
    export XDG_RUNTIME_DIR="$WESTON_DIR/runtime" WAYLAND_DISPLAY=wayland-test
    unset DISPLAY
    WESTON_CONTROL_DIR="$WESTON_DIR/control" weston --backend=headless-backend.so \
        --socket="$WAYLAND_DISPLAY" --width="${size%x*}" --height="${size#*x}" --use-pixman \
        --debug --no-config --idle-time=0 --modules="$module" \
        --log="$WESTON_DIR/weston.log" >"$WESTON_DIR/weston.out" 2>&1 &
    WESTON_PID=$!
    # The module is ready before weston listens; the socket is there once it does.
    local _
    for _ in $(seq 100); do
        if [ -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" ] && grep -q '^ready$' "$WESTON_DIR/control/out"; then
            return 0
        fi
        kill -0 "$WESTON_PID" 2>/dev/null || break
        sleep 0.1
    done
    echo "weston did not start:" >&2
    tail -n 5 "$WESTON_DIR/weston.log" "$WESTON_DIR/weston.out" >&2 2>/dev/null || true
    stop_process "$WESTON_PID"
    return 1
}

# weston_command WORD [ARG...]: sends one command to the control module and
# prints its answer (the lines before "done WORD"). Returns 1 when weston
# does not answer within 5 s.
weston_command() {
    local out="$WESTON_DIR/control/out" before _
    before=$(wc -l <"$out")
    echo "$*" >"$WESTON_DIR/control/in"
    for _ in $(seq 100); do
        if tail -n +"$((before + 1))" "$out" | grep -q "^done $1\$"; then
            tail -n +"$((before + 1))" "$out" | sed "/^done $1\$/,\$d"
            return 0
        fi
        sleep 0.05
    done
    echo "weston did not answer '$*'" >&2
    return 1
}

# weston_keys NAME...: presses and releases keys on weston's keyboard, which
# the shell gives to the window it mapped last: tab, space, ctrl+a and the
# letters a-z (typed one a key).
weston_keys() {
    local -A code=([tab]=15 [space]=57 [ctrl+a]=29+30
        [q]=16 [w]=17 [e]=18 [r]=19 [t]=20 [y]=21 [u]=22 [i]=23 [o]=24 [p]=25
        [a]=30 [s]=31 [d]=32 [f]=33 [g]=34 [h]=35 [j]=36 [k]=37 [l]=38
        [z]=44 [x]=45 [c]=46 [v]=47 [b]=48 [n]=49 [m]=50)
    local name codes=()
    for name in "$@"; do
        [ -n "${code[$name]:-}" ] || { echo "weston_keys: no key $name" >&2; return 1; }
        codes+=("${code[$name]}")
    done
    weston_command key "${codes[@]}" >/dev/null
}

# wait_for_wayland_window TENTHS PID: prints "X Y W H TITLE" of the first
# top-level window of process PID, waiting up to TENTHS tenths of a second
# while PID lives. Returns 1, with the reason on stderr, when PID ended first
# or no window came in time.
wait_for_wayland_window() {
    wait_for_output "$1" "$2" wayland_windows_of "$2"
}

wayland_windows_of() {
    weston_command windows | sed -n "s/^window $1 //p"
}

# wayland_screenshot WINDOW OUT: OUT.png, the part of weston's output that
# WINDOW ("X Y W H ...", as wait_for_wayland_window prints it) covers.
wayland_screenshot() {
    local x y w h shot
    read -r x y w h _ <<<"$1"
    local shots="$WESTON_DIR/shots"
    rm -rf "$shots"
    mkdir -p "$shots"
    (cd "$shots" && weston-screenshooter >/dev/null 2>&1) || return 1
    shot=$(find "$shots" -name "*.png" | head -n 1)
    [ -n "$shot" ] || return 1
    convert "$shot" -crop "${w}x${h}+${x}+${y}" +repage "$2.png"
}
