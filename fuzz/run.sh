#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fuzzes with libFuzzer (clang, ASan and UBSan) the reply readers and the
# service's request-head reader, side by side.
#   fuzz/run.sh [SECONDS]     default 600: the two at once for half of that,
#                             which on two cores gives each the CPU that
#                             half of it one after another would; a crash
#                             fails the run and leaves its input as
#                             build-fuzz/crash-* or leak-*
# Seeds: the test suite's reply fixtures, read where they are (FUZZ_FIXTURES,
# by default tests/data), and the replies no test uses in
# tests/fuzz_corpus/replies; for request heads, tests/fuzz_corpus/request_head.
# What the fuzzer adds goes to build-fuzz/corpus and corpus-request-head, so the seeds in
# the tree stay as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
seconds="${1:-600}"
build_dir="${FUZZ_BUILD_DIR:-build-fuzz}"
fixtures="${FUZZ_FIXTURES:-tests/data}"
[ -d "$fixtures" ] || { echo "No fixtures folder: set FUZZ_FIXTURES." >&2; exit 1; }

scripts/deps.sh fuzz
configure . "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++-14 -DWEATHER_FUZZ=ON -DBUILD_TESTING=OFF
cmake --build "$build_dir" -j2 --target fuzz_replies fuzz_request_head
mkdir -p "$build_dir/corpus" "$build_dir/corpus-request-head"
fixtures=$(realpath "$fixtures")
cd "$build_dir"
# Each one's output is kept apart and shown when both are done.
run_seconds=$(( (seconds + 1) / 2 ))
fuzz/fuzz_replies -max_total_time="$run_seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -dict=../fuzz/replies.dict -print_final_stats=1 corpus "$fixtures" ../tests/fuzz_corpus/replies \
    >fuzz-replies.log 2>&1 &
replies=$!
# The request-head reader, seeded from tests/fuzz_corpus/request_head.
fuzz/fuzz_request_head -max_total_time="$run_seconds" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 corpus-request-head ../tests/fuzz_corpus/request_head \
    >fuzz-request-head.log 2>&1 &
head=$!
failed=0
for run in "replies:$replies" "request-head:$head"; do
    name=${run%%:*}
    status=0
    wait "${run#*:}" || status=$?
    echo "== fuzz-$name.log (exit status $status)"
    cat "fuzz-$name.log"
    [ "$status" = 0 ] || failed=1
done
exit "$failed"
