#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What every shell test shares: scripts/lib.sh and tests/harness/x11.sh, and
# fail. Source it from the test's own shell:
#   . "$(dirname "${BASH_SOURCE[0]}")/../harness/harness.sh"
#
#   fail MESSAGE...                  say FAIL: MESSAGE on stderr and exit 1

# shellcheck source=tests/harness/x11.sh
. "$(dirname "${BASH_SOURCE[0]}")/x11.sh"

fail() { echo "FAIL: $*" >&2; exit 1; }
