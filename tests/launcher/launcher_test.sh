#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The launcher from the build tree, as scripts/run.sh uses it, against a
# stand-in for Open-Meteo on 127.0.0.1 (no internet):
#   - auto: the probe decides, and the launcher says LIVE, or SAMPLE with the
#     probe's own reason, for each way the upstream can fail;
#   - a chosen source is used without probing;
#   - when the program ends (here: a signal), the service is stopped too;
#   - a service that cannot start (no openssl) is reported in one line: on
#     stderr from a terminal, and in a dialog on the X server without one;
#   - the key is never printed.
# The program runs on the offscreen platform, except under the dialog check.
#
#   launcher_test.sh LAUNCHER SERVICE FAKE_OPEN_METEO
#
# Exits 77 (skipped) only when Xvfb cannot start.
set -euo pipefail
# shellcheck source=tests/harness/harness.sh
. "$(dirname "${BASH_SOURCE[0]}")/../harness/harness.sh"
launcher=${1:?usage: $0 LAUNCHER SERVICE FAKE_OPEN_METEO}
service=${2:?}
fake=${3:?}

make_work_dir

export LC_ALL=C.UTF-8 QT_QPA_PLATFORM=offscreen XDG_CACHE_HOME="$work/cache"
unset WEATHER_API_BASE MY_WEATHER_KEY WEATHER_SOURCE DISPLAY WAYLAND_DISPLAY SSL_CERT_FILE \
      WEATHER_GEOCODING_BASE WEATHER_FORECAST_BASE WEATHER_UPSTREAM_CA

# start_fake MODE: a stand-in upstream, its requests in $work/fake-MODE.log;
# sets the three variables the launcher passes on to the service.
start_fake() {
    start_listener "The fake upstream ($1)" "$work/fake-$1" "$fake" "$work/fake-$1-ca" "$1" \
        || fail "the fake upstream ($1) did not start"
    pids+=("$LISTENER_PID")
    export WEATHER_GEOCODING_BASE="$LISTENER_ORIGIN" WEATHER_FORECAST_BASE="$LISTENER_ORIGIN" \
           WEATHER_UPSTREAM_CA="$LISTENER_CA"
}

no_key_shown() {
    ! grep -q -E '[0-9a-f]{32}' "$1" || fail "a key-like value was printed: $(cat "$1")"
}

# run_until_message NAME EXPECTED_PREFIX [launcher args]: starts the launcher,
# waits for its "Showing ..." line, ends it with SIGTERM and checks that the
# service it started is gone.
run_until_message() {
    local name=$1 expected=$2 log="$work/$1.log"
    shift 2
    "$launcher" "$@" </dev/null >"$log" 2>&1 &
    local pid=$!
    pids+=("$pid")
    wait_for_line "$log" 'Showing ' 300 "$pid" || fail "$name: no 'Showing' line within 30 s: $(cat "$log")"
    local line
    line=$(grep '^Showing ' "$log")
    [[ $line == "$expected"* ]] || fail "$name: said '$line', expected it to begin '$expected'"
    local port=${line#*https://127.0.0.1:}
    port=${port%%[!0-9]*}
    sleep 0.5   # the program is up and running
    kill -TERM "$pid"
    local status=0
    wait "$pid" || status=$?
    [ "$status" = 143 ] || fail "$name: the launcher ended with $status after SIGTERM, not 143: $(cat "$log")"
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        fail "$name: the service on port $port still answers after the launcher ended"
    fi
    no_key_shown "$log"
    echo "ok $name: $line"
}

# A CA folder of the service's old name is left as it is.
mkdir -p "$work/cache/zorvane-weather/sample-ca"
echo "left alone" >"$work/cache/zorvane-weather/sample-ca/ca.pem"

# ---- auto: each outcome of the probe. The reason shown must be the probe's
# own line (or the classic one from a probe that prints none).
for mode in ok stall http-error not-json; do
    start_fake "$mode"
    if [ "$mode" = ok ]; then
        run_until_message "auto-$mode" "Showing LIVE weather (it answered within 3 s): the window talks to the local gateway at https://127.0.0.1:"
        { grep -q '^/v1/search$' "$work/fake-ok.log" && grep -q '^/v1/forecast$' "$work/fake-ok.log"; } \
            || fail "the probe did not ask the stand-in upstream"
    else
        probe_status=0
        "$service" --probe --geocoding-base "$WEATHER_GEOCODING_BASE" --forecast-base "$WEATHER_FORECAST_BASE" \
            --upstream-ca "$WEATHER_UPSTREAM_CA" 2>"$work/probe-$mode.err" || probe_status=$?
        case "$mode" in
            stall) expected_status=$PROBE_NO_ANSWER ;;
            http-error) expected_status=$PROBE_HTTP_ERROR ;;
            *) expected_status=$PROBE_NOT_JSON ;;
        esac
        [ "$probe_status" = "$expected_status" ] \
            || fail "the probe ended with $probe_status, not $expected_status, in mode $mode"
        # Its verdict, read as the launcher reads it (a sanitizer build may
        # print a report after it).
        reason=$(probe_verdict "$work/probe-$mode.err")
        [ -n "$reason" ] || fail "the probe (status $probe_status) gave no reason in mode $mode"
        run_until_message "auto-$mode" "Showing SAMPLE data ($reason): the window talks to the sample service at https://127.0.0.1:"
    fi
