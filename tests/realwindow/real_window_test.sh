#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The weather window as a user meets it. Starts Xvfb, the sample service and the
# real program, types a city and clicks the confirm button with synthetic X
# input, waits until the three weather lines show text, and checks a screenshot:
# size, title (read from the X server), text colours, and the greyed-out input
# row. Each city runs in a fresh program.
#
#   real_window_test.sh PROGRAM SERVICE PROBE                    the test
#   real_window_test.sh PROGRAM SERVICE PROBE --screenshot OUT   one city with
#       a single red line, whose final screenshot is written to OUT
#
# Exits 77 (skipped) only when Xvfb cannot start. Any other missing tool fails.
set -euo pipefail
# shellcheck source=tests/realwindow/window_test_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/window_test_lib.sh"
window_test_args "$@"

title='Zorvane    ——Talvik.Ostrel'
export LC_ALL=C.UTF-8   # xprop prints the title's em dashes only in a UTF-8 locale
keep_work=1             # screenshots and logs stay for a look unless it passes
window_test_start 1024x768x24 xdotool xprop xwininfo import

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# Column of a word in the probe's line: "line 3 X Y W H colour C red R blue B ink L".
word() { awk -v i="$1" '{ print $i }'; }

# run_city CITY NOW TOMORROW DAY_AFTER: the colour each weather line must show.
run_city() {
    local city=$1 want=("$2" "$3" "$4") dir="$work/$1"
    mkdir -p "$dir"
    echo "== $city: expecting current $2, tomorrow $3, day after $4"

    start_window "$dir"
    local pid=$PROGRAM_PID window=$WINDOW size
    size=$(window_size "$window")
    [ "$size" = 480x320 ] || fail "window is $size, not 480x320"
    local got_title
    got_title=$(xprop -id "$window" -notype _NET_WM_NAME | sed -n 's/^_NET_WM_NAME = "\(.*\)"$/\1/p')
    [ "$got_title" = "$title" ] || fail "title is '$got_title', not '$title'"
    echo "window $window: $size, title '$got_title'"

    # Before the click: the input row is live (dark text), the lines are empty.
    probe_window "$window" "$probe" "$dir/before" 100 \
        || fail "the window does not look like the weather window: $(cat "$dir/before.err"), see $dir/before.png"
    local input button ink
    input=$(awk '$1 == "input"' "$dir/before.txt")
    button=$(awk '$1 == "button"' "$dir/before.txt")
    for ink in "$(echo "$input" | word 7)" "$(echo "$button" | word 7)"; do
        [ "$ink" -le 80 ] || fail "before the click the input row's text is not dark (luminance $ink)"
    done
    [ "$(awk '$1 == "line" && $8 != "empty"' "$dir/before.txt")" = "" ] || fail "a display line has text before the click"

    [ "$city" = beijing ] || type_into "$window" "$input" "$city"

    # The click: the middle of the button as the screenshot shows it.
    # Timings, in ms from just before the click: when xdotool returned, and
    # when the screenshot that first shows all three lines began and ended.
    local t0 t_sent t_shot t_seen="" shots=0
    t0=$(now_ms)
    click_box "$window" "$button"
    t_sent=$(now_ms)
    while [ $(( $(now_ms) - t0 )) -lt 30000 ]; do
        t_shot=$(now_ms)
        import -window "$window" -strip "$dir/after.png"
        shots=$((shots + 1))
        if "$probe" "$dir/after.png" >"$dir/after.txt" \
            && [ "$(awk '$1 == "line" && $2 >= 3 && $8 != "empty"' "$dir/after.txt" | wc -l)" = 3 ]; then
            t_seen=$(now_ms)
            break
        fi
        sleep 0.05
    done
    [ -n "$t_seen" ] || fail "the three weather lines did not fill within 30 s after the click: see $dir/after.png"
    echo "click sent after $((t_sent - t0)) ms; three weather lines seen in screenshot $shots," \
         "taken $((t_shot - t0))-$((t_seen - t0)) ms after the click began"

    local n got
    for n in 3 4 5; do
        got=$(awk -v n="$n" '$1 == "line" && $2 == n { print $8 }' "$dir/after.txt")
        [ "$got" = "${want[n - 3]}" ] || fail "weather line $((n - 2)) is $got, not ${want[n - 3]}: see $dir/after.png"
    done
    for n in 1 2; do
        got=$(awk -v n="$n" '$1 == "line" && $2 == n { print $8 }' "$dir/after.txt")
        [ "$got" = grey ] || fail "display line $n ($got) does not show grey text"
    done
    for ink in "$(awk '$1 == "input" { print $7 }' "$dir/after.txt")" "$(awk '$1 == "button" { print $7 }' "$dir/after.txt")"; do
        [ "$ink" -ge 120 ] || fail "after the click the input row is not greyed out (darkest text luminance $ink)"
    done
    size=$(window_size "$window")
    [ "$size" = 480x320 ] || fail "after the update the window is $size"
    sed 's/^/  /' "$dir/after.txt"

    kill "$pid"
    wait "$pid" 2>/dev/null || true
    last_shot="$dir/after.png"
}

if [ -n "$screenshot_out" ]; then
    run_city guangzhou blue blue red
    cp "$last_shot" "$screenshot_out"
    echo "screenshot written to $screenshot_out"
else
    run_city shanghai red red blue
    run_city beijing blue blue blue
fi
keep_work=0
echo "PASS"
