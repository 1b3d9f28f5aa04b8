# Starts the pieces of a train on one machine inside a private network
# namespace: the broker, the shore consumer, SDiag, VT, the service and the
# simulated train. Sourced by scripts/soak.sh and scripts/fault-loops.sh.
#
# Expects ROOT (the checkout), BUILD_DIR (the built programs), OUT (the run's
# directory: logs and received files go there) and RUN_AS (a user to run as
# when started as root, or empty). The start_* functions run their program in
# the background and leave its pid in a variable or file named below.

# Outside the namespace: builds the programs into BUILD_DIR (unless BUILD is
# 0), fetches the broker, makes the run's directory (OUT, by default a new
# one named after the first argument) and exports what the inside needs.
peers_prepare() {
  cd "$ROOT"
  if [ "${BUILD:-1}" = 1 ]; then
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DDPX_PACKAGES= -DDPX_TESTS=OFF -DDPX_BENCHMARKS=OFF > /dev/null
    ninja -C "$BUILD_DIR" -j "${JOBS:-$(nproc)}" dpx_ztr simtrain vtsink sdiagsim shoresink hmiupload
  fi
  bash "$ROOT/scripts/artemis.sh" fetch
  OUT="${OUT:-$(mktemp -d "/tmp/dpx_ztr-$1.XXXXXX")}"
  mkdir -p "$OUT/spool" "$OUT/outbox"
  OUT="$(cd "$OUT" && pwd)"
  export QUIL_RSU_TYPE=ZTR QUIL_RSU_NR="${RSU_NR:-4711}"
  export DPX_ZTR__CHAINMONITORING__SPOOL_DIRECTORY="$OUT/spool"
  export DPX_ZTR__OUTBOX__DIRECTORY="$OUT/outbox"
  export BUILD_DIR ROOT
}

# Runs "SCRIPT --inside OUT RUN_AS ARG..." in a private network namespace:
# as root, with the programs run as nobody; otherwise in a user namespace of
# our own. Returns the script's status.
peers_enter() {
  local script=$1
  shift
  if [ "$(id -u)" -eq 0 ]; then
    chown -R nobody "$OUT"
    unshare -n "$script" --inside "$OUT" nobody "$@"
  else
    unshare -rn "$script" --inside "$OUT" "" "$@"
  fi
}

# Loopback carries the multicast groups.
peers_network() {
  ip link set lo up
  ip route add 224.0.0.0/4 dev lo
}

# Runs a command as RUN_AS (as it is when RUN_AS is empty).
unprivileged() {
  if [ -n "$RUN_AS" ]; then
    HOME="$OUT" setpriv --reuid="$RUN_AS" --regid="$(id -g "$RUN_AS")" --clear-groups -- "$@"
  else
    "$@"
  fi
}

# The same, replacing the calling (background) shell, so that $! is the
# program's own pid.
unprivileged_exec() {
  if [ -n "$RUN_AS" ]; then
    HOME="$OUT" exec setpriv --reuid="$RUN_AS" --regid="$(id -g "$RUN_AS")" --clear-groups -- "$@"
  else
    exec "$@"
  fi
}

# A throw-away broker on 127.0.0.1:15672 (configs/local.yml); sets the
# DPX_TEST_AMQP_* variables.
start_broker() {
  export ARTEMIS_PORT=15672 ARTEMIS_STATE_DIR="$OUT/artemis" ARTEMIS_START_SECONDS=180
  unprivileged bash "$ROOT/scripts/artemis.sh" start >> "$OUT/artemis.log" 2>&1
  # shellcheck source=/dev/null
  source "$ARTEMIS_STATE_DIR/test.env"
}
restart_broker() { unprivileged bash "$ROOT/scripts/artemis.sh" restart >> "$OUT/artemis.log" 2>&1; }
# The broker's process ends; start_broker runs the same broker again.
halt_broker() { unprivileged bash "$ROOT/scripts/artemis.sh" halt >> "$OUT/artemis.log" 2>&1 || true; }
stop_broker() { unprivileged bash "$ROOT/scripts/artemis.sh" stop >> "$OUT/artemis.log" 2>&1 || true; }
broker_pid() { cat "$OUT/artemis/broker.pid"; }

