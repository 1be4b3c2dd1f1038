#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The window and the launcher in each display set-up, against real displays:
# an X server (Xvfb), one that refuses this user (Xvfb with an empty -auth
# file), a Wayland compositor (weston, headless), and Qt's Wayland plugin
# really missing (inside `unshare -m`, Qt's platforms folder covered by a
# copy without libqwayland*; root only, those rows are skipped otherwise).
# Each row either shows the window, on the display the row names (X: xdotool
# finds it; Wayland: the client's own protocol log sets the app_id
# org.zorvane.Weather), or writes exactly one line naming what is missing and
# exits 2. No row may end in a signal: Qt aborting was status 134.
#
#   display_test.sh PROGRAM LAUNCHER QT_PLATFORMS_DIR QT_MAJOR
#
# Exits 77 (skipped) when Xvfb, weston, xdotool or xauth is missing.
set -euo pipefail
# shellcheck source=tests/harness/harness.sh
. "$(dirname "${BASH_SOURCE[0]}")/../harness/harness.sh"
usage="usage: $0 PROGRAM LAUNCHER QT_PLATFORMS_DIR QT_MAJOR"
program=${1:?$usage}
launcher=${2:?$usage}
platforms=${3:?$usage}
qt_major=${4:?$usage}
case "$qt_major" in
    5) wayland_package=qtwayland5 ;;
    6) wayland_package=qt6-wayland ;;
    *) fail "QT_MAJOR must be 5 or 6, not $qt_major" ;;
esac

if absent=$(missing_tool Xvfb weston xdotool xauth setsid); then
    echo "SKIPPED: $absent is missing (scripts/deps.sh test installs it)" >&2
    exit 77
fi
make_work_dir
export LC_ALL=C.UTF-8
runtime="$work/run"
mkdir -m 700 "$runtime"

start_xvfb "$work" || fail "Xvfb did not start"
pids+=("$XVFB_PID")
x_open=$DISPLAY
# Access control on, with a cookie nobody is given: the server answers on its
# socket but lets nobody in, as another user's X session does.
xauth -q -f "$work/server-cookies" add :0 . "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')" 2>/dev/null
mkdir "$work/refusing"
start_xvfb "$work/refusing" 1024x768x24 -auth "$work/server-cookies" || fail "the refusing Xvfb did not start"
pids+=("$XVFB_PID")
x_refusing=$DISPLAY
unset DISPLAY

XDG_RUNTIME_DIR="$runtime" weston --backend=headless-backend.so --socket=wl-test --idle-time=0 \
    >"$work/weston.log" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do [ -S "$runtime/wl-test" ] && break; sleep 0.1; done
[ -S "$runtime/wl-test" ] || fail "weston did not start: $(cat "$work/weston.log")"

# Qt's platforms folder without the Wayland plugins, to bind over the real one.
hide_ok=0
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
    mkdir "$work/platforms-without-wayland"
    find "$platforms" -maxdepth 1 -name '*.so' ! -name 'libqwayland*' -exec cp {} "$work/platforms-without-wayland/" \;
    hide_ok=1
fi

# A stand-in for notify-send (the desktop's notifications) that records
# what it was asked to show.
mkdir "$work/bin"
cat >"$work/bin/notify-send" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>"$work/notified"
EOF
chmod +x "$work/bin/notify-send"

key=0123456789abcdef0123456789abcdef
passed=0
skipped=0

