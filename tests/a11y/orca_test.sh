#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What Orca says when the weather arrives. A private Xvfb, session bus and
# AT-SPI bus, Orca with its debug log on, the sample service and the real
# program; the test types a rainy city, clicks the confirm button and waits
# until Orca's speech (its "SPEECH OUTPUT" log lines) holds the city and the
# current weather line, without the user moving focus. It also reads from
# Orca's log what AT-SPI told Orca about the current weather line: the
# description that says rain.
#
#   orca_test.sh PROGRAM SERVICE PROBE
#
# Orca gets no speech server (its speech goes only to the log, so no sound
# card is needed), a debug log flushed line by line (an
# orca-customizations.py in its own settings folder), and a PID namespace of
# its own, so that another Orca on the machine does not stop it. Exits 77 (skipped) only
# when Xvfb cannot start. Orca missing is a failure: scripts/deps.sh test
# installs it.
set -euo pipefail
# shellcheck source=tests/realwindow/window_test_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../realwindow/window_test_lib.sh"
window_test_args "$@"

export LC_ALL=C.UTF-8
city=shanghai
want_city=上海
want_now='小雨 8度 东风 2级' # the sample's current weather, blanks squeezed
keep_work=1
window_test_start 1024x768x24 orca dbus-daemon dbus-send xdotool xprop import unshare

bus_launcher=""
for candidate in /usr/libexec/at-spi-bus-launcher /usr/lib/at-spi2-core/at-spi-bus-launcher; do
    [ -x "$candidate" ] && { bus_launcher=$candidate; break; }
done
[ -n "$bus_launcher" ] || fail "at-spi-bus-launcher is missing (scripts/deps.sh test installs at-spi2-core)"

# Everything the session writes stays in the scratch folder.
mkdir -m 700 "$work/run" "$work/home"
export XDG_RUNTIME_DIR="$work/run" HOME="$work/home" XDG_CONFIG_HOME="$work/home/config"
export XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache" GSETTINGS_BACKEND=memory

# A session bus of our own.
dbus-daemon --session --nofork --address="unix:path=$work/run/bus" >"$work/dbus.log" 2>&1 &
pids+=($!)
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/run/bus"
for _ in $(seq 100); do [ -S "$work/run/bus" ] && break; sleep 0.1; done
[ -S "$work/run/bus" ] || fail "the session bus did not start: $(cat "$work/dbus.log")"

# The accessibility bus; its registry is started on it on demand.
"$bus_launcher" --launch-immediately >"$work/at-spi.log" 2>&1 &
pids+=($!)
a11y_address=""
for _ in $(seq 100); do
    a11y_address=$(dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress 2>/dev/null \
        | sed -n 's/^ *string "\(.*\)"$/\1/p') || true
    [ -n "$a11y_address" ] && break
    sleep 0.1
done
[ -n "$a11y_address" ] || fail "the accessibility bus did not start: $(cat "$work/at-spi.log")"
# Qt 5.15 takes the address from the root window when it is there and
# connects before it registers; asked over the session bus instead, it
# registers before its connection is up about one start in three here, and
# then never appears to Orca at all (docs/accessibility.md).
xprop -root -f AT_SPI_BUS 8s -set AT_SPI_BUS "$a11y_address"

# Orca: its settings in the scratch folder, its log flushed line by line, a
# start-up allowed 60 s on a busy machine (Orca gives up on itself after 10 s),
# and a speech server address where nothing listens: no sound, same log.
mkdir -p "$work/orca"
cat >"$work/orca/orca-customizations.py" <<'EOF'
import orca.debug
import orca.settings
orca.debug.debugFile.reconfigure(line_buffering=True)
orca.settings.timeoutTime = 60
EOF
orca_log="$work/orca.log"
# Orca refuses to start while any other Orca of this user runs anywhere on the
# machine (it asks pgrep): a screen reader user's own, another suite's. So it
# runs in a PID namespace of its own, with its own /proc, where it is the only
# process; its buses and X server are sockets, which it reaches as before.
# Root may make one outright; another user makes it inside a user namespace
# that maps that user to itself. --kill-child ends Orca with unshare.
isolate=(unshare --pid --fork --kill-child --mount-proc)
[ "$(id -u)" -eq 0 ] || isolate=(unshare --map-current-user --pid --fork --kill-child --mount-proc)
if ! "${isolate[@]}" true 2>"$work/unshare.err"; then
    echo "note: Orca runs beside this machine's other processes, so another Orca of this user stops it: $(cat "$work/unshare.err")" >&2
    isolate=()