# Everything the service sends to the shore, one JSON line per message in
# $OUT/shore.jsonl; pid in $shore. With SHORE_DURABLE set the subscriptions
# are durable under that container id: the broker keeps what comes for the
# shore while it restarts.
start_shore() {
  SHORESINK_PASSWORD="$DPX_TEST_AMQP_PASSWORD" unprivileged_exec "$BUILD_DIR/tools/shoresink/shoresink" \
    --quiet --url "$DPX_TEST_AMQP_URL" --user "$DPX_TEST_AMQP_USER" --file "$OUT/shore.jsonl" \
    ${SHORE_DURABLE:+--durable "$SHORE_DURABLE"} \
    "pubsub/quil/toshore/$QUIL_RSU_NR/dpx/measurements.v1" \
    "pubsub/quil/toshore/$QUIL_RSU_NR/dpx/counters.v1" \
    "pubsub/quil/toshore/$QUIL_RSU_NR/dpx/events.v1" \
    "pubsub/quil/toshore/$QUIL_RSU_NR/jru-data.v1" >> "$OUT/shoresink.log" 2>&1 &
  shore=$!
}

# SDiag on 127.0.0.1:18081 (extra arguments go to sdiagsim); pid in
# $OUT/sdiag.pid.
start_sdiag() {
  unprivileged_exec "$BUILD_DIR/tools/sdiagsim/sdiagsim" --listen 127.0.0.1:18081 "$@" \
    >> "$OUT/sdiagsim.log" 2>&1 &
  echo $! > "$OUT/sdiag.pid"
}

# VT on 127.0.0.1:18080, every document one JSON line in $OUT/vt.jsonl; pid
# in $OUT/vt.pid.
start_vt() {
  unprivileged_exec "$BUILD_DIR/tools/vtsink/vtsink" --listen 127.0.0.1:18080 --quiet \
    --file "$OUT/vt.jsonl" >> "$OUT/vtsink.log" 2>&1 &
  echo $! > "$OUT/vt.pid"
}

# A misbehaving peer on ADDRESS in MODE (tools/badpeer); pid in FILE.
start_badpeer() {
  local address=$1 mode=$2 pidfile=$3
  unprivileged_exec python3 "$ROOT/tools/badpeer/badpeer.py" --listen "$address" --mode "$mode" \
    >> "$OUT/badpeer.log" 2>&1 &
  echo $! > "$pidfile"
}

# Ends the process whose pid is in FILE and waits for it.
stop_pidfile() {
  local pid
  pid=$(cat "$1" 2>/dev/null) || return 0
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -f "$1"
}

# The service with configs/local.yml (log appended to $OUT/dpx_ztr.log); pid
# in $service. With BRIDGE=1 it takes frames and JRU telegrams from the
# bridge, otherwise by UDP: the switch is given to every start, so that no
# start can miss it.
start_service() {
  local bridge_disabled=true
  [ "${BRIDGE:-0}" = 1 ] && bridge_disabled=false
  QUIL_RSU_ZTR_MULTICAST_BRIDGE_DISABLED=$bridge_disabled \
    AMQP_CREDENTIAL="$DPX_TEST_AMQP_USER" AMQP_SECRET="$DPX_TEST_AMQP_PASSWORD" \
    unprivileged_exec "$BUILD_DIR/cmd/dpx_ztr/dpx_ztr" --config "$ROOT/configs/local.yml" \
    >> "$OUT/dpx_ztr.log" 2>&1 &
  service=$!
}

# The simulated train at RATE times its nominal rate, with one JRU recorder;
# with BRIDGE=1 it also publishes to the bridge, which the service then reads.
# pid in $train.
start_train() {
  local rate=$1 args=(--jru JRU_CAB1=239.192.20.1:20001)
  if [ "${BRIDGE:-0}" = 1 ]; then
    args+=(--bridge "$DPX_TEST_AMQP_URL" --bridge-address "pubsub/quil/onboard/$QUIL_RSU_NR/ethpd"
           --bridge-user "$DPX_TEST_AMQP_USER" --bridge-password "$DPX_TEST_AMQP_PASSWORD")
  fi
  unprivileged_exec "$BUILD_DIR/tools/simtrain/simtrain" --rate "$rate" --stats 60 "${args[@]}" \
    >> "$OUT/simtrain.log" 2>&1 &
  train=$!
}

# Lines in a file (0 when it does not exist).
lines() { if [ -f "$1" ]; then wc -l < "$1"; else echo 0; fi; }

