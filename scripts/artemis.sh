#!/usr/bin/env bash
# A throw-away Apache ActiveMQ Artemis broker for the AMQP tests.
#
#   scripts/artemis.sh fetch   downloads the binary distribution through Maven
#                              (needs Maven Central; run before entering a
#                              private network namespace)
#   scripts/artemis.sh start   creates a fresh broker instance in a temporary
#                              directory, AMQP on 127.0.0.1:${ARTEMIS_PORT:-5672},
#                              starts it, waits until the port answers and writes
#                              build/artemis/test.env
#   scripts/artemis.sh stop    stops the broker started by `start` (by its pid)
#                              and removes its instance directory
#   scripts/artemis.sh restart stop, then start (same user, same port)
#   scripts/artemis.sh halt    stops the broker's process but keeps its
#                              instance: the next `start` runs the same broker
#                              again, with what its journal holds
#
# ARTEMIS_PORT (default 5672) and ARTEMIS_STATE_DIR (default build/artemis)
# select another broker beside the default one; ARTEMIS_DIST_DIR is where the
# distribution is kept (default build/artemis).
# The broker keeps nothing between runs: every `start` creates a new instance.
set -euo pipefail

ARTEMIS_VERSION="${ARTEMIS_VERSION:-2.40.0}"
SCRIPT_PATH="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"
REPO_ROOT="$(cd "$(dirname "$SCRIPT_PATH")/.." && pwd)"
# Where the distribution is kept, and where one broker's pid, instance path and
# env file are (another state directory and port give a second broker).
DIST_DIR="${ARTEMIS_DIST_DIR:-$REPO_ROOT/build/artemis}"
STATE_DIR="${ARTEMIS_STATE_DIR:-$DIST_DIR}"
DIST_TGZ="$DIST_DIR/apache-artemis-$ARTEMIS_VERSION-bin.tar.gz"
HOME_DIR="$DIST_DIR/apache-artemis-$ARTEMIS_VERSION"
PID_FILE="$STATE_DIR/broker.pid"
INSTANCE_FILE="$STATE_DIR/instance.path"
ENV_FILE="$STATE_DIR/test.env"
PORT="${ARTEMIS_PORT:-5672}"
# How long a start may take before it counts as failed (a loaded machine
# needs longer).
START_SECONDS="${ARTEMIS_START_SECONDS:-60}"
TEST_USER="dpx-test"
# A throw-away credential for the broker of the tests only.
TEST_PASSWORD="${ARTEMIS_TEST_PASSWORD:-dpx-test-secret}"

log() { echo "artemis.sh: $*" >&2; }

fetch() {
  mkdir -p "$DIST_DIR"
  if [ -x "$HOME_DIR/bin/artemis" ]; then
    return 0
  fi
  if [ ! -s "$DIST_TGZ" ]; then
    log "fetching apache-artemis $ARTEMIS_VERSION through Maven"
    mvn -B -q org.apache.maven.plugins:maven-dependency-plugin:3.6.1:copy \
      -Dartifact="org.apache.activemq:apache-artemis:$ARTEMIS_VERSION:tar.gz:bin" \
      -DoutputDirectory="$DIST_DIR" -Dmdep.overWriteIfNewer=true >&2
  fi
  tar -xzf "$DIST_TGZ" -C "$DIST_DIR"
  [ -x "$HOME_DIR/bin/artemis" ] || { log "unpacked distribution has no bin/artemis"; exit 1; }
}

