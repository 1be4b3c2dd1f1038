#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The weather window on Wayland, as a user of weston meets it: a private
# weston (headless back-end, tests/harness/wayland.sh), the sample service and
# the real program with QT_QPA_PLATFORM=wayland and no X server to fall back
# on. The city is typed and confirmed on weston's keyboard (tab, space), the
# window is read from weston's own screenshots with the window probe, and the
# compositor closes it (xdg_toplevel.close), before confirm and in the pause:
# each time the program must end by itself, with status 0, at once.
#
#   wayland_window_test.sh PROGRAM SERVICE PROBE WESTON_MODULE
#
# Exits 77 (skipped) only when weston cannot start. Any other missing tool fails.
set -euo pipefail
# shellcheck source=tests/harness/harness.sh
. "$(dirname "${BASH_SOURCE[0]}")/../harness/harness.sh"
# shellcheck source=tests/harness/wayland.sh
. "$(dirname "${BASH_SOURCE[0]}")/../harness/wayland.sh"

[ $# -eq 4 ] || { echo "usage: $0 PROGRAM SERVICE PROBE WESTON_MODULE" >&2; exit 2; }
program=$1 service=$2 probe=$3 module=$4
title='Zorvane    ——Talvik.Ostrel'
export LC_ALL=C.UTF-8
keep_work=1 # screenshots and logs stay for a look unless it passes

if absent=$(missing_tool weston weston-screenshooter convert); then
    fail "$absent is missing (scripts/deps.sh test installs it)"
fi
make_work_dir
if ! start_weston "$work" "$module" 1024x768; then
    echo "SKIPPED: weston cannot start here." >&2
    keep_work=0
    exit 77
fi
pids+=("$WESTON_PID")
export QT_QPA_PLATFORM=wayland
MY_WEATHER_KEY=$(random_key)
export MY_WEATHER_KEY
start_service "$work" "$service" --source sample --state-dir "$work/service" --log \
    || fail "the sample service did not start"
pids+=("$SERVICE_PID")
export WEATHER_API_BASE="$SERVICE_ORIGIN" SSL_CERT_FILE="$SERVICE_CA"

# start_wayland_window DIR: the program, until weston lists its window, which
# must carry the title and be 480x320 plus the frame Qt draws on Wayland.
# Sets PROGRAM_PID and WINDOW ("X Y W H TITLE").
start_wayland_window() {
    local dir=$1 w h got_title
    mkdir -p "$dir"
    "$program" >"$dir/program.log" 2>&1 &
    PROGRAM_PID=$!
    pids+=("$PROGRAM_PID")
    WINDOW=$(wait_for_wayland_window 200 "$PROGRAM_PID") \
        || fail "the program showed no window on weston: $(cat "$dir/program.log")"
    read -r _ _ w h _ <<<"$WINDOW"
    # The title keeps its runs of blanks: everything after the fourth field.
    got_title=${WINDOW#* * * * }
    [ "$got_title" = "$title" ] || fail "title is '$got_title', not '$title'"
    (( w >= 480 && w <= 500 && h >= 320 && h <= 360 )) || fail "window is ${w}x$h with its frame, not 480x320 inside one"
    echo "window of $PROGRAM_PID on weston: $WINDOW"
}

# close_by_compositor DIR WHEN: weston asks the window to close; the program
# must be gone within 2 s, with status 0 and nothing on its output.
close_by_compositor() {
    local dir=$1 when=$2
    weston_command close >/dev/null || fail "weston took no close command"
    wait_for_exit 20 "$PROGRAM_PID" || fail "$when, the window closed by weston did not end the program within 2 s"
    [ "$EXIT_STATUS" = 0 ] || fail "$when, closed by weston, the program exited with status $EXIT_STATUS: $(cat "$dir/program.log")"
    [ ! -s "$dir/program.log" ] || fail "$when, closed by weston, the program said: $(cat "$dir/program.log")"
    echo "$when: closed by weston, exit status 0"
}

# probe_wayland DIR/NAME TENTHS [FILTER COUNT]: probe_window's loop on weston's
# screenshots of WINDOW.
probe_wayland() {
    local out=$1 tenths=$2 filter=${3:-} count=${4:-} _
    for _ in $(seq "$tenths"); do
        if wayland_screenshot "$WINDOW" "$out" && "$probe" "$out.png" >"$out.txt" 2>"$out.err" \
            && { [ -z "$filter" ] || [ "$(awk "$filter" "$out.txt" | wc -l)" = "$count" ]; }; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

# ---- closed before confirm: no worker, nothing asked of the service
dir="$work/before"
start_wayland_window "$dir"
probe_wayland "$dir/shown" 100 || fail "the window does not look like the weather window: $(cat "$dir/shown.err"), see $dir/shown.png"
close_by_compositor "$dir" "before confirm"
[ "$(grep -c ' GET ' "$work/service.log" || true)" = 0 ] || fail "the service was asked before any confirm"

# ---- a city typed and confirmed on weston's keyboard, then closed in the pause
dir="$work/shanghai"
start_wayland_window "$dir"
probe_wayland "$dir/before" 100 || fail "the window does not look like the weather window: $(cat "$dir/before.err"), see $dir/before.png"
[ "$(awk '$1 == "line" && $8 != "empty"' "$dir/before.txt")" = "" ] || fail "a display line has text before the confirm"
while read -r ink; do
    [ "$ink" -le 80 ] || fail "before the confirm the input row's text is not dark (luminance $ink)"
done < <(awk '$1 == "input" || $1 == "button" { print $7 }' "$dir/before.txt")
# The city input has the focus when the window appears: its text replaced,
# then Tab to the confirm button and space on it.
weston_keys ctrl+a s h a n g h a i tab space
# shellcheck disable=SC2016  # an awk condition
probe_wayland "$dir/after" 300 '$1 == "line" && $2 >= 3 && $8 != "empty"' 3 \
    || fail "the three weather lines did not fill within 30 s of the confirm: see $dir/after.png"
sed 's/^/  /' "$dir/after.txt"
want=(red red blue)
for n in 3 4 5; do
    got=$(awk -v n="$n" '$1 == "line" && $2 == n { print $8 }' "$dir/after.txt")
    [ "$got" = "${want[n - 3]}" ] || fail "weather line $((n - 2)) is $got, not ${want[n - 3]}: see $dir/after.png"
done
for n in 1 2; do
    got=$(awk -v n="$n" '$1 == "line" && $2 == n { print $8 }' "$dir/after.txt")
    [ "$got" = grey ] || fail "display line $n ($got) does not show grey text: see $dir/after.png"
done
while read -r ink; do
    [ "$ink" -ge 120 ] || fail "after the confirm the input row is not greyed out (darkest text luminance $ink)"
done < <(awk '$1 == "input" || $1 == "button" { print $7 }' "$dir/after.txt")
# Both requests, for the city typed.
grep -q 'GET /s6/weather/now' "$work/service.log" || fail "the service saw no request for the current weather"
grep -q 'GET /s6/weather/forecast' "$work/service.log" || fail "the service saw no request for the forecast"
close_by_compositor "$dir" "in the pause"

keep_work=0
echo "PASS"
