#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What the live source's memory writes cost, in one run: the service on its
# live source with 1,024 forecasts (5 KB each) and 1,000 places remembered,
# asked for one new city after another, each of which brings a new place and
# a new forecast for the memory's writer to commit while the client waits.
# The same run with writing switched off (the memory folder a read-only bind
# mount: the same memory read, no write tried) is the baseline. Then the
# memory on its own (memory_bench): a start's read of the full memory, and
# the writer thread's CPU time for one forecast's write, on the connection it
# keeps while writes come close together and after an idle spell (open and
# close included). Prints the figures in Markdown on stdout.
#
#   bench/store_write_latency.sh BUILD_DIR [REQUESTS] [ROUNDS]
#       BUILD_DIR  a build (service/weather-service; bench/memory_bench is built
#                  into it here)
#       REQUESTS   cities asked per run (default 150)
#       ROUNDS     runs of each kind, taken in turns, so that a change in the
#                  machine's load weighs on both alike (default 2)
#
# Upstream is a stand-in written here (python3's HTTPS server on 127.0.0.1,
# a CA made with openssl): every name is a place of its own with coordinates
# of its own, and every forecast is the Shanghai fixture. Needs root for the
# bind mount; runs in a mount namespace of its own. A few minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
    echo "Needs root (a read-only bind mount is the run without writes)." >&2
    exit 2
fi
if [ -z "${STORE_BENCH_NAMESPACE:-}" ]; then
    exec unshare -m --propagation private env STORE_BENCH_NAMESPACE=1 bash "$0" "$@"
fi
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
build=${1:?usage: $0 BUILD_DIR [REQUESTS]}
requests=${2:-150}
rounds=${3:-2}
service=$(realpath "$build/service/weather-service")
[ -x "$service" ] || { echo "Missing $service (scripts/build.sh)." >&2; exit 2; }
cmake --build "$build" -j2 --target memory_bench >/dev/null
tool=$(realpath "$build/bench/memory_bench")
install_missing curl openssl python3 sqlite3
fixture=$(realpath tests/data/open-meteo/forecast_shanghai.json)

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

# The stand-in's CA and certificate for 127.0.0.1.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj /CN=bench-upstream-ca -keyout "$work/up-ca.key" -out "$work/up-ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 \
    -keyout "$work/up.key" -out "$work/up.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$work/up.ext"
openssl x509 -req -in "$work/up.csr" -CA "$work/up-ca.pem" -CAkey "$work/up-ca.key" -CAcreateserial \
    -days 1 -extfile "$work/up.ext" -out "$work/up.pem" 2>/dev/null

