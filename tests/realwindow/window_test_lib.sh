#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What the two window tests (real_window_test.sh, hidpi_test.sh) share, on
# top of the shell tests' harness (tests/harness/). Source it from the test's own shell:
#   window_test_args ARG...     PROGRAM SERVICE PROBE [--screenshot OUT] into
#                               program, service, probe and screenshot_out
#   window_test_start SCREEN TOOL...
#                               the tools checked, a scratch folder, a private
#                               Xvfb and the sample service for the program
#   start_window DIR [VAR=VALUE...]
#                               the program, until its window shows

# The variables these functions set are for the tests.
# shellcheck disable=SC2034

# shellcheck source=tests/harness/harness.sh
. "$(dirname "${BASH_SOURCE[0]}")/../harness/harness.sh"

window_test_args() {
    if [ $# -ne 3 ] && { [ $# -ne 5 ] || [ "$4" != --screenshot ]; }; then
        echo "usage: $0 PROGRAM SERVICE PROBE [--screenshot OUT.png]" >&2
        exit 2
    fi
    program=$1
    service=$2
    probe=$3
    screenshot_out=${5:-}
}

# window_test_start SCREEN TOOL...: fails when a TOOL is missing; exits 77
# (skipped) when Xvfb cannot start on a SCREEN (WxHxDEPTH) of its own. The
# sample service gets a key made for this run; WEATHER_API_BASE,
# MY_WEATHER_KEY and SSL_CERT_FILE are exported for the program, and
# QT_QPA_PLATFORM=xcb with DISPLAY.
window_test_start() {
    local screen=$1 absent
    shift
    if absent=$(missing_tool "$@"); then fail "$absent is missing (scripts/deps.sh test installs it)"; fi
    export QT_QPA_PLATFORM=xcb
    unset WAYLAND_DISPLAY
    make_work_dir
    if ! start_xvfb "$work" "$screen"; then
        echo "SKIPPED: Xvfb cannot start here." >&2
        keep_work=0
        exit 77
    fi
    pids+=("$XVFB_PID")
    MY_WEATHER_KEY=$(random_key)
    export MY_WEATHER_KEY
    start_service "$work" "$service" --source sample --state-dir "$work/service" \
        || fail "the sample service did not start"
    pids+=("$SERVICE_PID")
    export WEATHER_API_BASE="$SERVICE_ORIGIN" SSL_CERT_FILE="$SERVICE_CA"
}

# start_window DIR [VAR=VALUE...]: starts the program with VARs set and its
# output in DIR/program.log, and waits up to 20 s for its window. Sets
# PROGRAM_PID and WINDOW.
start_window() {
    local dir=$1
    shift
    env "$@" "$program" >"$dir/program.log" 2>&1 &
    PROGRAM_PID=$!
    pids+=("$PROGRAM_PID")
    WINDOW=$(wait_for_window 200 "$PROGRAM_PID" --all --onlyvisible --pid "$PROGRAM_PID" --name '^Zorvane') \
        || fail "the program showed no window named Zorvane: $(cat "$dir/program.log")"
}
