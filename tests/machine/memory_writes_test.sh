#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The live source's memory writes in the real service program, against real
# faults on the machine: its memory folder on a tmpfs filled to the brim, a
# read-only bind mount (from the start, and made so while it runs), the
# database's write lock held by "another service" (sqlite3), folders of
# another user's, a clock a day ahead and then set back (libfaketime), and
# the service killed with SIGKILL again and again while it writes, its
# writes slowed so that the kills land inside them. In each, every reply
# comes promptly, each failure spell is said in one line and writing working
# again in one more, and what is on disk always reads whole. Runs in a mount
# namespace of its own, so no mount outlives it.
#
#   tests/machine/memory_writes_test.sh SERVICE FAKE_OPEN_METEO SLOW_WRITES
#       SERVICE          build/service/weather-service
#       FAKE_OPEN_METEO  build/tests/fake_open_meteo (Beijing for every name)
#       SLOW_WRITES      build/tests/libslow_writes.so (an LD_PRELOAD shim)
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
service=$(realpath "${1:?usage: $0 SERVICE FAKE_OPEN_METEO SLOW_WRITES}")
fake=$(realpath "${2:?usage: $0 SERVICE FAKE_OPEN_METEO SLOW_WRITES}")
slow_writes=$(realpath "${3:?usage: $0 SERVICE FAKE_OPEN_METEO SLOW_WRITES}")
if tool=$(missing_tool curl mount unshare dd sqlite3); then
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

# memory_lines LOG: how many lines of LOG are about the memory.
memory_lines() { said "$1" "memory across runs: "; }

# query DB SQL: what SQL gives on the database, read-only.
query() { sqlite3 -readonly "$1" "$2"; }

# preloaded VAR=VALUE...: env with these and ASAN_OPTIONS that let a library
# be preloaded ahead of an AddressSanitizer build's runtime (the order does
# not matter here).
preloaded() {
    echo env "$@" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
}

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
    [ "$(memory_lines "$dir/service.log")" = 1 ] || fail "more than one line: $(cat "$dir/service.log")"
}

# recovered DIR: writing works again, said once, and the database holds
# every city asked; the service then stops without a word about its memory.
recovered() {
    local dir=$1 db=$1/state/open-meteo/memory.sqlite
    wait_said "$dir/service.log" "writing works again" 400
    ask city-7
    sleep 1.5
    [ "$(memory_lines "$dir/service.log")" = 2 ] || fail "not two lines: $(cat "$dir/service.log")"
    [ "$(query "$db" "SELECT count(*) FROM places WHERE name GLOB 'city-[1-7]'")" = 7 ] \
        || fail "not every city kept: $(query "$db" "SELECT name FROM places")"
    stop_process "$SERVICE_PID"
    [ "$(memory_lines "$dir/service.log")" = 2 ] || fail "said more at exit: $(cat "$dir/service.log")"
}

# once_in_the_run DIR TEXT: clients ask while the service at DIR keeps no
# memory; after it stopped, its log holds one line about the memory, TEXT.
once_in_the_run() {
    local dir=$1 i
    for i in 1 2 3; do ask "city-$i"; done
    sleep 2 # a write, and a try again, would have failed by now
    stop_process "$SERVICE_PID"
    [ "$(memory_lines "$dir/service.log")" = 1 ] || fail "not one line in the run: $(cat "$dir/service.log")"
    [ "$(said "$dir/service.log" "$2")" = 1 ] || fail "'$2' not said: $(cat "$dir/service.log")"
}

# u32 FILE OFFSET: the big-endian 32-bit number at OFFSET of FILE.
u32() { od -An -tu4 --endian=big -j"$2" -N4 "$1" | tr -d ' '; }

