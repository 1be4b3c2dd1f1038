#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What a window that gets no weather costs, and how soon weather comes back.
# The real program on a private Xvfb, confirmed with xdotool, against the
# real service; CPU seconds of both from /proc over 10 s, in four cases:
#   gateway, Open-Meteo unreachable (a closed port on 127.0.0.1)
#   sample source, a city it does not know
# each with the refusal delay off (0) and at its default. Then, RUNS times,
# the gateway's upstream comes back (openssl s_server on that port, serving
# the test fixtures) and the time until the window changes is measured.
# BENCH_DELAYS (default "0 5000") picks the CPU cases' delays; BENCH_KEEP=1
# keeps the logs.
# Not part of the tests; traffic stays on 127.0.0.1.
#   bench/offline_cpu.sh [RUNS]     default 3; prints the figures
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=tests/harness/x11.sh
. tests/harness/x11.sh
runs="${1:-3}"

scripts/deps.sh bench
scripts/build.sh >/dev/null
build="${BUILD_DIR:-build}"
program="$PWD/$build/zorvane-weather"
service="$PWD/$build/service/weather-service"
fixtures="$PWD/tests/data/open-meteo"

keep_work=${BENCH_KEEP:+1}
make_work_dir
start_xvfb "$work" 1280x1024x24
pids+=("$XVFB_PID")

MY_WEATHER_KEY=$(random_key)
export MY_WEATHER_KEY
hz=$(getconf CLK_TCK)
now_ms() { date +%s%3N; }
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# The stand-in for Open-Meteo: a certificate for 127.0.0.1 that is its own
# CA, and a port where nothing listens until it "comes back".
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -subj /CN=upstream-stand-in -addext "subjectAltName=IP:127.0.0.1" \
    -keyout "$work/upstream.key" -out "$work/upstream.pem" 2>/dev/null
upstream_port=""
for p in $(seq 47100 47999); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then upstream_port=$p; break; fi
done
upstream="https://127.0.0.1:$upstream_port"
# openssl's -HTTP answers "GET /<target>" with the file of that name, query
# included, which holds the whole reply: the gateway's two requests for
# beijing. Content-Length, because s_server leaves the connection open.
mkdir -p "$work/www/v1"
serve() {
    local body
    body=$(cat "$fixtures/$1")
    printf 'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
        "$(printf '%s' "$body" | wc -c)" "$body" >"$work/www/$2"
}
serve search_beijing.json "v1/search?name=beijing&count=10&language=zh&format=json"
serve forecast_beijing.json "v1/forecast?latitude=39.9075&longitude=116.3972&current=temperature_2m,weather_code,wind_speed_10m,wind_direction_10m&daily=weather_code,temperature_2m_max,temperature_2m_min,wind_speed_10m_max,wind_direction_10m_dominant&timezone=auto&forecast_days=7"

# start_pair NAME DELAY CITY SERVICE_ARGS... : service and program, city
# confirmed; sets S_PID, P_PID, WIN, LOG
start_pair() {
    local name=$1 delay=$2 city=$3
    shift 3
    LOG="$work/$name.log"
    start_listener "The weather service" "$work/$name" \
        "$service" --log --state-dir "$work/state" --refusal-delay "$delay" "$@"
    S_PID=$LISTENER_PID
    pids+=("$S_PID")
    SSL_CERT_FILE=$LISTENER_CA WEATHER_API_BASE=$LISTENER_ORIGIN "$program" &
    P_PID=$!
    pids+=("$P_PID")
    WIN=$(wait_for_window 200 "$P_PID" --onlyvisible --pid "$P_PID")
    sleep 0.5
    # Into the city input, replace its text, then Tab to the button and press it.
    xdotool mousemove --window "$WIN" 30 42 click 1
    xdotool key ctrl+a
    xdotool type --delay 20 "$city"
    xdotool key Tab
    sleep 0.2
    xdotool key space
}

stop_pair() {
    stop_process "$P_PID" "$S_PID"
}

# measure: CPU seconds of program and service over 10 s after 3 s to settle;
# sets M_PROG, M_SERV, M_TOTAL, M_REQ (requests the service logged in the 10 s)
measure() {
    sleep 3
    local p0 s0 l0 p1 s1 l1
    p0=$(ticks "$P_PID"); s0=$(ticks "$S_PID"); l0=$(grep -c ' GET /s6/' "$LOG" || true)
    sleep 10
    p1=$(ticks "$P_PID"); s1=$(ticks "$S_PID"); l1=$(grep -c ' GET /s6/' "$LOG" || true)
    M_PROG=$(echo "scale=2; ($p1 - $p0) / $hz" | bc)
    M_SERV=$(echo "scale=2; ($s1 - $s0) / $hz" | bc)
    M_TOTAL=$(echo "scale=2; ($p1 - $p0 + $s1 - $s0) / $hz" | bc)
    M_REQ=$((l1 - l0))
}

rows=()
for delay in ${BENCH_DELAYS:-0 5000}; do
    start_pair "gateway-$delay" "$delay" beijing --source open-meteo \
        --geocoding-base "$upstream" --forecast-base "$upstream" --upstream-ca "$work/upstream.pem"
    measure
    rows+=("| gateway, Open-Meteo unreachable | $delay ms | $M_PROG | $M_SERV | $M_TOTAL | $M_REQ |")
    stop_pair
    start_pair "sample-$delay" "$delay" atlantis --source sample
    measure
    rows+=("| sample source, unknown city | $delay ms | $M_PROG | $M_SERV | $M_TOTAL | $M_REQ |")
    stop_pair
done

shot() { import -window "$1" rgb:- 2>/dev/null | md5sum | cut -c1-32; }

back=()
for i in $(seq "$runs"); do
    # Offline for a while first, so that the gateway's failure memory is in
    # some arbitrary phase when the upstream returns.
    start_pair "recovery-$i" 5000 beijing --source open-meteo \
        --geocoding-base "$upstream" --forecast-base "$upstream" --upstream-ca "$work/upstream.pem"
    sleep $((8 + 7 * i))
    before=$(shot "$WIN")
    [ "$(shot "$WIN")" = "$before" ] || echo "warning: the window changes by itself" >&2
    (cd "$work/www" && exec openssl s_server -quiet -HTTP -accept "127.0.0.1:$upstream_port" \
        -cert "$work/upstream.pem" -key "$work/upstream.key" >/dev/null 2>&1) &
    upstream_pid=$!
    pids+=("$upstream_pid")
    t0=$(now_ms)
    shown=""
    while [ $(( $(now_ms) - t0 )) -lt 90000 ]; do
        if [ "$(shot "$WIN")" != "$before" ]; then shown=$(now_ms); break; fi
        sleep 0.25
    done
    served=$(awk '$2 == "upstream" && $3 == "ok" && $4 == "/v1/forecast" { print $1; exit }' "$LOG")
    if [ -n "$shown" ]; then
        back+=("| $i | $(echo "scale=1; ($shown - $t0) / 1000" | bc) s | $(echo "scale=1; (${served:-$shown} - $t0) / 1000" | bc) s |")
    else
        back+=("| $i | not within 90 s | |")
    fi
    stop_process "$upstream_pid"
    stop_pair
done

cores=$(nproc)
cpu=$(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)
echo "Machine: $cores cores, $cpu, Xvfb, $(date -u +%Y-%m-%d). Build: $build."
echo
echo "| case | refusal delay | program CPU-s | service CPU-s | together, per 10 s | requests in 10 s |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
echo
echo "| run | upstream back to window changed | upstream back to gateway's first forecast |"
echo "|---|---|---|"
printf '%s\n' "${back[@]}"
