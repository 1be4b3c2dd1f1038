#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The weather window on a screen scaled 2x (QT_SCALE_FACTOR=2 under Xvfb),
# compared with the same window at 1x: at 2x it must be 960x640 device pixels,
# every box twice as large, and every display line's text twice as wide and
# tall as at 1x, with room left on both sides of its box, so no text is
# clipped or left unscaled. Runs the real program against the sample
# service, types a city, clicks the confirm button and reads screenshots.
#
#   hidpi_test.sh PROGRAM SERVICE PROBE                     the test
#   hidpi_test.sh PROGRAM SERVICE PROBE --screenshot OUT    also writes the
#       2x window after its update to OUT
#
# Exits 77 (skipped) only when Xvfb cannot start. Any other missing tool fails.
set -euo pipefail

if [ $# -ne 3 ] && { [ $# -ne 5 ] || [ "$4" != --screenshot ]; }; then
    echo "usage: $0 PROGRAM SERVICE PROBE [--screenshot OUT.png]" >&2
    exit 2
fi
program=$1
service=$2
probe=$3
screenshot_out=${5:-}
city=guangzhou   # a red line among the blue ones, as in docs/screenshot.png

export LC_ALL=C.UTF-8 QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY QT_SCALE_FACTOR QT_SCREEN_SCALE_FACTORS QT_AUTO_SCREEN_SCALE_FACTOR QT_FONT_DPI

for tool in xdotool xwininfo import convert; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/deps.sh test installs it)" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
wait_for() {
    local i
    for i in $(seq $(($3 * 10))); do
        grep -q -E "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

command -v Xvfb >/dev/null || { echo "SKIPPED: Xvfb is not installed (scripts/deps.sh test installs it)" >&2; exit 77; }
# Room for the 960x640 window, centred.
Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
wait_for "$work/display" . 10 || { echo "SKIPPED: Xvfb cannot start here: $(tail -n 3 "$work/xvfb.log")" >&2; exit 77; }
export DISPLAY=":$(head -n 1 "$work/display")"

MY_WEATHER_KEY=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
export MY_WEATHER_KEY
"$service" --source sample --state-dir "$work/service" >"$work/service.out" 2>"$work/service.log" &
pids+=($!)
wait_for "$work/service.out" '^ca ' 30 || fail "the sample service did not start: $(cat "$work/service.log")"
WEATHER_API_BASE=$(awk '$1 == "origin" { print $2 }' "$work/service.out")
SSL_CERT_FILE=$(awk '$1 == "ca" { print $2 }' "$work/service.out")
export WEATHER_API_BASE SSL_CERT_FILE

word() { awk -v i="$1" '{ print $i }'; }

# run_at SCALE: the window at that scale factor, after an update for $city.
# Leaves $work/SCALE/after.png, the probe's findings in after.txt and, per
# display line, "N BOX_X BOX_W INNER_W INK_W INK_H INK_X" in ink.txt (INK_X
# from the inner edge).
run_at() {
    local scale=$1 dir="$work/$1"
    mkdir -p "$dir"
    QT_SCALE_FACTOR=$scale "$program" >"$dir/program.log" 2>&1 &
    local pid=$!
    pids+=("$pid")
    local window=""
    for _ in $(seq 200); do
        window=$(xdotool search --all --onlyvisible --pid "$pid" --name '^Zorvane' 2>/dev/null | head -n 1) || true
        [ -n "$window" ] && break
        kill -0 "$pid" 2>/dev/null || fail "the program ended before showing its window: $(cat "$dir/program.log")"
        sleep 0.1
    done
    [ -n "$window" ] || fail "no window at scale $scale within 20 s"
    local size
    size=$(xwininfo -id "$window" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w "x" h }')
    [ "$size" = "$((480 * scale))x$((320 * scale))" ] || fail "at scale $scale the window is $size device pixels"

    local tries=0
    until import -window "$window" -strip "$dir/before.png" && "$probe" "$dir/before.png" >"$dir/before.txt" 2>"$dir/before.err"; do
        tries=$((tries + 1))
        [ "$tries" -lt 100 ] || fail "at scale $scale the window does not look like the weather window: $(cat "$dir/before.err")"
        sleep 0.1
    done
    local input button
    input=$(awk '$1 == "input"' "$dir/before.txt")
    button=$(awk '$1 == "button"' "$dir/before.txt")
    xdotool mousemove --window "$window" \
        $(( $(echo "$input" | word 2) + $(echo "$input" | word 4) / 2 )) \
        $(( $(echo "$input" | word 3) + $(echo "$input" | word 5) / 2 )) click 1
    xdotool windowfocus --sync "$window"
    xdotool key --clearmodifiers ctrl+a
    xdotool type --delay 15 "$city"
    sleep 0.2
    xdotool mousemove --window "$window" \
        $(( $(echo "$button" | word 2) + $(echo "$button" | word 4) / 2 )) \
        $(( $(echo "$button" | word 3) + $(echo "$button" | word 5) / 2 )) click 1
    local filled=""
    for _ in $(seq 300); do
        import -window "$window" -strip "$dir/after.png"
        if "$probe" "$dir/after.png" >"$dir/after.txt" 2>/dev/null \
            && [ "$(awk '$1 == "line" && $8 != "empty"' "$dir/after.txt" | wc -l)" = 5 ]; then
            filled=1
            break
        fi
        sleep 0.1
    done
    [ -n "$filled" ] || fail "at scale $scale the display lines did not fill within 30 s"
    size=$(xwininfo -id "$window" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w "x" h }')
    [ "$size" = "$((480 * scale))x$((320 * scale))" ] || fail "at scale $scale after the update the window is $size"

    # The text's bounding box inside each line's frame (3 logical pixels in).
    local n x y w h inset=$((3 * scale))
    : >"$dir/ink.txt"
    while read -r _ n x y w h _; do
        read -r ink_w ink_h ink_x < <(convert "$dir/after.png" \
            -crop "$((w - 2 * inset))x$((h - 2 * inset))+$((x + inset))+$((y + inset))" +repage \
            -fuzz 8% -trim -format '%w %h %X\n' info: 2>/dev/null)
        echo "$n $x $w $((w - 2 * inset)) $ink_w $ink_h ${ink_x#+}" >>"$dir/ink.txt"
    done < <(awk '$1 == "line"' "$dir/after.txt")
    echo "== scale $scale: window $size"
    awk '{ print "  line " $1 ": box " $3 " wide, text " $5 "x" $6 " from " $7 " of its inner " $4 }' "$dir/ink.txt"
    kill "$pid"
    wait "$pid" 2>/dev/null || true
}

run_at 1
run_at 2

# Same glyphs, twice the size: a ratio well off 2 is text left unscaled
# (blurry or tiny) or cut by its box.
paste -d ' ' "$work/1/ink.txt" "$work/2/ink.txt" | while read -r n _ w1 _ iw1 ih1 _ _ _ w2 inner2 iw2 ih2 ix2; do
    [ "$iw1" -gt 4 ] || fail "line $n shows no text at 1x"
    [ $((w2 - 2 * w1)) -ge -2 ] && [ $((w2 - 2 * w1)) -le 2 ] || fail "line $n's box is $w2 wide at 2x, $w1 at 1x"
    [ $((iw2 * 100)) -ge $((iw1 * 180)) ] && [ $((iw2 * 100)) -le $((iw1 * 225)) ] \
        || fail "line $n's text is $iw2 wide at 2x, $iw1 at 1x: not scaled 2x, or clipped"
    [ $((ih2 * 100)) -ge $((ih1 * 170)) ] && [ $((ih2 * 100)) -le $((ih1 * 240)) ] \
        || fail "line $n's text is $ih2 high at 2x, $ih1 at 1x"
    [ "$ix2" -ge 1 ] && [ $((inner2 - ix2 - iw2)) -ge 2 ] \
        || fail "line $n's text touches its box's edge at 2x (from $ix2, $iw2 wide, in $inner2)"
done

if [ -n "$screenshot_out" ]; then
    cp "$work/2/after.png" "$screenshot_out"
    echo "screenshot written to $screenshot_out"
fi
echo "PASS"
