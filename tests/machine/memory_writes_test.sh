#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The live source's memory writes in the real service program, against real
# faults on the machine: its memory folder on a tmpfs filled to the brim, a
# read-only bind mount, the folder's lock held by "another service" (flock),
# and the service killed with SIGKILL again and again while it writes. In
# each, every reply comes promptly, each failure spell is said in one line
# and writing working again in one more, and what is on disk always reads
# whole. Runs in a mount namespace of its own, so no mount outlives it.
#
#   tests/machine/memory_writes_test.sh SERVICE FAKE_OPEN_METEO
#       SERVICE          build/service/weather-service
#       FAKE_OPEN_METEO  build/tests/fake_open_meteo (Beijing for every name)
# Needs root (mount); exits 77 (skipped) without it.
set -euo pipefail
if [ "$(id -u)" != 0 ]; then
    echo "SKIP: needs root to mount" >&2
    exit 77
fi
if [ -z "${MEMORY_WRITES_NAMESPACE:-}" ]; then
    exec unshare -m --propagation private env MEMORY_WRITES_NAMESPACE=1 bash "$0" "$@"
fi
# shellcheck source=tests/harness/harness.sh
. "$(dirname "${BASH_SOURCE[0]}")/../harness/harness.sh"
service=$(realpath "${1:?usage: $0 SERVICE FAKE_OPEN_METEO}")
fake=$(realpath "${2:?usage: $0 SERVICE FAKE_OPEN_METEO}")
if tool=$(missing_tool curl flock mount unshare dd); then
    echo "SKIP: $tool is missing (scripts/deps.sh test installs it)" >&2
    exit 77
fi

make_work_dir
mounts=()
unmount_all() {
    local m
    for m in ${mounts[@]+"${mounts[@]}"}; do umount -l "$m" 2>/dev/null || true; done
    clean_work_dir
}
trap unmount_all EXIT
MY_WEATHER_KEY=$(random_key)
export MY_WEATHER_KEY
start_listener "The stand-in Open-Meteo" "$work/fake" "$fake" "$work/fake-state" || exit 1
pids+=("$LISTENER_PID")
upstream=$LISTENER_ORIGIN
upstream_ca=$LISTENER_CA
ca_made=""