fi
SPEECHD_ADDRESS="unix_socket:$work/run/no-speech-server" \
    ${isolate[@]+"${isolate[@]}"} orca -u "$work/orca" --debug-file "$orca_log" >"$work/orca.out" 2>&1 &
orca_pid=$!
# Orca may take its time over a shutdown it cannot finish without its desktop.
trap 'kill -KILL "$orca_pid" 2>/dev/null || true; clean_work_dir' EXIT

# orca_said PATTERN SECONDS: waits for a line of Orca's log matching PATTERN
# (grep -E) while Orca lives. The log grows by megabytes: the wait is
# counted in seconds, not in tries.
orca_said() {
    local deadline=$((SECONDS + $2))
    while [ "$SECONDS" -lt "$deadline" ]; do
        grep -aqE "$1" "$orca_log" 2>/dev/null && return 0
        kill -0 "$orca_pid" 2>/dev/null || fail "Orca ended: $(tail -n 5 "$work/orca.out")"
        sleep 0.2
    done
    return 1
}
orca_said 'ORCA: Starting registry' 90 || fail "Orca did not start within 90 s: see $orca_log"
echo "Orca is listening"

dir="$work/window"
mkdir -p "$dir"
start_window "$dir" QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
probe_window "$WINDOW" "$probe" "$dir/before" 100 \
    || fail "the window does not look like the weather window: $(cat "$dir/before.err")"
xdotool windowfocus --sync "$WINDOW"
orca_said 'window:activate .* in \[application \| zorvane-weather\]' 60 \
    || fail "Orca never saw the window become active: see $orca_log"
echo "Orca sees the window"

type_into "$WINDOW" "$(awk '$1 == "input"' "$dir/before.txt")" "$city"
click_box "$WINDOW" "$(awk '$1 == "button"' "$dir/before.txt")"

# Orca speaks each utterance as one log line; blanks inside it are squeezed
# here, since Orca may join the parts of an utterance with single spaces.
spoken() { grep -a "SPEECH OUTPUT: '" "$orca_log" | sed 's/^.*SPEECH OUTPUT: //' | tr -s ' '; }
heard=""
deadline=$((SECONDS + 90))
while [ "$SECONDS" -lt "$deadline" ]; do
    heard=$(spoken | grep -F "$want_city" | grep -F "$want_now" | head -n 1) || true
    [ -n "$heard" ] && break
    kill -0 "$PROGRAM_PID" 2>/dev/null || fail "the program ended: $(cat "$dir/program.log")"
    sleep 0.5
done
if [ -z "$heard" ]; then
    echo "Orca said:" >&2
    spoken | sed 's/^/  /' >&2
    fail "Orca did not speak the city and the current weather within 90 s of the click: see $orca_log"
fi
echo "Orca said: $heard"

# What Orca read of the current weather line when its text arrived.
description=$(awk '
    /OBJECT EVENT: object:text-changed:insert/ { in_event = 1; next }
    in_event && /name=.当前天气. role=.text./ { want = 1; next }
    want && /description=/ { sub(/^ *description=/, ""); print; exit }
    /^$/ { in_event = 0; want = 0 }' "$orca_log")
[ "$description" = "'有雨'" ] || fail "AT-SPI gave Orca the description $description for the rainy current weather line, not '有雨'"
echo "the current weather line's description: $description"

keep_work=0
echo "PASS"
