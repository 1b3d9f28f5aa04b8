#!/usr/bin/env bash
# Runs dpx_ztr on this machine against a simulated train and a local VT.
#
#   scripts/run-local.sh [--baseline 5.1] [--rate 1] [--bridge] [--no-install] [--no-build]
#
# Installs what the build needs (scripts/install-deps.sh), builds the service,
# the simulated train (tools/simtrain) and the local VT (tools/vtsink), and
# starts all three in one private network namespace, so that the train's
# multicast never leaves the machine. The service runs with
# configs/local.yml: frames by UDP multicast, VT on 127.0.0.1:18080, no AMQP.
# With --bridge it runs as on the train by default: a local AMQP broker
# (scripts/artemis.sh) is started, the train also publishes every frame and
# JRU telegram to the bridge address, the service takes frames and telegrams
# from there and sends the wiped JRU telegrams to the shore address, where the
# train prints the driver IDs it finds ("shore got JRU telegram").
# You see the service's log ("dpx   |"), what VT receives ("VT    |", one
# line per document; the documents themselves go to vt-documents.jsonl in the
# run directory) and the train's counts ("train |"). Ctrl-C stops everything.
#
# Environment: BUILD_DIR (default build/local), JOBS (parallel compile jobs,
# default: all cores), RSU_NR (rolling-stock number, default 4711),
# RUN_DIR (default: a new temporary directory).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build/local}"
BASELINE=5.1
RATE=1
INSTALL=1
BUILD=1
BRIDGE=0

usage() {
  sed -n '2,23p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
}

# --- inside the namespace -----------------------------------------------------
if [ "${1:-}" = "--inside" ]; then
  shift
  BASELINE="$1" RATE="$2" RUN_DIR="$3" BRIDGE="$4"
  ip link set lo up
  ip route add 224.0.0.0/4 dev lo

  # The JRU recorder sends to the source of configs/local.yml.
  train_args=(--jru JRU_CAB1=239.192.20.1:20001)
  if [ "$BRIDGE" = 1 ]; then
    export ARTEMIS_STATE_DIR="$RUN_DIR/artemis"
    "$ROOT/scripts/artemis.sh" start
    # shellcheck disable=SC1091
    source "$RUN_DIR/artemis/test.env"
    export QUIL_RSU_ZTR_AMQP_CLIENT_DISABLED=false QUIL_RSU_ZTR_MULTICAST_BRIDGE_DISABLED=false
    export AMQP_URL="$DPX_TEST_AMQP_URL" AMQP_CREDENTIAL="$DPX_TEST_AMQP_USER"
    export AMQP_SECRET="$DPX_TEST_AMQP_PASSWORD" DPX_ZTR__AMQP__AUTHENTICATION=SASL
    train_args+=(--bridge "$DPX_TEST_AMQP_URL"
                 --bridge-address "pubsub/quil/onboard/$QUIL_RSU_NR/ethpd"
                 --bridge-user "$DPX_TEST_AMQP_USER" --bridge-password "$DPX_TEST_AMQP_PASSWORD"
                 --shore "$QUIL_RSU_NR")
  fi

  # The output filters ignore Ctrl-C, so that the last lines of the others
  # (the service's shutdown) still reach the terminal.
  prefix() { trap '' INT TERM; exec sed -u "s/^/$1 | /"; }
  stop() {
    trap - INT TERM EXIT
    echo "run-local: stopping"
    # The train first, then the service (whose last document still reaches
    # VT), then VT.
    for pid in "$train" "$service" "$sink"; do
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    done
    if [ "$BRIDGE" = 1 ]; then "$ROOT/scripts/artemis.sh" stop || true; fi
    echo "run-local: stopped; files are in $RUN_DIR"
  }
  trap stop INT TERM EXIT

  "$BUILD_DIR/tools/vtsink/vtsink" --listen 127.0.0.1:18080 --summary \
    --file "$RUN_DIR/vt-documents.jsonl" > >(prefix "VT   ") 2>&1 &
  sink=$!
  "$BUILD_DIR/cmd/dpx_ztr/dpx_ztr" --config "$ROOT/configs/local.yml" > >(prefix "dpx  ") 2>&1 &
  service=$!
  "$BUILD_DIR/tools/simtrain/simtrain" --baseline "$BASELINE" --rate "$RATE" --stats 30 \
    "${train_args[@]}" > >(prefix "train") 2>&1 &
  train=$!
  # Ends when the first of them ends (or on Ctrl-C); then the rest are stopped.
  wait -n "$sink" "$service" "$train" || true
  exit 0
fi

# --- outside ------------------------------------------------------------------
while [ $# -gt 0 ]; do
  case "$1" in
    --baseline) BASELINE="$2"; shift 2 ;;
    --rate) RATE="$2"; shift 2 ;;
    --bridge) BRIDGE=1; shift ;;
    --no-install) INSTALL=0; shift ;;
    --no-build) BUILD=0; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done

cd "$ROOT"
if [ "$INSTALL" = 1 ]; then
  "$ROOT/scripts/install-deps.sh"
fi
if [ "$BRIDGE" = 1 ]; then
  # The broker's distribution comes from Maven Central, before the namespace.
  "$ROOT/scripts/artemis.sh" fetch
fi
if [ "$BUILD" = 1 ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DDPX_PACKAGES= -DDPX_TESTS=OFF -DDPX_BENCHMARKS=OFF
  ninja -C "$BUILD_DIR" -j "${JOBS:-$(nproc)}" dpx_ztr simtrain vtsink
fi

RUN_DIR="${RUN_DIR:-$(mktemp -d /tmp/dpx_ztr-local.XXXXXX)}"
mkdir -p "$RUN_DIR/spool"
echo "run-local: baseline $BASELINE, rate x$RATE, frames by $([ "$BRIDGE" = 1 ] && echo "the AMQP bridge" || echo "UDP"), run directory $RUN_DIR"
echo "run-local: Ctrl-C stops everything"

export QUIL_RSU_TYPE=ZTR
export QUIL_RSU_NR="${RSU_NR:-4711}"
export DPX_ZTR__CHAINMONITORING__SPOOL_DIRECTORY="$RUN_DIR/spool"
export BUILD_DIR ROOT

# A private network namespace: as root directly, otherwise inside a user
# namespace of our own (no sudo needed).
if [ "$(id -u)" -eq 0 ]; then
  exec unshare -n "$0" --inside "$BASELINE" "$RATE" "$RUN_DIR" "$BRIDGE"
else
  exec unshare -rn "$0" --inside "$BASELINE" "$RATE" "$RUN_DIR" "$BRIDGE"
fi
