#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The live source as a user far from Open-Meteo meets it: the weather window
# under a private Xvfb, the real service on its live source, and a stand-in
# Open-Meteo (tests/tools/fake_open_meteo) behind a slow link of our own
# (bench/delay_link.c: RTT/2 each way, the TCP handshake charged too), one
# link port for the place search and one for the forecast. All on loopback.
#
#   bench/live_latency.sh BUILD_DIR [SERVICE] [REPEATS]
#       BUILD_DIR  a build with tests (zorvane-weather, tests/fake_open_meteo)
#       SERVICE    the service program (default BUILD_DIR/service/weather-service)
#       REPEATS    rounds of the window rows, medians printed (default 3)
#   RTT_MS=150 by default. Prints the table in Markdown on stdout.
#
# Each window row: the window is started, given one second, the city typed
# into it and the button pressed (XTEST); the time runs from the key press to
# the last drawing of the window (DAMAGE), which is the forecast lines, when
# the service logged the forecast request. "Next run" rows restart the service
# on the same state folder; "older" rows start it under libfaketime, its clocks
# that much ahead (a returning user: the service asks for the forecast of the
# place asked last at its start, shown as "at start"). The memory row drives the service straight at the stand-in
# (no delay) with distinct names, each needing a place search. The MET rows
# put a stand-in MET Norway (tests/fake_met_norway) behind a link of its own
# and leave Open-Meteo's forecast unreachable (a closed port): a returning
# user, and a place known from an earlier run that kept no forecast of it.
# Not part of the tests; a few minutes. What the rows mean: bench/RESULTS.md.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh
build=${1:?usage: $0 BUILD_DIR [SERVICE] [REPEATS]}
service=$(realpath "${2:-$build/service/weather-service}")
repeats=${3:-3}
rtt=${RTT_MS:-150}
program=$(realpath "$build/zorvane-weather")
fake=$(realpath "$build/tests/fake_open_meteo")
fake_met=$(realpath "$build/tests/fake_met_norway")
for f in "$program" "$service" "$fake" "$fake_met"; do
    [ -x "$f" ] || { echo "Missing $f (build with tests: scripts/build.sh)." >&2; exit 2; }
done
install_missing libxdamage-dev libxtst-dev xdotool xvfb curl gcc bc faketime
faketime_lib=$(dpkg -L libfaketime 2>/dev/null | grep -m1 'libfaketimeMT.so.1$')

make_work_dir
build_bench_tools "$build" x_watch delay_link
x_watch=$(realpath "$build/bench/x_watch")
# A press is followed by the button's drawing, then nothing until the weather:
# the watch must outlast that gap, a few round trips, even under load.
quiet_ms=$(( rtt * 25 > 4000 ? rtt * 25 : 4000 ))