done

# ---- A chosen source: no probe (the stand-in stalls, so a probe would
# lead to SAMPLE, and the upstream would see a request).
start_fake stall
: >"$work/fake-stall.log"
WEATHER_SOURCE=open-meteo run_until_message chosen-live "Showing LIVE weather (as asked):"
run_until_message chosen-sample "Showing SAMPLE data (as asked):" --source sample
[ ! -s "$work/fake-stall.log" ] || fail "a chosen source still probed the upstream: $(cat "$work/fake-stall.log")"
{ [ -s "$work/cache/zorvane-weather/local-ca/ca.pem" ] \
    && [ "$(cat "$work/cache/zorvane-weather/sample-ca/ca.pem")" = "left alone" ]; } \
    || fail "the service's CA is not in local-ca, or the old sample-ca was touched"
unset WEATHER_GEOCODING_BASE WEATHER_FORECAST_BASE WEATHER_UPSTREAM_CA

# ---- Bad choices and bad settings: one line, status 2, no service.
status=0
"$launcher" --source nowhere </dev/null >"$work/bad-source.log" 2>&1 || status=$?
{ [ "$status" = 2 ] && [ "$(cat "$work/bad-source.log")" = "Unknown source 'nowhere': use auto, open-meteo or sample." ]; } \
    || fail "bad --source: status $status, said: $(cat "$work/bad-source.log")"
status=0
WEATHER_API_BASE=http://example.org MY_WEATHER_KEY=0123456789abcdef0123456789abcdef \
    "$launcher" </dev/null >"$work/bad-setting.log" 2>&1 || status=$?
{ [ "$status" = 2 ] && [ "$(wc -l <"$work/bad-setting.log")" = 1 ] && grep -q WEATHER_API_BASE "$work/bad-setting.log"; } \
    || fail "bad setting: status $status, said: $(cat "$work/bad-setting.log")"
grep -q 0123456789abcdef "$work/bad-setting.log" && fail "the key was printed: $(cat "$work/bad-setting.log")"
echo "ok bad choices and settings"