cat >"$work/upstream.py" <<'PY'
import hashlib, http.server, json, ssl, sys, urllib.parse
forecast = open(sys.argv[1], 'rb').read()
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *args):
        pass
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == '/v1/search':
            name = urllib.parse.parse_qs(url.query).get('name', [''])[0]
            h = int.from_bytes(hashlib.sha256(name.encode()).digest()[:8], 'big')
            lat = (h % 1600000) / 10000.0 - 80
            lon = ((h // 1600000) % 3400000) / 10000.0 - 170
            body = json.dumps({'results': [{'name': name, 'latitude': lat, 'longitude': lon,
                                            'timezone': 'Asia/Shanghai', 'country': 'CN',
                                            'admin1': 'bench'}]}).encode()
        else:
            body = forecast
        self.send_response(200)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
tls.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = tls.wrap_socket(server.socket, server_side=True)
print('origin https://127.0.0.1:%d' % server.server_address[1], flush=True)
print('ca %s' % sys.argv[4], flush=True)
server.serve_forever()
PY
start_listener "The stand-in Open-Meteo" "$work/up" python3 "$work/upstream.py" "$fixture" \
    "$work/up.pem" "$work/up.key" "$work/up-ca.pem"
pids+=("$LISTENER_PID")
upstream=$LISTENER_ORIGIN

# seed FOLDER: 1,024 forecasts of about 5 KB and 1,000 places, an hour
# old, as an earlier run would have left them.
seed() {
    mkdir -p "$1"
    chmod 700 "$1"
    "$tool" seed "$1" 1024 1000 "$fixture"
}

# writer_ns PID: the CPU time the service's memory writer has used, in ns.
writer_ns() {
    local task
    for task in /proc/"$1"/task/*; do
        if [ "$(cat "$task/comm")" = memory-writer ]; then
            cut -d' ' -f1 "$task/schedstat"
            return
        fi
    done
    echo 0
}

# run NAME ROUND: the service on a freshly seeded folder, REQUESTS new cities
# one after another; their reply times in ms added to $work/NAME.ms.
run() {
    local name=$1 dir=$work/$1-$2 i
    seed "$dir/state/open-meteo"
    if [ "$name" = off ]; then
        mount --bind "$dir/state/open-meteo" "$dir/state/open-meteo"
        mounts+=("$dir/state/open-meteo")
        mount -o remount,bind,ro "$dir/state/open-meteo"
    fi
    [ ! -d "$work/on-1/state/local-ca" ] || [ -d "$dir/state/local-ca" ] || cp -a "$work/on-1/state/local-ca" "$dir/state/"
    start_service "$dir" "$service" --source open-meteo --state-dir "$dir/state" \
        --geocoding-base "$upstream" --forecast-base "$upstream" --upstream-ca "$work/up-ca.pem" || exit 1
    pids+=("$SERVICE_PID")
    for i in $(seq 1 20); do # warm-up: TLS, caches, the first writes
        curl -s --cacert "$SERVICE_CA" -o /dev/null \
            "$SERVICE_ORIGIN/s6/weather/now?location=warm-$name-$2-$i&key=$MY_WEATHER_KEY"
    done
    for i in $(seq 1 "$requests"); do
        curl -s --cacert "$SERVICE_CA" -o /dev/null -w '%{time_total}\n' \
            "$SERVICE_ORIGIN/s6/weather/now?location=city-$name-$2-$i&key=$MY_WEATHER_KEY" \
            | awk '{ printf "%.3f\n", $1 * 1000 }' >>"$work/$name.ms"
    done
    WRITER_NS=$(writer_ns "$SERVICE_PID")
    stop_process "$SERVICE_PID"
    FILE_KB=$(du -k "$dir/state/open-meteo/memory.sqlite" | cut -f1)
    KEPT=0
    [ "$name" = off ] || KEPT=$(sqlite3 -readonly "$dir/state/open-meteo/memory.sqlite" \
        "SELECT count(*) FROM places WHERE name GLOB 'city-*'")
}

pct() { sort -n "$1" | awk -v p="$2" '{ a[NR] = $1 } END { i = int(NR * p / 100 + 0.999999); if (i < 1) i = 1; print a[i] }'; }

: >"$work/on.ms"
: >"$work/off.ms"
on_kept=0 off_kept=0 on_writer_ns=0
for round in $(seq 1 "$rounds"); do
    run on "$round"
    on_kb=$FILE_KB on_kept=$((on_kept + KEPT)) on_writer_ns=$((on_writer_ns + WRITER_NS))
    run off "$round"
    off_kept=$((off_kept + KEPT))
done
total=$((requests * rounds))
echo "| run | requests | p50 ms | p99 ms | max ms | database | cities written |"
echo "|---|---|---|---|---|---|---|"
echo "| writing (each batch of new places and forecasts one transaction) | $total | $(pct "$work/on.ms" 50) | $(pct "$work/on.ms" 99) | $(pct "$work/on.ms" 100) | ${on_kb} kB | $on_kept |"
echo "| writing switched off (read-only mount) | $total | $(pct "$work/off.ms" 50) | $(pct "$work/off.ms" 99) | $(pct "$work/off.ms" 100) | (the same read) | $off_kept |"
echo
echo "p99 difference: $(echo "$(pct "$work/on.ms" 99) - $(pct "$work/off.ms" 99)" | bc -l) ms (target: within 1 ms)."
echo "The service's writer thread: $(echo "scale=3; $on_writer_ns / 1000000 / ($total + 20 * $rounds)" | bc -l) ms of CPU per new city (a place and a forecast; the warm-up's cities included)."
echo
dir=$work/alone
seed "$dir"
echo "The memory alone, 1,024 forecasts and 1,000 places, 200 rounds:"
echo
echo '```'
"$tool" measure "$dir" 200
echo '```'
echo
echo "Targets: a start reads the full memory in at most 20 ms (load_ms); one forecast's write takes at most 1 ms of the writer thread (write_cpu_ms: batches 400 ms apart on the connection kept open; idle_write_cpu_ms: one after an idle spell, its open and the close at idle included). Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