start_xvfb "$work" 1280x1024x24
pids+=("$XVFB_PID")
MY_WEATHER_KEY=$(random_key)
export MY_WEATHER_KEY
start_listener "The stand-in Open-Meteo" "$work/fake" "$fake" "$work/fake-state"
pids+=("$LISTENER_PID")
fake_origin=$LISTENER_ORIGIN
fake_port=${fake_origin##*:}
fake_state_ca=$LISTENER_CA
start_listener "The stand-in MET Norway" "$work/met" "$fake_met" "$work/met-state"
pids+=("$LISTENER_PID")
met_port=${LISTENER_ORIGIN##*:}
# One file the service trusts for both stand-ins.
cat "$LISTENER_CA" >"$work/upstreams.pem"
cat "$fake_state_ca" >>"$work/upstreams.pem" 2>/dev/null || true
upstream_ca=$work/upstreams.pem
# A port nothing listens on: Open-Meteo's forecast when it is unreachable.
closed_origin="https://127.0.0.1:9"

field() { awk -v k="$1" '$1 == k { print $2; exit }' "$2"; }

# start_link: the slow link, two ports in front of the stand-in (LINK_PID,
# SEARCH_ORIGIN, FORECAST_ORIGIN)
start_link() {
    DELAY_LINK_MAX_S=900 "$build/bench/delay_link" "$rtt" "$fake_port" "$fake_port" >"$work/link.out" &
    LINK_PID=$!
    pids+=("$LINK_PID")
    wait_for_line "$work/link.out" ready 100 "$LINK_PID" || { echo "The delay link did not start." >&2; exit 1; }
    local ports
    ports=($(awk '$1 == "link" { print $3 }' "$work/link.out"))
    SEARCH_ORIGIN="https://127.0.0.1:${ports[0]}"
    FORECAST_ORIGIN="https://127.0.0.1:${ports[1]}"
}

# start_met_link: MET Norway's own slow link (MET_LINK_PID, MET_ORIGIN)
start_met_link() {
    DELAY_LINK_MAX_S=1800 "$work/delay_link" "$rtt" "$met_port" >"$work/met-link.out" &
    MET_LINK_PID=$!
    pids+=("$MET_LINK_PID")
    wait_for_line "$work/met-link.out" ready 100 "$MET_LINK_PID" || { echo "The MET link did not start." >&2; exit 1; }
    MET_ORIGIN="https://127.0.0.1:$(awk '$1 == "link" { print $3; exit }' "$work/met-link.out")"
}

# run_service STATE OFFSET_MINUTES [ARG...]: the service on its live source
# through the link, its clocks OFFSET_MINUTES ahead (0: not faked), with
# any more arguments. Sets SVC_SHIFT_MS, the amount to take from its log's
# times.
run_service() {
    local state=$1 offset=$2 pre=()
    shift 2
    [ "$offset" = 0 ] || pre=(env LD_PRELOAD="$faketime_lib" FAKETIME="+${offset}m")
    SVC_SHIFT_MS=$(( offset * 60000 ))
    start_service "$work" ${pre[@]+"${pre[@]}"} "$service" --source open-meteo --log \
        --state-dir "$state" --geocoding-base "$SEARCH_ORIGIN" --forecast-base "$FORECAST_ORIGIN" \
        --upstream-ca "$upstream_ca" "$@" || exit 1
    pids+=("$SERVICE_PID")
    export SSL_CERT_FILE="$SERVICE_CA"
}
stop_service() { stop_process "$SERVICE_PID"; }

declare -A R
add() { R[$1]="${R[$1]:-} $2"; }

# click_city ROW CITY: one window, one city, one press; records the row's
# figures: ms to the last drawing, first/forecast request, upstream requests.
click_city() {
    local row=$1 city=$2 pid win press from last
    WEATHER_API_BASE="$SERVICE_ORIGIN" "$x_watch" launch "$program" >"$work/launch"
    pid=$(field pid "$work/launch"); win=$(field window "$work/launch")
    sleep 1 # the user looks at the window first
    xdotool mousemove --window "$win" 30 42 click 1
    xdotool key ctrl+a
    xdotool type --delay 0 "$city"
    xdotool key Tab
    sleep 0.2
    from=$(wc -l <"$work/service.log")
    # Upstream requests the service made before the press (at its start,
    # for a returning user: the forecast of the place asked last).
    add "$row.start" "$(head -n "$from" "$work/service.log" | awk '$2 == "upstream" && $3 ~ /^https:/ { n++ } END { print n + 0 }')"
    "$x_watch" press "$win" space "$quiet_ms" >"$work/press"
    press=$(field press_ms "$work/press")
    tail -n +"$((from + 1))" "$work/service.log" | awk -v s="$SVC_SHIFT_MS" '{ $1 = sprintf("%.0f", $1 - s); print }' >"$work/requests"
    local now_req fc_req ups drawn
    now_req=$(awk '$3 == "/s6/weather/now" { print $1; exit }' "$work/requests")
    fc_req=$(awk '$3 == "/s6/weather/forecast" { print $1; exit }' "$work/requests")
    ups=$(awk '$2 == "upstream" && $3 ~ /^https:/ { n++ } END { print n + 0 }' "$work/requests")
    last=$(awk '$1 == "damage_ms" { t = $2 } END { print t }' "$work/press")
    # The weather is on screen when the forecast was asked for (the current
    # conditions were good) and the window drew after that.
    drawn=0
    if [ -n "$fc_req" ] && [ "$(echo "$last >= $fc_req" | bc -l)" = 1 ]; then drawn=1; fi
    add "$row.shown" "$drawn"
    add "$row.ups" "$ups"
    if [ "$drawn" = 1 ]; then
        add "$row.ms" "$(echo "$last - $press" | bc -l)"
        add "$row.first" "$(echo "$now_req - $press" | bc -l)"
        add "$row.fc" "$(echo "$fc_req - $press" | bc -l)"
    fi
    "$x_watch" close "$win" >/dev/null
    wait_gone "$pid" || kill -9 "$pid" 2>/dev/null || true
}

start_met_link
for round in $(seq "$repeats"); do
    echo "round $round of $repeats" >&2
    state="$work/state-$round"
    start_link
    run_service "$state" 0
    click_city first beijing
    click_city again beijing
    click_city second peking
    stop_service
    run_service "$state" 0
    click_city next_fresh beijing
    stop_service
    run_service "$state" 11
    click_city next_old beijing
    stop_service
    # Upstream gone: the link's ports refuse; the forecast is an hour old.
    stop_process "$LINK_PID"
    run_service "$state" 60
    click_city next_offline beijing
    stop_service
    # MET Norway behind its link: at start the service asks Open-Meteo for
    # the place fetched last, fails at once, and asks MET.
    run_service "$state" 70 --met-base "$MET_ORIGIN"
    click_city next_met beijing
    stop_service
    # A place known from a run that kept no forecast of it (Open-Meteo's
    # forecast unreachable then too): nothing to refresh at start, so the
    # click itself goes to MET, on the line opened at start.
    start_link
    FORECAST_ORIGIN=$closed_origin run_service "$work/state-met-$round" 0 --refusal-delay 0
    curl -s -o /dev/null --cacert "$SERVICE_CA" \
        "$SERVICE_ORIGIN/s6/weather/now?location=beijing&key=$MY_WEATHER_KEY" || true
    stop_service
    FORECAST_ORIGIN=$closed_origin run_service "$work/state-met-$round" 0 --met-base "$MET_ORIGIN"
    click_city met_click beijing
    stop_service
    stop_process "$LINK_PID"
done

# The window's own share on loopback: a city the service has ready, against
# two curl processes asking the same two addresses.
start_link
run_service "$work/state-loopback" 0
click_city warmup beijing
for i in $(seq 5); do
    click_city loop beijing
    time_curl_pair "$SERVICE_ORIGIN" "$SERVICE_CA" "$MY_WEATHER_KEY"
    add curl_pair "$(echo "$CURL_PAIR_NS / 1000000" | bc -l)"
done
stop_service
stop_process "$LINK_PID"

# Memory: straight at the stand-in, distinct names, each a place search.
# names FROM COUNT: curl's config for that many distinct cities
names() {
    awk -v from="$1" -v n="$2" -v o="$SERVICE_ORIGIN" -v k="$MY_WEATHER_KEY" 'BEGIN {
        for (i = from; i < from + n; i++) {
            s = ""; v = i
            for (d = 0; d < 5; d++) { s = s sprintf("%c", 97 + v % 26); v = int(v / 26) }
            printf "url = \"%s/s6/weather/now?location=mem%s&key=%s\"\noutput = /dev/null\n", o, s, k
        }
    }'
}
rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
SEARCH_ORIGIN=$fake_origin FORECAST_ORIGIN=$fake_origin run_service "$work/state-memory" 0
names 0 2000 >"$work/warm.curl"
names 2000 10000 >"$work/main.curl"
timeout 120 curl -s --cacert "$SERVICE_CA" -K "$work/warm.curl" || true
rss0=$(rss_kb "$SERVICE_PID")
ups0=$(grep -c '^/v1/search' "$work/fake.log" || true)
m0=$(date +%s%N)
timeout 240 curl -s --cacert "$SERVICE_CA" -K "$work/main.curl" || true
m1=$(date +%s%N)
rss1=$(rss_kb "$SERVICE_PID")
ups1=$(grep -c '^/v1/search' "$work/fake.log" || true)
stop_service

# ---- the table
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { if (!NR) print ""; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
m() { echo "${R[$1]:-}" | median; }
count_shown() { echo "${R[$1.shown]:-}" | tr ' ' '\n' | grep -c '^1$' || true; }
rtts() { [ -n "$1" ] && printf '%.1f' "$(echo "$1 / $rtt" | bc -l)"; }
ms() { [ -n "$1" ] && printf '%.0f' "$1"; }
# row KEY LABEL TARGET [at-start]: with a fourth word, the upstream requests
# the service made at its start, before the press, are shown too.
row() {
    local k=$1 label=$2 target=$3 n shown t ups
    n=$(echo "${R[$k.shown]:-}" | wc -w)
    shown=$(count_shown "$k")
    t=$(m "$k.ms")
    ups=$(m "$k.ups")
    [ -z "${4:-}" ] || ups="$ups (+$(m "$k.start") at start)"
    if [ "$shown" = 0 ]; then
        echo "| $label | no weather ($n of $n rounds) | | | $ups | $target |"
    else
        local partial=""
        [ "$shown" = "$n" ] || partial=" (weather in $shown of $n rounds)"
        echo "| $label | $(ms "$t") ms, $(rtts "$t") RTT$partial | $(ms "$(m "$k.first")") ms | $(ms "$(m "$k.fc")") ms | $ups | $target |"
    fi
}
# The returning user's first click beyond the same first click after a
# restart within 10 minutes, which the service answers from memory with no
# upstream request: what Open-Meteo still costs the returning user.
beyond_local() {
    local old local_ms
    old=$(m next_old.ms); local_ms=$(m next_fresh.ms)
    if [ -z "$old" ] || [ -z "$local_ms" ]; then echo "no weather"; return; fi
    printf '%.0f ms - %.0f ms = %s RTT' "$old" "$local_ms" "$(rtts "$(echo "$old - $local_ms" | bc -l)")"
}
# The same beyond the local cost, for a row with Open-Meteo unreachable.
beyond_local_of() {
    local t local_ms
    t=$(m "$1.ms"); local_ms=$(m next_fresh.ms)
    if [ -z "$t" ] || [ -z "$local_ms" ]; then echo "no weather"; return; fi
    printf '%.0f ms - %.0f ms = %s RTT' "$t" "$local_ms" "$(rtts "$(echo "$t - $local_ms" | bc -l)")"
}
loop_first=$(m loop.first); loop_fc=$(m loop.fc); curl_pair=$(m curl_pair)
cpu=$(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)

cat <<TABLE
Machine: $(nproc) cores, $cpu, Xvfb, load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u +%Y-%m-%d).
RTT $rtt ms to the stand-in Open-Meteo (two link ports); medians of $repeats rounds.
Time: key press to the window's last drawing, the forecast lines (RTT = ms / $rtt).
Requests: press to the service logging the program's first (now) and second (forecast) request.

| moment | click to weather shown | to first request | to forecast request | upstream requests | target |
|---|---|---|---|---|---|
$(row first "first click after start, a city never seen" "<= 2.5 RTT")
$(row again "the same city again at once" "")
$(row second "a second city (same coordinates, so only the search)" "")
$(row next_fresh "next run, same state dir, same city, within 10 minutes" "<= 0.5 RTT" at-start)
$(row next_old "the first click of a returning user 11 minutes after the last run (clock +11 min)" "<= 0.3 RTT beyond the row above" at-start)
$(row next_offline "next run, upstream unreachable, same city fetched < 6 h ago (clock +60 min)" "shows that weather" at-start)
$(row next_met "next run, Open-Meteo unreachable, MET Norway behind its link, same city (clock +70 min)" "<= 1.2 RTT beyond local" at-start)
$(row met_click "a city known from an earlier run without its forecast, Open-Meteo's forecast unreachable, MET Norway behind its link" "<= 1.2 RTT beyond local" at-start)

| figure | measured | target |
|---|---|---|
| the first click of a returning user 11 minutes after the last run, beyond the local cost (the restart within 10 minutes) | $(beyond_local) | <= 0.3 RTT |
| the first click with Open-Meteo unreachable and the place known (returning user, MET at start), beyond the local cost | $(beyond_local_of next_met) | <= 1.2 RTT |
| the first click with Open-Meteo unreachable and the place known (its forecast asked of MET by the click), beyond the local cost | $(beyond_local_of met_click) | <= 1.2 RTT |
| gateway memory (VmRSS), $(( ups1 - ups0 )) upstream searches after warm-up (2,000 names), $(printf '%.0f' "$(echo "($m1 - $m0) / 1000000000" | bc -l)") s | +$(printf '%.1f' "$(echo "($rss1 - $rss0) / 1024" | bc -l)") MB ($rss0 kB to $rss1 kB) | < 1 MB |
| window, click to first request on loopback / two curl calls | $(printf '%.1f' "$loop_first") ms / $(printf '%.1f' "$curl_pair") ms = $(printf '%.2f' "$(echo "$loop_first / $curl_pair" | bc -l)")x | |
| window, click to forecast request on loopback / two curl calls | $(printf '%.1f' "$loop_fc") ms / $(printf '%.1f' "$curl_pair") ms = $(printf '%.2f' "$(echo "$loop_fc / $curl_pair" | bc -l)")x | <= 0.5x |
TABLE
echo "Raw samples:" >&2
for k in $(printf '%s\n' "${!R[@]}" | sort); do echo "  $k:${R[$k]}" >&2; done
