#!/usr/bin/env bash
# What operators look at, end to end: the release build of the service runs
# with the simulated train, VT, SDiag and the shore broker in a private
# network namespace, with Prometheus scraping it every second. Then
#   1. the status page is checked in headless Chromium (status_page_browser.py),
#      the broker taken away and brought back;
#   2. every panel query of the Grafana dashboard is run against that
#      Prometheus (dashboard_queries.py), and each one that does not parse or
#      returns no data is printed.
#
#   tests/scripts/status_page_test.sh [--out DIR]
#
# Environment: BUILD_DIR (default build/ci, built with the tools). Needs
# chromium, chromium-driver, python3-selenium and prometheus. Takes about
# 2 minutes; exits 1 when a check failed.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

if [ "${1:-}" = "--inside" ]; then
  shift
  OUT="$1" RUN_AS="$2"
  # shellcheck source=../../scripts/lib/train-peers.sh
  source "$ROOT/scripts/lib/train-peers.sh"
  train="" service="" shore=""
  stop_all() {
    trap - INT TERM EXIT
    for pid in "$train" "$service"; do
      [ -n "$pid" ] || continue
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    done
    stop_pidfile "$OUT/prometheus.pid"
    stop_pidfile "$OUT/vt.pid"
    stop_pidfile "$OUT/sdiag.pid"
    if [ -n "$shore" ]; then
      kill -TERM "$shore" 2>/dev/null || true
      wait "$shore" 2>/dev/null || true
    fi
    stop_broker
  }
  trap stop_all INT TERM EXIT

  peers_network
  start_broker
  start_shore
  start_sdiag
  start_vt
  start_service
  start_train 1
  start_prometheus
  await_prometheus_target 60 || { echo "status page: Prometheus never scraped the service"; exit 1; }
  # A priority alarm, so that the events flow has data too.
  "$BUILD_DIR/tools/hmiupload/hmiupload" --url http://127.0.0.1:18082/v1/ztrpriorityalarms \
    "S1:1:1:A" >> "$OUT/hmiupload.log" 2>&1 || echo "status page: the alarm upload failed"

  status=0
  # The browser calls these to take the broker away and bring it back.
  export OUT RUN_AS ROOT BUILD_DIR
  peers="source '$ROOT/scripts/lib/train-peers.sh'"
  /usr/bin/python3 "$ROOT/tests/scripts/status_page_browser.py" http://127.0.0.1:18082/ \
    --broker-down "$peers; halt_broker" --broker-up "$peers; start_broker" \
    --screenshot "$OUT/status-page.png" || status=1
  /usr/bin/python3 "$ROOT/tests/scripts/dashboard_queries.py" "$ROOT/packaging/grafana/dpx_ztr.json" \
    "http://${PROMETHEUS_LISTEN:-127.0.0.1:19090}" --wait 30 || status=1
  exit "$status"
fi

BUILD_DIR="${BUILD_DIR:-$ROOT/build/ci}"
BUILD_DIR="$(cd "$BUILD_DIR" && pwd)"
OUT=""
if [ "${1:-}" = "--out" ]; then OUT="$2"; fi
START=$(date +%s)
# shellcheck source=../../scripts/lib/train-peers.sh
source "$ROOT/scripts/lib/train-peers.sh"
BUILD=0 peers_prepare status-page
echo "status page: output in $OUT"
status=0
peers_enter "$0" || status=$?
echo "status page: $([ "$status" = 0 ] && echo passed || echo FAILED) in $(($(date +%s) - START)) s"
exit "$status"
