#!/usr/bin/env bash
# Runs dpx_ztr on this machine against a simulated train, a local VT, a local
# SDiag and a local shore.
#
#   scripts/run-local.sh [--bridge] [--baseline 5.1] [--rate 1] [--no-install] [--no-build]
#
# Installs what the build needs (scripts/install-deps.sh), builds the service,
# the simulated train (tools/simtrain), the local VT (tools/vtsink), the local
# SDiag (tools/sdiagsim) and the shore consumer (tools/shoresink), fetches the
# Artemis broker
# (scripts/artemis.sh), and starts them all in one private network namespace,
# so that nothing leaves the machine. The service runs with configs/local.yml:
# frames by UDP multicast, VT on 127.0.0.1:18080, SDiag on 127.0.0.1:18081,
# the shore on the broker at 127.0.0.1:15672. You see the service's log
# ("dpx   |"), what SDiag is asked ("SDiag |"), what VT receives
# ("VT    |", one line per document; the documents go to vt-documents.jsonl in
# the run directory), what the shore receives ("shore |", one JSON line per
# measurements, counters and events message with every value's AMQP type; also in
# shore-messages.jsonl) and the train's counts ("train |"). The train's
# juridical recorder sends telegrams too; they reach the shore with the
# driver ID wiped (jru-data.v1). Once, a minute after the start, the service's
# link to the shore is cut for 20 s, as in a tunnel ("link |"): the service's
# log shows the outbox's backlog growing ("outbox backlog held until the peer
# takes it"), and afterwards the shore lines show the held telegrams and
# events arriving, in order. The train sends every frame of the baseline
# but the gateway's status frame, whose variables the service cannot all
# decode. Ctrl-C stops everything the command started, the broker included;
# so do SIGTERM, closing the terminal, and any of the programs ending.
#
# Frames by UDP or by the bridge: by default the service takes the frames from
# UDP multicast. With --bridge it runs as on the train by default: the train
# also publishes every frame and JRU telegram to the bridge address on the
# broker, and the service takes frames and telegrams from there.
#
# The status page and a Prometheus that scrapes the service every second
# are reachable from this machine: the command prints both URLs.
#
# Environment: BUILD_DIR (default build/local), JOBS (parallel compile jobs,
# default: all cores), RSU_NR (rolling-stock number, default 4711),
# RUN_DIR (default: a new temporary directory), STATUS_PORT and
# PROMETHEUS_PORT (the local ports of the status page and Prometheus,
# default 18082 and 19090).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build/local}"
BASELINE=5.1
RATE=1
INSTALL=1
BUILD=1
BRIDGE=0

usage() {
  awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "${BASH_SOURCE[0]}"
}