port_open() {
  (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null
}

running_pid() {
  if [ -s "$PID_FILE" ]; then
    local pid
    pid="$(cat "$PID_FILE")"
    if kill -0 "$pid" 2>/dev/null; then
      echo "$pid"
      return 0
    fi
  fi
  return 1
}

start() {
  [ -x "$HOME_DIR/bin/artemis" ] || fetch
  mkdir -p "$STATE_DIR"
  if running_pid >/dev/null; then
    log "already running (pid $(running_pid))"
    write_env
    return 0
  fi
  if port_open; then
    log "port $PORT on 127.0.0.1 is taken by something else"
    exit 1
  fi
  local instance
  if [ -s "$INSTANCE_FILE" ] && [ -x "$(cat "$INSTANCE_FILE")/bin/artemis" ]; then
    instance="$(cat "$INSTANCE_FILE")"
    launch "$instance"
    return 0
  fi
  instance="$(mktemp -d "${TMPDIR:-/tmp}/dpx-artemis.XXXXXX")"
  echo "$instance" >"$INSTANCE_FILE"
  "$HOME_DIR/bin/artemis" create "$instance" --silent --force \
    --user "$TEST_USER" --password "$TEST_PASSWORD" --require-login \
    --host 127.0.0.1 --http-host 127.0.0.1 --no-web \
    --no-autotune --no-fsync --no-hornetq-acceptor --no-mqtt-acceptor --no-stomp-acceptor \
    --nio --java-memory 512M >"$STATE_DIR/create.log" 2>&1 || {
    log "broker creation failed:"
    cat "$STATE_DIR/create.log" >&2
    exit 1
  }
  configure_instance "$instance"
  launch "$instance"
}

# Runs the broker of an instance and waits until its port answers.
launch() {
  local instance="$1"
  # setsid: the broker outlives this script and is stopped by its pid.
  setsid "$instance/bin/artemis" run >>"$STATE_DIR/broker.log" 2>&1 </dev/null &
  echo $! >"$PID_FILE"
  local waited=0
  until port_open; do
    if ! running_pid >/dev/null; then
      log "broker ended during start-up:"
      tail -n 40 "$STATE_DIR/broker.log" >&2
      exit 1
    fi
    sleep 0.2
    waited=$((waited + 1))
    if [ "$waited" -gt $((START_SECONDS * 5)) ]; then
      log "broker did not open port $PORT within $START_SECONDS s"
      stop
      exit 1
    fi
  done
  write_env
  log "running (pid $(cat "$PID_FILE")) on amqp://127.0.0.1:$PORT"
}

# One AMQP acceptor on loopback only; addresses are created on first use, so
# "pubsub/quil/toshore/..." works without configuration.
configure_instance() {
  local broker_xml="$1/etc/broker.xml"
  python3 - "$broker_xml" "$PORT" <<'EOF'
import re, sys
path, port = sys.argv[1], sys.argv[2]
text = open(path).read()
acceptor = (
    '<acceptor name="amqp">tcp://127.0.0.1:%s?tcpSendBufferSize=1048576;'
    'tcpReceiveBufferSize=1048576;protocols=AMQP;useEpoll=false;'
    'amqpCredits=1000;amqpLowCredits=300;amqpDuplicateDetection=true;'
    'supportAdvisory=false;suppressInternalManagementObjects=true</acceptor>' % port)
text, n = re.subn(r'<acceptors>.*?</acceptors>',
                  '<acceptors>\n         %s\n      </acceptors>' % acceptor, text, flags=re.S)
if n != 1:
    sys.exit("broker.xml has no <acceptors> section")
open(path, 'w').write(text)
EOF
}

write_env() {
  cat >"$ENV_FILE" <<EOF
export DPX_TEST_AMQP_URL=amqp://127.0.0.1:$PORT
export DPX_TEST_AMQP_USER=$TEST_USER
export DPX_TEST_AMQP_PASSWORD=$TEST_PASSWORD
export DPX_TEST_ARTEMIS=$SCRIPT_PATH
EOF
}

# Ends the broker's process (by its pid).
halt() {
  local pid
  if pid="$(running_pid)"; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      log "broker $pid did not stop in 10 s, killing it"
      kill -9 "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$PID_FILE"
}

stop() {
  halt
  if [ -s "$INSTANCE_FILE" ]; then
    local instance
    instance="$(cat "$INSTANCE_FILE")"
    case "$instance" in
      "${TMPDIR:-/tmp}"/dpx-artemis.*) rm -rf "$instance" ;;
    esac
    rm -f "$INSTANCE_FILE"
  fi
}

case "${1:-}" in
  fetch) fetch ;;
  start) start ;;
  stop) stop ;;
  restart) stop; start ;;
  halt) halt ;;
  *)
    echo "usage: $0 fetch|start|stop|restart|halt" >&2
    exit 2
    ;;
esac
