#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The sample service under an idle-connection flood with the usual desktop
# limit of 1024 open files: 1,100 connections that never send a byte, opened
# at most RATE a second and replaced as the service closes them, for SECONDS.
# Meanwhile a legitimate client (curl, full HTTPS request) asks every 0.2 s.
# Prints the share of legitimate requests served, the service's CPU during
# the flood, and how long after the flood it serves normally again (a request
# answered and its descriptors back to where they were). Loopback only.
#   bench/flood.sh [SECONDS] [RATE]     defaults 30 and 1000
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
seconds="${1:-30}"
rate="${2:-1000}"
out_dir="${BENCH_BUILD_DIR:-build-bench}"

scripts/deps.sh bench
if absent=$(missing_tool prlimit); then echo "flood.sh needs $absent" >&2; exit 1; fi
configure . "$out_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
cmake --build "$out_dir" -j2 --target weather-service >/dev/null
cmake --build "$out_dir" -j2 --target flood >/dev/null
service_bin="$PWD/$out_dir/service/weather-service"

make_work_dir
key=$(random_key)
export MY_WEATHER_KEY="$key"
# prlimit runs the service in its own place, so SERVICE_PID is the service's.
start_service "$work" prlimit --nofile=1024:1024 -- "$service_bin" --state-dir "$work/state"
service_pid=$SERVICE_PID
pids+=("$service_pid")
port=${SERVICE_ORIGIN##*:}
ca=$SERVICE_CA
# The key goes to curl in a file, not on its command line.
printf 'url = "https://127.0.0.1:%s/s6/weather/now?location=beijing&key=%s"\n' "$port" "$key" >"$work/curl.conf"
ask() {
    curl -s -o /dev/null -w '%{http_code}' --max-time 5 --cacert "$ca" -K "$work/curl.conf" || true
}
fds() { find "/proc/$service_pid/fd" -mindepth 1 -maxdepth 1 | wc -l; }
ticks() { awk '{print $14 + $15}' "/proc/$service_pid/stat"; }
hz=$(getconf CLK_TCK)
since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }'; }

[ "$(ask)" = 200 ] || { echo "the service does not answer" >&2; exit 1; }
baseline=$(fds)

t0=$(ticks)
start=$(date +%s.%N)
"$out_dir/bench/flood" "$port" 1100 "$seconds" "$rate" >"$work/flood" &
flood_pid=$!
asked=0; served=0; max_fds=0
while kill -0 "$flood_pid" 2>/dev/null; do
    [ "$(ask)" = 200 ] && served=$((served + 1))
    asked=$((asked + 1))
    n=$(fds); [ "$n" -gt "$max_fds" ] && max_fds=$n
    sleep 0.2
done
wait "$flood_pid"
end=$(date +%s.%N)
t1=$(ticks)

# After the flood: the first request answered, then descriptors at baseline.
answered_after=""
until [ -n "$answered_after" ]; do
    [ "$(ask)" = 200 ] && answered_after=$(since "$end")
    [ "$(since "$end" | cut -d. -f1)" -ge 30 ] && break
done
until [ "$(fds)" -le "$baseline" ]; do
    [ "$(since "$end" | cut -d. -f1)" -ge 30 ] && break
    sleep 0.05
done
fds_back=$(since "$end")

cpu=$(awk -v t="$((t1 - t0))" -v hz="$hz" -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", t / hz / (b - a) }')
echo "flood: $(cat "$work/flood") over ${seconds} s at up to ${rate}/s"
echo "legitimate requests served: $served of $asked ($(awk -v s="$served" -v a="$asked" 'BEGIN { printf "%.1f", 100 * s / a }') %)"
echo "service CPU during the flood: $cpu cores"
echo "service descriptors: baseline $baseline, highest seen $max_fds (limit 1024)"
echo "after the flood: first request answered in ${answered_after:-never} s, descriptors at baseline in $fds_back s"
kill -0 "$service_pid" && echo "service still running"