# in_a_transaction WAL: whether WAL ends inside a transaction: its last frame
# of the current generation (the header's salts) is no commit, or is cut
# short. The writer keeps its connection, and so the -wal, between batches,
# so a -wal alone does not tell that a kill landed inside a write.
in_a_transaction() {
    local wal=$1 size page salts frame=32 commit=1
    size=$(stat -c %s "$wal" 2>/dev/null) || return 1
    [ "$size" -gt 32 ] || return 1
    page=$(u32 "$wal" 8)
    salts=$(u32 "$wal" 16):$(u32 "$wal" 20)
    while [ $((frame + 24)) -le "$size" ] && [ "$(u32 "$wal" $((frame + 8))):$(u32 "$wal" $((frame + 12)))" = "$salts" ]; do
        [ $((frame + 24 + page)) -le "$size" ] || return 0
        commit=$(u32 "$wal" $((frame + 4)))
        frame=$((frame + 24 + page))
    done
    [ "$commit" = 0 ]
}

echo "SIGKILL while writing (each write slowed): the database always reads whole"
dir=$work/killed
db=$dir/state/open-meteo/memory.sqlite
mark=$work/write-mark
slowed=$(preloaded LD_PRELOAD="$slow_writes" SLOW_WRITE_US=20000 SLOW_WRITE_MARK="$mark")
start_live "$dir" $slowed
inside=0
for round in 1 2 3 4 5 6 7 8; do
    rm -f "$mark"
    clients=()
    for i in $(seq 1 40); do
        curl -s --max-time 5 --cacert "$SERVICE_CA" -o /dev/null \
            "$SERVICE_ORIGIN/s6/weather/now?location=k$round-$i&key=$MY_WEATHER_KEY" &
        clients+=($!)
    done
    # Kill a few ms into the third slowed write to the log (the shim marks
    # each): its header and a frame are down and the commit is not, however
    # slowly this machine or build reaches its first write; at most 10 s.
    for _ in $(seq 1000); do
        [ "$(stat -c %s "$mark" 2>/dev/null || echo 0)" -ge 3 ] && break
        sleep 0.01
    done
    sleep "0.00$((RANDOM % 9 + 1))"
    kill -KILL "$SERVICE_PID"
    wait "$SERVICE_PID" 2>/dev/null || true
    in_a_transaction "$db-wal" && inside=$((inside + 1))
    wait "${clients[@]}" 2>/dev/null || true
    : >"$dir/service.log"
    start_live "$dir" $slowed
    # A database cut short or damaged would be set aside and said at start.
    [ "$(memory_lines "$dir/service.log")" = 0 ] || fail "round $round: $(cat "$dir/service.log")"
    [ "$(query "$db" "PRAGMA integrity_check")" = ok ] || fail "round $round: the database is damaged"
done
[ "$inside" -ge 1 ] || fail "no kill landed inside a write"
echo "($inside of 8 kills landed inside a write)"
ask after-the-kills
sleep 1
[ "$(query "$db" "SELECT count(*) FROM places WHERE name = 'after-the-kills'")" = 1 ] || fail "the last place not written"
stop_process "$SERVICE_PID"
[ ! -e "$dir/state/open-meteo/memory.sqlite.set-aside" ] || fail "a database was set aside"

echo "A run whose clock was a day ahead, then the clock set back: the new forecast is kept"
faketime_lib=$(dpkg -L libfaketime 2>/dev/null | grep -m1 'libfaketimeMT.so.1$' || true)
if [ -n "$faketime_lib" ]; then
    dir=$work/ahead
    db=$dir/state/open-meteo/memory.sqlite
    start_live "$dir" $(preloaded LD_PRELOAD="$faketime_lib" FAKETIME="+1d")
    ask beijing
    for _ in $(seq 50); do [ "$(query "$db" "SELECT count(*) FROM forecasts" 2>/dev/null)" = 1 ] && break; sleep 0.1; done
    stop_process "$SERVICE_PID"
    ahead_at=$(query "$db" "SELECT fetched_at FROM forecasts")
    start_live "$dir"
    ask beijing # the forecast from the future is asked for again
    ask nearby
    for _ in $(seq 50); do [ "$(query "$db" "SELECT count(*) FROM places WHERE name = 'nearby'")" = 1 ] && break; sleep 0.1; done
    stop_process "$SERVICE_PID"
    now_ms=$(date +%s%3N)
    [ "$(memory_lines "$dir/service.log")" = 0 ] || fail "said at start: $(cat "$dir/service.log")"
    [ "$(query "$db" "SELECT count(*) FROM places WHERE name = 'beijing'")" = 1 ] || fail "the place learnt ahead was dropped"
    fetched_at=$(query "$db" "SELECT fetched_at FROM forecasts WHERE place = '39.9075,116.3972'")
    [ -n "$fetched_at" ] || fail "the forecast was dropped"
    [ "$fetched_at" -lt "$ahead_at" ] && [ "$fetched_at" -le "$now_ms" ] \
        || fail "the forecast on disk is the one from a day ahead ($fetched_at, ahead $ahead_at, now $now_ms)"