# ---- No display (over SSH, from cron): one line, status 2, no service
# started (it would have made its CA), no abort. With the offscreen
# platform, as above, no display is needed.
dead_display=90
while [ -e "/tmp/.X11-unix/X$dead_display" ]; do dead_display=$((dead_display + 1)); done
for row in "unset|neither DISPLAY nor WAYLAND_DISPLAY is set" \
           ":$dead_display|DISPLAY=:$dead_display cannot be opened, and WAYLAND_DISPLAY is not set"; do
    display=${row%%|*}
    expected="There is no display to show the window on: ${row#*|}."
    nodisplay_env=(env -u QT_QPA_PLATFORM XDG_CACHE_HOME="$work/cache-nodisplay")
    [ "$display" = unset ] || nodisplay_env+=(DISPLAY="$display")
    status=0
    "${nodisplay_env[@]}" "$launcher" --sample </dev/null >"$work/nodisplay.log" 2>&1 || status=$?
    { [ "$status" = 2 ] && [ "$(cat "$work/nodisplay.log")" = "$expected" ]; } \
        || fail "no display ($display): status $status, said: $(cat "$work/nodisplay.log")"
    [ ! -e "$work/cache-nodisplay/zorvane-weather" ] || fail "no display ($display): the service was started"
    echo "ok no display ($display): $expected"
done

# ---- No openssl: the service cannot make its CA. PATH keeps only a folder
# with the tools the service does not need.
mkdir -p "$work/bin"
nossl_env=(env PATH="$work/bin" XDG_CACHE_HOME="$work/cache-nossl")
expected_nossl="The weather service did not start: cannot run openssl: is it installed?"
status=0
"${nossl_env[@]}" "$launcher" --sample </dev/null >"$work/nossl.log" 2>&1 || status=$?
{ [ "$status" = 1 ] && [ "$(tail -n 1 "$work/nossl.log")" = "$expected_nossl" ]; } \
    || fail "without openssl: status $status, said: $(cat "$work/nossl.log")"
echo "ok without openssl: $(tail -n 1 "$work/nossl.log")"

# ---- The same with no terminal, on an X server: a dialog shows that line.
if absent=$(missing_tool Xvfb xdotool setsid); then
    echo "SKIPPED: $absent is missing (scripts/deps.sh test installs it)" >&2
    exit 77
fi
start_xvfb "$work" || { echo "SKIPPED: Xvfb cannot start here." >&2; exit 77; }
pids+=("$XVFB_PID")
export QT_QPA_PLATFORM=xcb

# From a terminal (script(1) gives the launcher one) there is no dialog.
if command -v script >/dev/null; then
    status=0
    ZORVANE_LAUNCHER_DIALOG_LOG="$work/tty-dialog.txt" script -qec \
        "${nossl_env[*]} $launcher --sample" /dev/null >"$work/tty.log" 2>&1 </dev/null || status=$?
    grep -q "$expected_nossl" "$work/tty.log" || fail "from a terminal the line did not reach it: $(cat "$work/tty.log")"
    [ ! -e "$work/tty-dialog.txt" ] || fail "a dialog was shown to a terminal user"
    echo "ok from a terminal: the line, no dialog"
fi

ZORVANE_LAUNCHER_DIALOG_LOG="$work/dialog.txt" setsid "${nossl_env[@]}" "$launcher" --sample \
    </dev/null >"$work/dialog.log" 2>&1 &
pid=$!
pids+=("$pid")
dialog=$(wait_for_window 200 "$pid" --onlyvisible --name '^Zorvane Weather$') \
    || fail "the launcher showed no dialog: $(cat "$work/dialog.log")"
[ "$(cat "$work/dialog.txt")" = "$expected_nossl" ] || fail "the dialog says '$(cat "$work/dialog.txt")'"
grep -q -x -F "$expected_nossl" "$work/dialog.log" || fail "stderr without a terminal: $(cat "$work/dialog.log")"
# No window manager here: give the dialog the focus, then press Enter as a user would.
xdotool windowfocus --sync "$dialog"
xdotool key Return
wait_for_exit 100 "$pid" || true
[ "$EXIT_STATUS" = 1 ] || fail "after the dialog the launcher ended with '${EXIT_STATUS:-still running}', not 1"
echo "ok without a terminal: dialog '$(cat "$work/dialog.txt")'"
echo "PASS"
