#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What the project's scripts share: the build helpers the user-facing scripts
# need, child processes, and the service's hand-over, read by the benchmarks
# and the tests that start the service. The X server side of the shell tests
# is in tests/harness/x11.sh. Source it, do not run it:
#   . "$(dirname "${BASH_SOURCE[0]}")/lib.sh"        (adjust the path)
# Works under `set -euo pipefail`. A function that fails returns non-zero (the
# start_* ones say why on stderr); none exits the caller's shell. Call the
# start_* functions in the script's own shell, not in $(...): the processes
# they start must be its children.
#
#   install_missing PKG...           install the Debian packages not yet installed
#   build_progress                   read a Ninja build's output, say how far it is
#   missing_tool COMMAND...          print the first COMMAND not on PATH
#   random_key                       print a fresh 32-hex-digit service key
#   qt_build_dir                     print the build folder: BUILD_DIR, else
#                                    build/ (Qt 5) or build-qtN/ (QT_MAJOR_VERSION=N)
#   configure SRC BUILD ARG...       run cmake's configure step when ARGs changed
#   make_work_dir                    a scratch folder (work) and a list of
#                                    children (pids), both cleared at exit
#   start_listener WHAT PREFIX PROGRAM ARG...
#                                    start a local HTTPS server that prints its
#                                    origin and CA (LISTENER_PID/_ORIGIN/_CA)
#   start_service DIR PROGRAM ARG... the same for the project's s6 service
#                                    (SERVICE_PID/_ORIGIN/_CA)
#   handover_value FILE WORD         a value of the service's hand-over lines
#   probe_verdict FILE               the verdict of the service's --probe
#   wait_for_line FILE WORD N PID    wait for a line of a child's output
#   wait_for_output N PID CMD...     wait for CMD to print something while PID lives
#   wait_for_exit N PID              wait for a child to end (EXIT_STATUS)
#   stop_process PID...              end a background child and reap it

# The variables the functions set are for their callers.
# shellcheck disable=SC2034

# Installs whichever of the named Debian packages are missing: apt-get update
# first, then apt-get install, through sudo when not root.
install_missing() {
    local p missing=() sudo=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -gt 0 ] || return 0
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "Installing ${#missing[@]} missing Debian packages${sudo[*]:+ through sudo}: ${missing[*]}" >&2
    echo "  updating the package lists (apt-get update)" >&2
    ${sudo[@]+"${sudo[@]}"} apt-get update -qq
    echo "  downloading and installing (apt-get install; a few minutes on a fresh machine)" >&2
    DEBIAN_FRONTEND=noninteractive ${sudo[@]+"${sudo[@]}"} \
        apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    echo "  installed" >&2
}

# build_progress: reads a Ninja build's output (scripts/build.sh) and says on
# stderr how far it is: one line rewritten in place on a terminal, one line
# at each quarter otherwise. Any other line (a compiler's message, a failure)
# is passed on as it is; a build with nothing to do says nothing.
build_progress() {
    local line step total quarter shown=-1 open=0
    while IFS= read -r line; do
        if [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\  ]]; then
            step=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
            [ "$shown" -ge 0 ] || echo "Building in $(qt_build_dir)/ with two jobs (a first build takes a minute or more):" >&2
            if [ -t 2 ]; then
                printf '\r  %d of %d steps done' "$step" "$total" >&2
                open=1 shown=0
            elif quarter=$((step * 4 / total)) && [ "$quarter" -gt "$shown" ]; then
                echo "  $step of $total steps done" >&2
                shown=$quarter
            fi
        elif [ "$line" != "ninja: no work to do." ]; then
            [ "$open" = 0 ] || { echo >&2; open=0; }
            printf '%s\n' "$line" >&2
        fi
    done
    [ "$open" = 0 ] || echo >&2
}

# missing_tool COMMAND...: prints the first COMMAND not found on PATH;
# returns 1 when all are there.
missing_tool() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "$tool"; return 0; }
    done
    return 1
}

random_key() {
    od -An -N16 -tx1 /dev/urandom | tr -d ' \n'
}

qt_build_dir() {
    local major=${QT_MAJOR_VERSION:-5} default=build
    [ "$major" = 5 ] || default="build-qt$major"
    echo "${BUILD_DIR:-$default}"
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
    echo "Configuring the build in $build/ (cmake)" >&2
    cmake -S "$src" -B "$build" "$@" >/dev/null || return 1
    printf '%s' "$want" >"$stamp"
}

