#!/usr/bin/env bash
# Runs inside a fresh network namespace (see scripts/test.sh):
#   test-in-namespace.sh <build dir> <label regex to exclude, may be empty>
set -euo pipefail

BUILD="$1"
EXCLUDE="${2:-}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

ip link set lo up
ip route add 224.0.0.0/4 dev lo

bash scripts/artemis.sh start
trap 'bash scripts/artemis.sh stop || true' EXIT
# shellcheck disable=SC1091
source build/artemis/test.env

args=(--test-dir "$BUILD" --output-on-failure -j"${DPX_JOBS:-$(nproc)}" --timeout 600)
if [ -n "$EXCLUDE" ]; then args+=(-LE "$EXCLUDE"); fi
# The summary line is kept for the closing count of scripts/test.sh.
ctest "${args[@]}" 2>&1 | tee "$BUILD/ctest-summary.log"
exit "${PIPESTATUS[0]}"