# --- inside the namespace -----------------------------------------------------
if [ "${1:-}" = "--inside" ]; then
  shift
  BASELINE="$1" RATE="$2" RUN_DIR="$3" RUN_AS="$4" BRIDGE="$5"
  ip link set lo up
  ip route add 224.0.0.0/4 dev lo

  # The output filters ignore Ctrl-C, so that the last lines of the others
  # (the service's shutdown) still reach the terminal.
  prefix() { trap '' INT TERM HUP; exec sed -u "s/^/$1 | /"; }
  # Ends a process: SIGTERM, and SIGKILL when it is still there after the
  # given seconds; then collects it.
  end_process() {
    local pid=$1 seconds=$2 i
    kill -TERM "$pid" 2>/dev/null || return 0
    for ((i = 0; i < seconds * 10; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  }
  # Every way the run ends comes here: Ctrl-C (SIGINT to the whole foreground
  # process group), SIGTERM, the terminal closing (SIGHUP), or one of the
  # programs ending. The stop itself cannot be cut short: a second Ctrl-C
  # (which the programs started here would get as well) is ignored by this
  # shell and by what it starts from now on, so that the broker, which runs
  # in a session of its own and sees no Ctrl-C, is always stopped.
  stop() {
    trap - EXIT
    trap '' INT TERM HUP PIPE
    # Nothing may cut it short, not even a terminal that is gone (its writes
    # fail) or a pipe whose reader Ctrl-C ended (`run-local.sh | tee log`:
    # without PIPE ignored, the first echo below would end this shell and
    # leave the broker running).
    set +e
    echo "run-local: stopping"
    # The HMI, the train, the service (whose last document and message still
    # reach VT and the shore), then VT, SDiag, the shore consumer, the broker.
    for pid in "$hmi" "$train" "$service" "$link" "$sink" "$sdiag" "$shore"; do
      [ -n "$pid" ] || continue
      end_process "$pid" 30
    done
    unprivileged bash "$ROOT/scripts/artemis.sh" stop || true
    echo "run-local: stopped; files are in $RUN_DIR"
  }
  hmi="" train="" service="" link="" sink="" sdiag="" shore=""
  trap stop INT TERM HUP EXIT
  # None of them needs root: started as root, they run as an unprivileged user.
  unprivileged() {
    if [ -n "$RUN_AS" ]; then
      HOME="$RUN_DIR" setpriv --reuid="$RUN_AS" --regid="$(id -g "$RUN_AS")" --clear-groups -- "$@"
    else
      "$@"
    fi
  }
  # The same, replacing the calling (background) shell, so that $! is the
  # program's own pid and the stop ends the program, not a shell around it.
  unprivileged_exec() {
    if [ -n "$RUN_AS" ]; then
      HOME="$RUN_DIR" exec setpriv --reuid="$RUN_AS" --regid="$(id -g "$RUN_AS")" --clear-groups -- "$@"
    else
      exec "$@"
    fi
  }

  # The shore: a throw-away broker of this run only (its own state directory
  # and port, beside any broker of the tests), and a consumer subscribed to
  # the train's measurements topic before the service sends anything.
  echo "run-local: starting the AMQP broker (takes a few seconds)"
  export ARTEMIS_PORT=15672 ARTEMIS_STATE_DIR="$RUN_DIR/artemis"
  unprivileged bash "$ROOT/scripts/artemis.sh" start
  # shellcheck source=/dev/null
  source "$ARTEMIS_STATE_DIR/test.env"
  # The JRU recorder sends to the source of configs/local.yml. The train
  # leaves out the gateway's status frame: some of its variables (ENUM8,
  # BOOLEAN8, ANTIVALENT8) cannot be decoded, and the measurements retriever
  # would log "Could not parse frame variables" at error level every 10 s,
  # which a newcomer takes for a fault (the retriever's tests show that case).
  frames=$("$BUILD_DIR/tools/simtrain/simtrain" --baseline "$BASELINE" --list |
    awk '$1 != "ETH_GW_MVB_STS_M" { print $1 }' | paste -sd, -)
  train_args=(--only "$frames" --jru JRU_CAB1=239.192.20.1:20001)
  if [ "$BRIDGE" = 1 ]; then
    export QUIL_RSU_ZTR_MULTICAST_BRIDGE_DISABLED=false
    train_args+=(--bridge "$DPX_TEST_AMQP_URL"
                 --bridge-address "pubsub/quil/onboard/$QUIL_RSU_NR/ethpd"
                 --bridge-user "$DPX_TEST_AMQP_USER" --bridge-password "$DPX_TEST_AMQP_PASSWORD")
  fi
  SHORESINK_PASSWORD="$DPX_TEST_AMQP_PASSWORD" unprivileged_exec "$BUILD_DIR/tools/shoresink/shoresink" \
    --url "$DPX_TEST_AMQP_URL" --user "$DPX_TEST_AMQP_USER" \
    --file "$RUN_DIR/shore-messages.jsonl" \
    "pubsub/quil/toshore/$QUIL_RSU_NR/dpx/measurements.v1" \
    "pubsub/quil/toshore/$QUIL_RSU_NR/dpx/counters.v1" \
    "pubsub/quil/toshore/$QUIL_RSU_NR/dpx/events.v1" \
    "pubsub/quil/toshore/$QUIL_RSU_NR/jru-data.v1" > >(prefix "shore") 2>&1 &
  shore=$!

  # SDiag: the vargroup of the counters and the open events.
  unprivileged_exec "$BUILD_DIR/tools/sdiagsim/sdiagsim" --listen 127.0.0.1:18081 \
    > >(prefix "SDiag") 2>&1 &
  sdiag=$!
  unprivileged_exec "$BUILD_DIR/tools/vtsink/vtsink" --listen 127.0.0.1:18080 --summary \
    --file "$RUN_DIR/vt-documents.jsonl" > >(prefix "VT   ") 2>&1 &
  sink=$!
  # The service reaches the shore through a relay that cuts the link once, a
  # minute after the start, for 20 s.
  unprivileged_exec "$BUILD_DIR/tools/tcprelay/tcprelay" --listen 15673 --to 15672 \
    --cut-after 60 --cut-for 20 > >(prefix "link ") 2>&1 &
  link=$!
  AMQP_URL=amqp://127.0.0.1:15673 \
    AMQP_CREDENTIAL="$DPX_TEST_AMQP_USER" AMQP_SECRET="$DPX_TEST_AMQP_PASSWORD" \
    unprivileged_exec "$BUILD_DIR/cmd/dpx_ztr/dpx_ztr" --config "$ROOT/configs/local.yml" > >(prefix "dpx  ") 2>&1 &
  service=$!
  unprivileged_exec "$BUILD_DIR/tools/simtrain/simtrain" --baseline "$BASELINE" --rate "$RATE" --stats 30 \
    "${train_args[@]}" > >(prefix "train") 2>&1 &
  train=$!
  # An HMI uploads a priority-alarm file once the service is up, as the
  # on-board HMIs do: two events reach VT and the shore. A second file comes
  # while the link to the shore is cut: its events reach the shore after it.
  # (A stop while it waits ends the sleep too.)
  (
    trap 'kill $! 2>/dev/null; exit 0' INT TERM HUP
    sleep 15 &
    wait $!
    unprivileged "$BUILD_DIR/tools/hmiupload/hmiupload" \
      --url http://127.0.0.1:18082/v1/ztrpriorityalarms \
      E100:1:1:A E101:2:0:B:2024-05-01T12:30:45.123:47.37,8.54
    sleep 55 &
    wait $!
    unprivileged_exec "$BUILD_DIR/tools/hmiupload/hmiupload" \
      --url http://127.0.0.1:18082/v1/ztrpriorityalarms \
      E102:3:1:A E103:4:1:C
  ) > >(prefix "HMI  ") 2>&1 &
  hmi=$!

  # --- Prometheus and the ports into this namespace ---------------------------
  # Prometheus scrapes the service every second with the packaged alert rules
  # (start_prometheus of scripts/lib/train-peers.sh); the status page and
  # Prometheus's UI reach the machine through Unix sockets in the run
  # directory, which the bridges outside turn into local ports. All of them
  # end with this shell (parent-death signal).
  # (The peers' functions run the programs as RUN_AS as the ones above do.)
  OUT="$RUN_DIR"
  # shellcheck source=lib/train-peers.sh
  source "$ROOT/scripts/lib/train-peers.sh"
  PROMETHEUS_LISTEN=127.0.0.1:19090 start_prometheus
  for bridge in "status.sock tcp:127.0.0.1:18082" "prometheus.sock tcp:127.0.0.1:19090"; do
    read -r sock target <<< "$bridge"
    python3 "$ROOT/scripts/lib/portbridge.py" "unix:$RUN_DIR/$sock" "$target" \
      >> "$RUN_DIR/portbridge.log" 2>&1 &
  done
  # Ends when the first of them ends (or on Ctrl-C); then the rest are stopped.
  wait -n "$sink" "$service" "$train" "$sdiag" "$shore" "$link" || true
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
if [ "$BUILD" = 1 ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DDPX_PACKAGES= -DDPX_TESTS=OFF -DDPX_BENCHMARKS=OFF
  ninja -C "$BUILD_DIR" -j "${JOBS:-$(nproc)}" dpx_ztr simtrain vtsink sdiagsim shoresink hmiupload tcprelay
fi
# The broker's distribution (needs the network once; kept in build/artemis).
bash "$ROOT/scripts/artemis.sh" fetch

RUN_DIR="${RUN_DIR:-$(mktemp -d /tmp/dpx_ztr-local.XXXXXX)}"
mkdir -p "$RUN_DIR/spool" "$RUN_DIR/outbox"
echo "run-local: baseline $BASELINE, rate x$RATE, frames by $([ "$BRIDGE" = 1 ] && echo "the AMQP bridge" || echo "UDP"), run directory $RUN_DIR"
echo "run-local: Ctrl-C stops everything"

export QUIL_RSU_TYPE=ZTR
export QUIL_RSU_NR="${RSU_NR:-4711}"
export DPX_ZTR__CHAINMONITORING__SPOOL_DIRECTORY="$RUN_DIR/spool"
export DPX_ZTR__OUTBOX__DIRECTORY="$RUN_DIR/outbox"
export BUILD_DIR ROOT

# The status page and Prometheus's UI, forwarded from the namespace (see
# the bridges inside); they end with the run.
STATUS_PORT="${STATUS_PORT:-18082}" PROMETHEUS_PORT="${PROMETHEUS_PORT:-19090}"
python3 "$ROOT/scripts/lib/portbridge.py" "tcp:127.0.0.1:$STATUS_PORT" "unix:$RUN_DIR/status.sock" \
  >> "$RUN_DIR/portbridge.log" 2>&1 &
python3 "$ROOT/scripts/lib/portbridge.py" "tcp:127.0.0.1:$PROMETHEUS_PORT" "unix:$RUN_DIR/prometheus.sock" \
  >> "$RUN_DIR/portbridge.log" 2>&1 &
echo "run-local: status page  http://127.0.0.1:$STATUS_PORT/"
echo "run-local: Prometheus   http://127.0.0.1:$PROMETHEUS_PORT/ (alerts: /alerts)"

# A private network namespace: as root directly, otherwise inside a user
# namespace of our own (no sudo needed).
if [ "$(id -u)" -eq 0 ]; then
  chown -R nobody "$RUN_DIR"
  exec unshare -n "$0" --inside "$BASELINE" "$RATE" "$RUN_DIR" nobody "$BRIDGE"
else
  exec unshare -rn "$0" --inside "$BASELINE" "$RATE" "$RUN_DIR" "" "$BRIDGE"
fi