# whole_lines FILE: FILE's lines that have their newline; a last line still
# being written does not count yet.
whole_lines() {
    local text
    text=$(cat "$1" 2>/dev/null; echo x)
    text=${text%x}
    printf '%s' "${text%"${text##*$'\n'}"}"
}

# wait_for_output TENTHS PID CMD...: runs CMD every tenth of a second, up to
# TENTHS times, and prints its first line of output once it has one.
# Returns 1, with the reason on stderr, when PID ended first or nothing came
# in time. The windows of X and Wayland are waited for with it.
wait_for_output() {
    local tenths=$1 pid=$2 out _
    shift 2
    for _ in $(seq "$tenths"); do
        out=$("$@" | head -n 1) || true
        [ -n "$out" ] && { echo "$out"; return 0; }
        if ! kill -0 "$pid" 2>/dev/null; then
            echo "It ended before it showed a window." >&2
            return 1
        fi
        sleep 0.1
    done
    echo "No window within $((tenths / 10)) s." >&2
    return 1
}

# wait_for_line FILE WORD TENTHS PID: waits up to TENTHS tenths of a second
# for a whole line of FILE that starts with WORD (a grep pattern), while
# process PID lives. Returns 0 when the line is there, 1 when PID ended
# first, 2 on timeout.
wait_for_line() {
    local file=$1 word=$2 tenths=$3 pid=$4 _
    for _ in $(seq "$tenths"); do
        grep -q "^$word" <<<"$(whole_lines "$file")" && return 0
        kill -0 "$pid" 2>/dev/null || { grep -q "^$word" <<<"$(whole_lines "$file")" && return 0; return 1; }
        sleep 0.1
    done
    return 2
}

# make_work_dir: sets the caller's work to a fresh temporary folder and pids
# to an empty list, and at exit stops every process in pids and removes work,
# unless keep_work is 1 by then: then it says where work is kept.
make_work_dir() {
    work=$(mktemp -d)
    pids=()
    keep_work=${keep_work:-0}
    trap clean_work_dir EXIT
}

clean_work_dir() {
    stop_process ${pids[@]+"${pids[@]}"}
    if [ "$keep_work" = 1 ]; then
        echo "Logs kept in $work" >&2
    else
        rm -rf "$work"
    fi
}

# The hand-over, as src/core/handover.h names it (the launcher and the tests
# read it through that header; keep these in step). Once it listens the
# service prints two lines on stdout, "origin URL" then "ca PATH": a line
# counts once its newline is there, its value is the rest of the line after
# the word and one space, and the first line with a word wins. --probe exits
# 0 (answered), 3 (no answer), 4 (an HTTP error status) or 5 (not JSON), its
# verdict the last stderr line that begins with HANDOVER_VERDICT_PREFIX.
HANDOVER_ORIGIN_WORD=origin
HANDOVER_CA_WORD=ca
HANDOVER_VERDICT_PREFIX='Open-Meteo '
PROBE_OK=0 PROBE_NO_ANSWER=3 PROBE_HTTP_ERROR=4 PROBE_NOT_JSON=5

# handover_value FILE WORD: the value of the first whole line "WORD VALUE"
# (a last line without its newline does not count yet).
handover_value() {
    whole_lines "$1" | sed -n "s/^$2 //p" | head -n 1
}

# probe_verdict FILE: the probe's verdict in its stderr FILE, trimmed.
probe_verdict() {
    { grep "^$HANDOVER_VERDICT_PREFIX" "$1" || true; } | tail -n 1 | sed 's/[[:space:]]*$//'
}

# start_listener WHAT PREFIX PROGRAM [ARG...]: starts PROGRAM, a server on
# 127.0.0.1 that prints the hand-over lines once it listens, in the
# background with its stdout in PREFIX.out and its stderr in PREFIX.log,
# and waits up to 30 s for both lines. Sets LISTENER_PID, LISTENER_ORIGIN and
# LISTENER_CA; if it dies or stays silent, says so (naming it WHAT) with its
# own last words, stops it and returns 1.
start_listener() {
    local what=$1 prefix=$2 program=$3
    shift 3
    # Emptied here, not only by the redirections below: those happen in the
    # child, which may not have run yet when the wait below first reads the
    # file, and a run before this one may have left its lines there.
    : >"$prefix.out"
    : >"$prefix.log"
    "$program" "$@" >"$prefix.out" 2>"$prefix.log" &
    LISTENER_PID=$!
    LISTENER_ORIGIN=""
    LISTENER_CA=""
    local status=0
    wait_for_line "$prefix.out" "$HANDOVER_CA_WORD " 300 "$LISTENER_PID" || status=$?
    if [ "$status" = 0 ]; then
        LISTENER_ORIGIN=$(handover_value "$prefix.out" "$HANDOVER_ORIGIN_WORD")
        LISTENER_CA=$(handover_value "$prefix.out" "$HANDOVER_CA_WORD")
        [ -n "$LISTENER_ORIGIN" ] && [ -n "$LISTENER_CA" ] && return 0
    fi
    case "$status" in
        1) echo "$what ended before it listened:" >&2 ;;
        2) echo "$what printed no origin and CA within 30 s:" >&2 ;;
        *) echo "$what printed a CA line but no origin:" >&2 ;;
    esac
    tail -n 5 "$prefix.log" >&2
    stop_process "$LISTENER_PID"
    return 1
}

# start_service DIR PROGRAM [ARG...]: start_listener for the project's s6
# service, with its output in DIR/service.out and DIR/service.log.
# MY_WEATHER_KEY must be exported. Sets SERVICE_PID, SERVICE_ORIGIN and
# SERVICE_CA.
start_service() {
    local dir=$1
    shift
    local status=0
    start_listener "The weather service" "$dir/service" "$@" || status=$?
    SERVICE_PID=$LISTENER_PID
    SERVICE_ORIGIN=$LISTENER_ORIGIN
    SERVICE_CA=$LISTENER_CA
    return "$status"
}

# wait_for_exit TENTHS PID: waits up to TENTHS tenths of a second for the
# child PID to end, then reaps it and sets EXIT_STATUS to its exit status.
# Returns 2, with EXIT_STATUS empty, when it is still running.
wait_for_exit() {
    local tenths=$1 pid=$2 _
    EXIT_STATUS=""
    for _ in $(seq "$tenths"); do
        if ! kill -0 "$pid" 2>/dev/null; then
            EXIT_STATUS=0
            wait "$pid" || EXIT_STATUS=$?
            return 0
        fi
        sleep 0.1
    done
    return 2
}

stop_process() {
    local pid
    for pid in "$@"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}
