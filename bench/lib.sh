#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What the window benchmarks share, on top of tests/harness/x11.sh, which it
# sources. Source it from the top of the worktree, do not run it.
#
#   time_curl_pair ORIGIN CA KEY  CURL_PAIR_NS: the nanoseconds two curl
#                               processes take, one after the other, to ask the
#                               service at ORIGIN (trusting CA) the two
#                               addresses the window asks for Beijing: the
#                               baseline the window's share of a click is set
#                               against. Runs in the script's own shell, so a
#                               failed curl stops a script under set -e.

# The variables the functions set are for their callers.
# shellcheck disable=SC2034

# shellcheck source=tests/harness/x11.sh
. "$(dirname "${BASH_SOURCE[0]}")/../tests/harness/x11.sh"

time_curl_pair() {
    local origin=$1 ca=$2 q="location=beijing&key=$3" c0 c1
    c0=$(date +%s%N)
    curl -s --cacert "$ca" -o /dev/null "$origin/s6/weather/now?$q"
    curl -s --cacert "$ca" -o /dev/null "$origin/s6/weather/forecast?$q"
    c1=$(date +%s%N)
    CURL_PAIR_NS=$((c1 - c0))
}