else
    echo "(skipped: libfaketime is not installed)"
fi

echo "Memory folders of another user's: said once in the whole run, exit included"
for kind in link folder; do
    dir=$work/foreign-$kind
    mkdir -p "$dir/state" "$work/theirs-$kind"
    chown 1234 "$work/theirs-$kind"
    chmod 700 "$work/theirs-$kind"
    if [ "$kind" = link ]; then
        ln -s "$work/theirs-$kind" "$dir/state/open-meteo"
        chown -h 1234 "$dir/state/open-meteo"
    else
        mv "$work/theirs-$kind" "$dir/state/open-meteo"
    fi
    start_live "$dir"
    once_in_the_run "$dir" "the live source keeps no memory across runs"
    [ -z "$(ls -A "$dir/state/open-meteo/")" ] || fail "$kind: written into another user's folder"
done

echo "A read-only mount from the start: read, and said once in the whole run"
dir=$work/read-only-start
mem=$dir/state/open-meteo
start_live "$dir"
ask beijing
for _ in $(seq 50); do [ "$(query "$mem/memory.sqlite" "SELECT count(*) FROM forecasts" 2>/dev/null)" = 1 ] && break; sleep 0.1; done
stop_process "$SERVICE_PID"
: >"$dir/service.log"
# As the service's own last write leaves it: no -wal, no -shm (this test's
# reads left them), which a read-only folder cannot make.
rm -f "$mem/memory.sqlite-wal" "$mem/memory.sqlite-shm"
mount --bind "$mem" "$mem"
mounts+=("$mem")
mount -o remount,bind,ro "$mem"
start_live "$dir"
once_in_the_run "$dir" "read-only; the live source starts from it"

# written DIR: waits until the forecast of the first city is in the database.
written() {
    local _
    for _ in $(seq 50); do
        [ "$(query "$1/state/open-meteo/memory.sqlite" "SELECT count(*) FROM forecasts" 2>/dev/null)" = 1 ] && return 0
        sleep 0.1
    done
    fail "nothing written in $1"
}

echo "A full disk"
dir=$work/full
mem=$dir/state/open-meteo
mkdir -p "$mem"
mount -t tmpfs -o size=256k,mode=0700 tmpfs "$mem"
mounts+=("$mem")
start_live "$dir"
ask beijing
written "$dir"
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
written "$dir"
# Between writes the service holds no descriptor of the database, so the
# remount goes through once the write is over.
for _ in $(seq 50); do mount -o remount,bind,ro "$mem" 2>/dev/null && break; sleep 0.1; done
spell "$dir" "not written: the folder or its file system is read-only"
mount -o remount,bind,rw "$mem"
recovered "$dir"

echo "The database's write lock held by another service"
dir=$work/locked
mem=$dir/state/open-meteo
start_live "$dir"
stop_process "$SERVICE_PID"
: >"$dir/service.log"
mkfifo "$work/holder.in"
sqlite3 "$mem/memory.sqlite" <"$work/holder.in" &
holder=$!
pids+=("$holder")
exec 8>"$work/holder.in"
echo "PRAGMA journal_mode=WAL; BEGIN IMMEDIATE; CREATE TABLE held(x);" >&8
for _ in $(seq 50); do [ -s "$mem/memory.sqlite-wal" ] && break; sleep 0.1; done
start_live "$dir"
spell "$dir" "another service holds the database's write lock"
[ "$(query "$mem/memory.sqlite" "SELECT count(*) FROM places" 2>/dev/null || echo 0)" = 0 ] || fail "written under another's lock"
stop_process "$holder" # the service holds the pipe's other end too: no end of input comes
exec 8>&-
recovered "$dir"

echo "PASS"