# start_live DIR [PREFIX...]: the service on its live source with state
# DIR/state, its stderr in DIR/service.log, run through PREFIX (env ...) if
# given. The local CA is made once and copied beside.
start_live() {
    local dir=$1 f
    shift
    mkdir -p "$dir/state"
    if [ -n "$ca_made" ] && [ "$ca_made" != "$dir/state" ]; then
        for f in "$ca_made"/*; do
            [ "$(basename "$f")" = open-meteo ] || [ -e "$dir/state/$(basename "$f")" ] || cp -a "$f" "$dir/state/"
        done
    fi
    start_service "$dir" "$@" "$service" --source open-meteo --state-dir "$dir/state" \
        --geocoding-base "$upstream" --forecast-base "$upstream" --upstream-ca "$upstream_ca" || exit 1
    pids+=("$SERVICE_PID")
    [ -n "$ca_made" ] || ca_made="$dir/state"
}

# ask CITY: one s6 request; fails unless it is answered 200 within 1.5 s
# (a write or a lock waited for on the service's thread stalls it longer).
ask() {
    local out
    out=$(curl -s --max-time 10 --cacert "$SERVICE_CA" -o /dev/null -w '%{http_code} %{time_total}' \
        "$SERVICE_ORIGIN/s6/weather/now?location=$1&key=$MY_WEATHER_KEY") || true
    read -r code seconds <<<"$out"
    [ "${code:-0}" = 200 ] || fail "$1: HTTP ${code:-none}"
    awk -v s="$seconds" 'BEGIN { exit !(s < 1.5) }' || fail "$1: answered after $seconds s"
}

# said LOG TEXT: how many lines of LOG hold TEXT.
said() { grep -c -F -- "$2" "$1" || true; }

# wait_said LOG TEXT TENTHS: waits for a line holding TEXT.
wait_said() {
    local _
    for _ in $(seq "$3"); do
        [ "$(said "$1" "$2")" -ge 1 ] && return 0
        sleep 0.1
    done
    fail "no line '$2' in $1 within $(($3 / 10)) s: $(cat "$1")"
}

# spell DIR FAILURE: the service at DIR fails its writes with FAILURE while
# clients keep asking: one line for it, however many writes fail.
spell() {
    local dir=$1 failure=$2 i
    for i in 1 2 3; do ask "city-$i"; done
    wait_said "$dir/service.log" "$failure" 100
    sleep 2.5 # two more tries at least
    for i in 4 5 6; do ask "city-$i"; done
    sleep 1
    [ "$(said "$dir/service.log" "$failure")" = 1 ] || fail "'$failure' said more than once: $(cat "$dir/service.log")"
    [ "$(said "$dir/service.log" "memory across runs")" = 1 ] || fail "more than one line: $(cat "$dir/service.log")"
}

# recovered DIR: writing works again, said once, and the files hold every
# city asked; the service then stops without a word about its memory.
recovered() {
    local dir=$1 mem=$1/state/open-meteo i
    wait_said "$dir/service.log" "writing works again" 400
    ask city-7
    sleep 1.5
    [ "$(said "$dir/service.log" "memory across runs")" = 2 ] || fail "not two lines: $(cat "$dir/service.log")"
    for i in 1 2 3 4 5 6 7; do
        grep -q "\"city-$i\"" "$mem/places.json" || fail "city-$i not kept"
    done
    stop_process "$SERVICE_PID"
    [ "$(said "$dir/service.log" "memory across runs")" = 2 ] || fail "said more at exit: $(cat "$dir/service.log")"
}

echo "SIGKILL while writing: the files always read whole"
dir=$work/killed
start_live "$dir"
for round in 1 2 3 4 5 6 7 8; do
    clients=()
    for i in $(seq 1 40); do
        curl -s --max-time 5 --cacert "$SERVICE_CA" -o /dev/null \
            "$SERVICE_ORIGIN/s6/weather/now?location=k$round-$i&key=$MY_WEATHER_KEY" &
        clients+=($!)
    done
    sleep "0.$((RANDOM % 6 + 2))"
    kill -KILL "$SERVICE_PID"
    wait "$SERVICE_PID" 2>/dev/null || true
    wait "${clients[@]}" 2>/dev/null || true
    : >"$dir/service.log"
    start_live "$dir"
    # A file cut short or damaged would be refused and said at start.
    [ "$(said "$dir/service.log" "memory across runs")" = 0 ] || fail "round $round: $(cat "$dir/service.log")"
done
ask after-the-kills
sleep 1
ls "$dir/state/open-meteo" | grep -q '\.part-' && fail "temporary files left: $(ls "$dir/state/open-meteo")"
grep -q '"after-the-kills"' "$dir/state/open-meteo/places.json" || fail "the last place not written"
stop_process "$SERVICE_PID"

echo "A run whose clock was ahead: what it learnt is kept"
faketime_lib=$(dpkg -L libfaketime 2>/dev/null | grep -m1 'libfaketimeMT.so.1$' || true)
if [ -n "$faketime_lib" ]; then
    dir=$work/ahead
    mem=$dir/state/open-meteo
    # An AddressSanitizer build refuses a library preloaded ahead of its
    # runtime; the order does not matter here.
    start_live "$dir" env LD_PRELOAD="$faketime_lib" FAKETIME="+2d" \
        ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
    ask beijing
    for _ in $(seq 50); do [ -f "$mem/forecasts.json" ] && break; sleep 0.1; done
    stop_process "$SERVICE_PID"
    start_live "$dir"
    ask nearby
    for _ in $(seq 50); do grep -q '"nearby"' "$mem/places.json" 2>/dev/null && break; sleep 0.1; done
    stop_process "$SERVICE_PID"
    [ "$(said "$dir/service.log" "memory across runs")" = 0 ] || fail "said at start: $(cat "$dir/service.log")"
    grep -q '"beijing"' "$mem/places.json" || fail "the place learnt ahead was dropped"
    grep -q '"39.9075,116.3972"' "$mem/forecasts.json" || fail "the forecast fetched ahead was dropped"
else
    echo "(skipped: libfaketime is not installed)"
fi

echo "A full disk"
dir=$work/full
mem=$dir/state/open-meteo
mkdir -p "$mem"
mount -t tmpfs -o size=256k,mode=0700 tmpfs "$mem"
mounts+=("$mem")
start_live "$dir"
ask beijing
for _ in $(seq 50); do [ -f "$mem/forecasts.json" ] && break; sleep 0.1; done
dd if=/dev/zero of="$mem/filler" bs=4k 2>/dev/null || true
spell "$dir" "not written: the disk is full"
rm "$mem/filler"
recovered "$dir"

echo "A read-only mount"
dir=$work/read-only
mem=$dir/state/open-meteo
mkdir -p "$mem"
chmod 700 "$mem"
mount --bind "$mem" "$mem"
mounts+=("$mem")
start_live "$dir"
ask beijing
for _ in $(seq 50); do [ -f "$mem/forecasts.json" ] && break; sleep 0.1; done
mount -o remount,bind,ro "$mem"
spell "$dir" "not written: the folder or its file system is read-only"
mount -o remount,bind,rw "$mem"
recovered "$dir"

echo "The lock held by another service"
dir=$work/locked
mem=$dir/state/open-meteo
mkdir -p "$mem"
chmod 700 "$mem"
(exec 9>"$mem/lock" && flock 9 && exec sleep 600) &
holder=$!
pids+=("$holder")
for _ in $(seq 50); do flock -n "$mem/lock" true || break; sleep 0.1; done
start_live "$dir"
spell "$dir" "another service holds the folder's lock"
[ ! -f "$mem/places.json" ] || fail "written under another's lock"
stop_process "$holder"
recovered "$dir"

echo "PASS"