# run_row WHO NAME HIDE EXPECTED ENV...: WHO program|launcher; HIDE 1 runs it
# with the Wayland plugin hidden; EXPECTED x, wayland, running (a display-less
# platform) or the line after "There is no display to show the window on: ".
run_row() {
    local who=$1 name=$2 hide=$3 expected=$4
    shift 4
    if [ "$hide" = 1 ] && [ "$hide_ok" = 0 ]; then
        echo "skip $who: $name (hiding the plugin needs root and unshare)"
        skipped=$((skipped + 1))
        return
    fi
    local log="$work/row.log" command=("$program")
    [ "$who" = launcher ] && command=("$launcher")
    rm -f "$work/notified"
    local run=(env -i PATH="$work/bin:$PATH" LC_ALL=C.UTF-8 HOME="$work" XDG_RUNTIME_DIR="$runtime"
               XDG_CACHE_HOME="$work/cache" WEATHER_API_BASE=https://127.0.0.1:1 MY_WEATHER_KEY="$key"
               WAYLAND_DEBUG=client "$@")
    if [ "$hide" = 1 ]; then
        # shellcheck disable=SC2016  # expanded by the inner shell
        run=(unshare -m --propagation private sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' sh
             "$work/platforms-without-wayland" "$platforms" "${run[@]}")
    fi
    # As from a menu: a session of its own, no terminal.
    setsid "${run[@]}" "${command[@]}" </dev/null >"$log" 2>&1 &
    local pid=$!
    pids+=("$pid")
    local line="There is no display to show the window on: $expected"
    case "$expected" in
        x|wayland|running)
            case "$expected" in
                x)
                    local x_display="" assignment
                    for assignment in "$@"; do
                        [[ $assignment == DISPLAY=* ]] && x_display=${assignment#DISPLAY=}
                    done
                    DISPLAY=$x_display wait_for_window 150 "$pid" --onlyvisible --name '^Zorvane ' >/dev/null \
                        || fail "$who, $name: no window on X: $(grep -v '^\[' "$log" | head -n 5)"
                    ! grep -q 'set_app_id' "$log" || fail "$who, $name: it used Wayland, not X"
                    ;;
                wayland)
                    for _ in $(seq 150); do
                        grep -q 'set_app_id("org.zorvane.Weather")' "$log" && break
                        kill -0 "$pid" 2>/dev/null || break
                        sleep 0.1
                    done
                    grep -q 'set_app_id("org.zorvane.Weather")' "$log" \
                        || fail "$who, $name: no Wayland window with app_id org.zorvane.Weather: $(grep -v '^\[' "$log" | head -n 5)"
                    ;;
                running) sleep 1.5 ;;
            esac
            kill -0 "$pid" 2>/dev/null || { wait_for_exit 10 "$pid" || true;
                fail "$who, $name: ended (status $EXIT_STATUS) instead of running: $(grep -v '^\[' "$log" | head -n 5)"; }
            kill -TERM "$pid"
            wait_for_exit 100 "$pid" || fail "$who, $name: still running 10 s after SIGTERM"
            [ "$EXIT_STATUS" = 143 ] || [ "$EXIT_STATUS" = 0 ] \
                || fail "$who, $name: ended with $EXIT_STATUS after SIGTERM"
            [ ! -e "$work/notified" ] || fail "$who, $name: a notification on a good start: $(cat "$work/notified")"
            ;;
        *)
            wait_for_exit 200 "$pid" || fail "$who, $name: still running after 20 s, expected: $line"
            [ "$EXIT_STATUS" -lt 128 ] || fail "$who, $name: ended by signal $((EXIT_STATUS - 128)): $(cat "$log")"
            [ "$EXIT_STATUS" = 2 ] || fail "$who, $name: status $EXIT_STATUS, not 2: $(cat "$log")"
            [ "$(cat "$log")" = "$line" ] || fail "$who, $name: said '$(cat "$log")', expected '$line'"
            if [ "$who" = launcher ]; then
                # No display for a dialog either: the desktop's notifications.
                [ "$(cat "$work/notified" 2>/dev/null)" = "--app-name=Zorvane Weather --urgency=critical --icon=zorvane-weather Zorvane Weather $line" ] \
                    || fail "$who, $name: notify-send was asked '$(cat "$work/notified" 2>/dev/null)'"
            fi
            ;;
    esac
    echo "ok $who: $name -> $expected"
    passed=$((passed + 1))
}

# Where Qt 5 and Qt 6 differ: with both displays Qt 6 prefers Wayland, and
# with WAYLAND_DISPLAY alone Qt 6 tries Wayland first, Qt 5 only X.
if [ "$qt_major" = 5 ]; then
    both=x
    alone_hidden="DISPLAY is not set, and Wayland needs the package $wayland_package, which is not installed."
else
    both=wayland
    alone_hidden="Wayland needs the package $wayland_package, which is not installed, and DISPLAY is not set."
fi

for who in program launcher; do
    run_row "$who" "X" 0 x DISPLAY="$x_open"
    run_row "$who" "X session" 0 x DISPLAY="$x_open" XDG_SESSION_TYPE=x11
    run_row "$who" "Wayland session" 0 wayland WAYLAND_DISPLAY=wl-test XDG_SESSION_TYPE=wayland
    run_row "$who" "WAYLAND_DISPLAY alone, session unset" 0 wayland WAYLAND_DISPLAY=wl-test
    run_row "$who" "WAYLAND_DISPLAY alone, tty session" 0 wayland WAYLAND_DISPLAY=wl-test XDG_SESSION_TYPE=tty
    run_row "$who" "both displays, session unset" 0 "$both" DISPLAY="$x_open" WAYLAND_DISPLAY=wl-test
    run_row "$who" "both displays, Wayland session" 0 wayland DISPLAY="$x_open" WAYLAND_DISPLAY=wl-test \
        XDG_SESSION_TYPE=wayland
    run_row "$who" "Wayland session, its socket gone, X there" 0 x DISPLAY="$x_open" WAYLAND_DISPLAY=wl-gone \
        XDG_SESSION_TYPE=wayland
    run_row "$who" "Wayland session without the plugin, X there" 1 x DISPLAY="$x_open" WAYLAND_DISPLAY=wl-test \
        XDG_SESSION_TYPE=wayland
    run_row "$who" "QT_QPA_PLATFORM=wayland without the plugin" 1 \
        "Wayland needs the package $wayland_package, which is not installed, and DISPLAY is not set." \
        QT_QPA_PLATFORM=wayland WAYLAND_DISPLAY=wl-test
    run_row "$who" "WAYLAND_DISPLAY alone without the plugin" 1 "$alone_hidden" WAYLAND_DISPLAY=wl-test
    run_row "$who" "WAYLAND_DISPLAY alone without the plugin, tty session" 1 "$alone_hidden" \
        WAYLAND_DISPLAY=wl-test XDG_SESSION_TYPE=tty
    run_row "$who" "neither display" 0 "neither DISPLAY nor WAYLAND_DISPLAY is set."
    run_row "$who" "an X server that refuses this user" 0 \
        "DISPLAY=$x_refusing cannot be opened, and WAYLAND_DISPLAY is not set." DISPLAY="$x_refusing"
    run_row "$who" "an X server that refuses this user, Wayland there" 0 wayland DISPLAY="$x_refusing" \
        WAYLAND_DISPLAY=wl-test
    run_row "$who" "offscreen" 0 running QT_QPA_PLATFORM=offscreen
    run_row "$who" "minimal" 0 running QT_QPA_PLATFORM=minimal
done
echo "PASS ($passed rows, $skipped skipped)"
