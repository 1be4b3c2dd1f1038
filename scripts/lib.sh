#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What the project's scripts share. Source it, do not run it:
#   . "$(dirname "${BASH_SOURCE[0]}")/lib.sh"        (adjust the path)
# Works under `set -euo pipefail`. A function that fails returns non-zero (the
# start_* ones say why on stderr); none exits the caller's shell. Call the
# start_* functions in the script's own shell, not in $(...): the processes
# they start must be its children.
#
#   install_missing PKG...           install the Debian packages not yet installed
#   random_key                       print a fresh 32-hex-digit service key
#   configure SRC BUILD ARG...       run cmake's configure step when ARGs changed
#   start_service DIR PROGRAM ARG... start the project's s6 service, read its
#                                    origin and CA (SERVICE_PID/_ORIGIN/_CA)
#   start_xvfb DIR [SCREEN]          a private X server on a free display
#                                    (XVFB_PID, exported DISPLAY)
#   wait_for_line FILE WORD N PID    wait for a line of a child's output
#   stop_process PID...              end a background child and reap it

# Installs whichever of the named Debian packages are missing: apt-get update
# first, then apt-get install, through sudo when not root.
install_missing() {
    local p missing=() sudo=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -gt 0 ] || return 0
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "Installing: ${missing[*]}" >&2
    ${sudo[@]+"${sudo[@]}"} apt-get update -qq
    DEBIAN_FRONTEND=noninteractive ${sudo[@]+"${sudo[@]}"} \
        apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

random_key() {
    od -An -N16 -tx1 /dev/urandom | tr -d ' \n'
}

# configure SRC BUILD ARG...: cmake -S SRC -B BUILD ARG..., unless BUILD was
# last configured by this function with the very same arguments. When they
# differ the cache is thrown away first: an option dropped from the arguments
# (say -DWEATHER_ASAN_UBSAN=ON) would otherwise live on in CMakeCache.txt.
configure() {
    local src=$1 build=$2
    shift 2
    local stamp="$build/configure-args" want
    want=$(printf '%q ' "$src" "$@")
    if [ -f "$build/CMakeCache.txt" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
        return 0
    fi
    rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles" "$stamp"
    cmake -S "$src" -B "$build" "$@" >/dev/null || return 1
    printf '%s' "$want" >"$stamp"
}

# wait_for_line FILE WORD TENTHS PID: waits up to TENTHS tenths of a second
# for a line of FILE that starts with WORD (a grep pattern), while process PID lives.
# Returns 0 when the line is there, 1 when PID ended first, 2 on timeout.
wait_for_line() {
    local file=$1 word=$2 tenths=$3 pid=$4 _
    for _ in $(seq "$tenths"); do
        grep -q "^$word" "$file" 2>/dev/null && return 0
        kill -0 "$pid" 2>/dev/null || { grep -q "^$word" "$file" 2>/dev/null && return 0; return 1; }
        sleep 0.1
    done
    return 2
}

# start_service DIR PROGRAM [ARG...]: starts PROGRAM (the project's s6
# service) in the background with its stdout in DIR/service.out and its stderr
# in DIR/service.log, and waits up to 30 s for its "origin" and "ca" lines.
# MY_WEATHER_KEY must be exported. Sets SERVICE_PID, SERVICE_ORIGIN and
# SERVICE_CA; if the service dies or stays silent, says so with its own last
# words, stops it and returns 1.
start_service() {
    local dir=$1 program=$2
    shift 2
    "$program" "$@" >"$dir/service.out" 2>"$dir/service.log" &
    SERVICE_PID=$!
    SERVICE_ORIGIN=""
    SERVICE_CA=""
    local status=0
    wait_for_line "$dir/service.out" 'ca ' 300 "$SERVICE_PID" || status=$?
    if [ "$status" = 0 ]; then
        SERVICE_ORIGIN=$(awk '$1 == "origin" { print $2; exit }' "$dir/service.out")
        SERVICE_CA=$(awk '$1 == "ca" { print $2; exit }' "$dir/service.out")
        [ -n "$SERVICE_ORIGIN" ] && [ -n "$SERVICE_CA" ] && return 0
    fi
    case "$status" in
        1) echo "The weather service ended before it listened:" >&2 ;;
        2) echo "The weather service printed no origin and CA within 30 s:" >&2 ;;
        *) echo "The weather service printed a CA line but no origin:" >&2 ;;
    esac
    tail -n 5 "$dir/service.log" >&2
    stop_process "$SERVICE_PID"
    return 1
}

# start_xvfb DIR [SCREEN]: an X server of our own on a display nobody uses
# (Xvfb picks it and tells us through -displayfd), SCREEN default 1024x768x24.
# Sets XVFB_PID and exports DISPLAY. Returns 1, with the reason on stderr,
# when Xvfb is missing or does not start within 10 s.
start_xvfb() {
    local dir=$1 screen=${2:-1024x768x24}
    if ! command -v Xvfb >/dev/null; then
        echo "Xvfb is not installed (scripts/deps.sh test installs it)." >&2
        return 1
    fi
    Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset \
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

stop_process() {
    local pid
    for pid in "$@"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}
