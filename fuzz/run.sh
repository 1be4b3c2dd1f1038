#!/usr/bin/env bash
# Fuzzes the reply readers with libFuzzer (clang, ASan and UBSan).
#   fuzz/run.sh [SECONDS]     default 600; a crash fails the run and leaves
#                             its input as build-fuzz/crash-* or leak-*
# The seed corpus is tests/fuzz_corpus/replies; what the fuzzer adds goes to
# build-fuzz/corpus, so the seeds in the tree stay as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
build_dir="${FUZZ_BUILD_DIR:-build-fuzz}"

scripts/deps.sh run
want=(clang-14 libclang-rt-14-dev)
missing=()
for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ ! -f "$build_dir/build.ninja" ]; then
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_COMPILER=clang++-14 -DWEATHER_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
fi
cmake --build "$build_dir" -j2 --target fuzz_replies
mkdir -p "$build_dir/corpus"
cd "$build_dir"
fuzz/fuzz_replies -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -dict=../fuzz/replies.dict -print_final_stats=1 corpus ../tests/fuzz_corpus/replies
