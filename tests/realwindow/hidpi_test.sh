#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The weather window on a screen scaled 2x (QT_SCALE_FACTOR=2 under Xvfb),
# compared with the same window at 1x: at 2x it must be 960x640 device pixels,
# every box twice as large, and every display line's text twice as wide and
# tall as at 1x, with room left on both sides of its box, so no text is
# clipped or left unscaled. The same on a screen of 192 DPI that sets no
# Xft.dpi and no scale factor: Qt 5 scales by the screen's physical DPI, and
# the Qt 6 build must too (src/x11_font_dpi.h), or the window differs between
# them. Runs the real program against the sample service, types a city,
# clicks the confirm button and reads screenshots.
#
#   hidpi_test.sh PROGRAM SERVICE PROBE                     the test
#   hidpi_test.sh PROGRAM SERVICE PROBE --screenshot OUT    also writes the
#       2x window after its update to OUT
#
# Exits 77 (skipped) only when Xvfb cannot start. Any other missing tool fails.
set -euo pipefail
# shellcheck source=tests/realwindow/window_test_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/window_test_lib.sh"
window_test_args "$@"
city=guangzhou   # a red line among the blue ones, as in docs/screenshot.png

export LC_ALL=C.UTF-8
unset QT_SCALE_FACTOR QT_SCREEN_SCALE_FACTORS QT_AUTO_SCREEN_SCALE_FACTOR QT_FONT_DPI
# Room for the 960x640 window, centred.
window_test_start 1920x1200x24 xdotool xwininfo import convert

# run_at NAME SCALE [VAR=VALUE...]: the window started with VARs, after an
# update for $city, expected at SCALE. Leaves $work/NAME/after.png, the
# probe's findings in after.txt and, per display line, "N BOX_X BOX_W INNER_W
# INK_W INK_H INK_X" in ink.txt (INK_X from the inner edge).
run_at() {
    local name=$1 scale=$2 dir="$work/$1"
    shift 2
    mkdir -p "$dir"
    start_window "$dir" "$@"
    local pid=$PROGRAM_PID window=$WINDOW size
    size=$(window_size "$window")
    [ "$size" = "$((480 * scale))x$((320 * scale))" ] || fail "at $name (scale $scale) the window is $size device pixels"

    probe_window "$window" "$probe" "$dir/before" 100 \
        || fail "at $name (scale $scale) the window does not look like the weather window: $(cat "$dir/before.err")"
    type_into "$window" "$(awk '$1 == "input"' "$dir/before.txt")" "$city"
    click_box "$window" "$(awk '$1 == "button"' "$dir/before.txt")"
    # shellcheck disable=SC2016  # an awk condition
    probe_window "$window" "$probe" "$dir/after" 300 '$1 == "line" && $8 != "empty"' 5 \
        || fail "at $name (scale $scale) the display lines did not fill within 30 s"
    size=$(window_size "$window")
    [ "$size" = "$((480 * scale))x$((320 * scale))" ] || fail "at $name (scale $scale) after the update the window is $size"

    # The text's bounding box inside each line's frame (3 logical pixels in).
    local n x y w h inset=$((3 * scale))
    : >"$dir/ink.txt"
    while read -r _ n x y w h _; do
        read -r ink_w ink_h ink_x < <(convert "$dir/after.png" \
            -crop "$((w - 2 * inset))x$((h - 2 * inset))+$((x + inset))+$((y + inset))" +repage \
            -fuzz 8% -trim -format '%w %h %X\n' info: 2>/dev/null)
        echo "$n $x $w $((w - 2 * inset)) $ink_w $ink_h ${ink_x#+}" >>"$dir/ink.txt"
    done < <(awk '$1 == "line"' "$dir/after.txt")
    echo "== $name, scale $scale: window $size"
    awk '{ print "  line " $1 ": box " $3 " wide, text " $5 "x" $6 " from " $7 " of its inner " $4 }' "$dir/ink.txt"
    kill "$pid"
    wait "$pid" 2>/dev/null || true
}

# twice_1x NAME BOXES: same glyphs as at 1x, twice the size: a ratio well off
# 2 is text left unscaled (blurry or tiny) or cut by its box. BOXES "same":
# each box is also exactly twice as wide (a screen of 192 DPI makes fonts of
# 96 DPI, 4% smaller than on Xvfb's usual 100, so its boxes are narrower).
twice_1x() {
    paste -d ' ' "$work/1x/ink.txt" "$work/$1/ink.txt" | while read -r n _ w1 _ iw1 ih1 _ _ _ w2 inner2 iw2 ih2 ix2; do
        [ "$iw1" -gt 4 ] || fail "line $n shows no text at 1x"
        [ "$2" != same ] || (( w2 - 2 * w1 >= -2 && w2 - 2 * w1 <= 2 )) \
            || fail "line $n's box is $w2 wide at $1, $w1 at 1x"
        (( iw2 * 100 >= iw1 * 180 && iw2 * 100 <= iw1 * 225 )) \
            || fail "line $n's text is $iw2 wide at $1, $iw1 at 1x: not scaled 2x, or clipped"
        (( ih2 * 100 >= ih1 * 170 && ih2 * 100 <= ih1 * 240 )) \
            || fail "line $n's text is $ih2 high at $1, $ih1 at 1x"
        (( ix2 >= 1 && inner2 - ix2 - iw2 >= 2 )) \
            || fail "line $n's text touches its box's edge at $1 (from $ix2, $iw2 wide, in $inner2)"
    done
}

run_at 1x 1 QT_SCALE_FACTOR=1
run_at 2x 2 QT_SCALE_FACTOR=2
twice_1x 2x same

# A screen of 192 DPI, on an X server of its own (no Xft.dpi there either).
mkdir -p "$work/dpi192-x"
start_xvfb "$work/dpi192-x" 1920x1200x24 -dpi 192 || fail "the 192-DPI Xvfb did not start"
pids+=("$XVFB_PID")
run_at dpi192 2
twice_1x dpi192 narrower

if [ -n "$screenshot_out" ]; then
    cp "$work/2x/after.png" "$screenshot_out"
    echo "screenshot written to $screenshot_out"
fi
echo "PASS"