# The service's threads and open files: "THREADS FILES".
service_counts() {
  echo "$(awk '/^Threads:/ { print $2 }' "/proc/$service/status") $(find "/proc/$service/fd" -mindepth 1 -maxdepth 1 | wc -l)"
}

# The UDP sockets the service holds open (one per frame and JRU source when
# frames come by UDP, none when they come from the bridge).
service_udp_sockets() {
  local inodes
  inodes=$(find "/proc/$service/fd" -mindepth 1 -maxdepth 1 -lname 'socket:*' -printf '%l\n' \
    2>/dev/null | tr -dc '0-9\n' | tr '\n' ' ')
  awk -v mine=" $inodes " 'FNR > 1 && index(mine, " " $10 " ") { n++ } END { print n + 0 }' \
    "/proc/$service/net/udp" "/proc/$service/net/udp6"
}

# Checks that the service takes its frames the way BRIDGE says, by what it
# did (its JRU start-up line, which comes once the baseline is known) and by
# what it holds (UDP sockets); prints what it found, and is false when that
# is not the mode asked for.
check_frame_path() {
  local udp bridge_line udp_line
  udp=$(service_udp_sockets)
  bridge_line=$(grep -c 'jru multicast setup aborted - multicast bridge enabled' "$OUT/dpx_ztr.log" || true)
  udp_line=$(grep -c 'jru multicast bridge setup aborted - multicast bridge disabled' "$OUT/dpx_ztr.log" || true)
  if [ "${BRIDGE:-0}" = 1 ]; then
    echo "frames by the bridge asked for: $udp UDP sockets open, bridge start-up lines $bridge_line, UDP start-up lines $udp_line"
    [ "$udp" = 0 ] && [ "$bridge_line" -gt 0 ] && [ "$udp_line" = 0 ]
  else
    echo "frames by UDP asked for: $udp UDP sockets open, UDP start-up lines $udp_line, bridge start-up lines $bridge_line"
    [ "$udp" -gt 0 ] && [ "$udp_line" -gt 0 ] && [ "$bridge_line" = 0 ]
  fi
}

# The HTTP status of the service's /livez ("000" when nothing answered
# within the limit in seconds, default 5).
livez() { curl -s -o /dev/null -w '%{http_code}' --max-time "${1:-5}" http://127.0.0.1:18082/livez || true; }

# Prometheus scraping the service's metrics (127.0.0.1:19100) every second
# as the job "dpx_ztr", with the packaged alert rules, listening on
# PROMETHEUS_LISTEN (default 127.0.0.1:19090); its data under
# $OUT/prometheus, pid in $OUT/prometheus.pid. It ends with the shell that
# started it at the latest.
start_prometheus() {
  mkdir -p "$OUT/prometheus/data"
  cp "$ROOT/packaging/prometheus/dpx_ztr.rules.yml" "$OUT/prometheus/"
  cat > "$OUT/prometheus/prometheus.yml" <<PROM
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - $OUT/prometheus/dpx_ztr.rules.yml
scrape_configs:
  - job_name: dpx_ztr
    static_configs:
      - targets: ['127.0.0.1:19100']
PROM
  if [ -n "$RUN_AS" ]; then chown -R "$RUN_AS" "$OUT/prometheus"; fi
  unprivileged_exec setpriv --pdeathsig TERM -- prometheus --config.file="$OUT/prometheus/prometheus.yml" \
    --storage.tsdb.path="$OUT/prometheus/data" \
    --web.listen-address="${PROMETHEUS_LISTEN:-127.0.0.1:19090}" >> "$OUT/prometheus.log" 2>&1 &
  echo $! > "$OUT/prometheus.pid"
}

# Waits until Prometheus has scraped the service at least once, at most
# the given seconds (default 60); false when it has not.
await_prometheus_target() {
  local deadline=$(($(date +%s) + ${1:-60}))
  while [ "$(date +%s)" -lt "$deadline" ]; do
    if curl -sf --max-time 2 "http://${PROMETHEUS_LISTEN:-127.0.0.1:19090}/api/v1/query?query=up%7Bjob%3D%22dpx_ztr%22%7D%3D%3D1" |
      grep -q '"value"'; then
      return 0
    fi
    sleep 0.5
  done
  return 1
}
