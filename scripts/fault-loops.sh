#!/usr/bin/env bash
# Fault loops: dpx_ztr meets the faults of a train's network again and again,
# on loopback in a private network namespace, and must come out healthy.
#
#   scripts/fault-loops.sh [--quick] [--out DIR] [--no-build] [LOOP...]
#
# Loops (all of them when none is named):
#   sigterm         the service is started and sent SIGTERM at a random moment
#                   of its first 3 s, 50 times: it must end with status 0
#                   within 10 s every time
#   broker-restart  the broker is stopped and started 100 times while the
#                   service sends measurements, JRU telegrams and events
#   broker-freeze   the broker is frozen (SIGSTOP) for 25 s, longer than the
#                   connection's idle time-out, then let go, 10 times
#   vt              VT answers nothing, then slowly, then garbage, each for
#                   3 minutes, then comes back
#   sdiag           the same for SDiag
#   uploads-blocked HMI uploads arrive while the alarm handler is blocked
#                   (the broker frozen and VT silent); then everything comes back
#   power-cut       while the broker is away, the service is killed (SIGKILL) at
#                   a random moment and started again with the broker, 50 times
#
# --quick runs few rounds and short faults (sigterm 8 times, 4 broker restarts,
# 1 freeze, faults of 20 s, 2 power cuts): what the test command runs.
#
# After every loop the service must be alive and answer /livez with 200
# within 2 s, and within 75 s have no more threads or open files than before
# the loop (beyond a margin of 4 threads and 8 files for pooled connections
# and spare HTTP workers). Every
# fault must also end with the service delivering again: the time from the
# end of the fault to the next message the shore (or VT, or SDiag) receives
# is the time to resume, reported per loop as median and worst. The
# uploads-blocked loop also checks that every upload is answered (with 200
# once the handler takes documents again) and that the events of uploads
# accepted after the fault reach VT and the shore.
#
# JRU telegrams and alarm events wait in the service's outbox while the shore
# is away. After the broker-restart, broker-freeze and power-cut loops every
# telegram and event the service took must have reached the shore: per run of
# the service the numbers 1, 2, 3, ... without a hole (scripts/lib/shore-once.py;
# the shore's subscriptions are durable, so that the broker keeps what comes
# while it restarts). Copies are counted and shown: after its restart the
# broker gives the durable subscription again what it had not recorded as
# taken, and such a copy looks like a message sent twice. After a power cut, what the
# outbox held for longer than its sync interval (1 s) before the kill must
# have arrived.
#
# Output: a line "faults LOOP: ..." per loop, then "faults: passed" or
# "faults: FAILED"; logs in DIR (default: a new temporary directory).
#
# Environment: BUILD_DIR (default build/soak; built unless --no-build), JOBS,
# BRIDGE (1: frames and JRU telegrams come through the AMQP bridge, as with
# scripts/soak.sh --bridge; the loops fail at the start when the service
# takes them otherwise).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build/soak}"
ALL_LOOPS=(sigterm broker-restart broker-freeze vt sdiag uploads-blocked power-cut)

usage() {
  awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "${BASH_SOURCE[0]}"
}

# --- inside the namespace -----------------------------------------------------
if [ "${1:-}" = "--inside" ]; then
  shift
  OUT="$1" RUN_AS="$2" QUICK="$3"
  shift 3
  LOOPS=("$@")
  # shellcheck source=lib/train-peers.sh
  source "$ROOT/scripts/lib/train-peers.sh"

  if [ "$QUICK" = 1 ]; then
    SIGTERM_ROUNDS=8 RESTARTS=4 FREEZES=1 FAULT_SECONDS=20 POWER_CUTS=2
  else
    SIGTERM_ROUNDS=50 RESTARTS=100 FREEZES=10 FAULT_SECONDS=180 POWER_CUTS=50
  fi
  export SHORE_DURABLE=dpx-faults-shore
  RESUME_LIMIT=90
  train="" service="" shore=""
  failed=0

  stop_all() {
    trap - INT TERM EXIT
    [ -n "$uploader" ] && kill "$uploader" 2>/dev/null
    [ -f "$OUT/artemis/broker.pid" ] && kill -CONT "$(broker_pid)" 2>/dev/null
    for pid in "$train" "$service"; do
      [ -n "$pid" ] || continue
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    done
    stop_pidfile "$OUT/vt.pid"
    stop_pidfile "$OUT/sdiag.pid"
    [ -n "$shore" ] && { kill -TERM "$shore" 2>/dev/null; wait "$shore" 2>/dev/null || true; }
    stop_broker
    # Whatever a fault left running.
    pkill -TERM -P $$ 2>/dev/null || true
  }
  uploader=""
  trap stop_all INT TERM EXIT

  fail() { echo "faults $1: FAILED, $2"; failed=1; }
  now_ms() { echo $(($(date +%s%N) / 1000000)); }
  # What each peer has received so far.
  count_shore() { lines "$OUT/shore.jsonl"; }
  count_vt() { lines "$OUT/vt.jsonl"; }
  count_sdiag() { grep -c ' /sdiag/' "$OUT/sdiagsim.log" || true; }
  # Waits until the count (count_shore, count_vt or count_sdiag) is above the
  # given one; prints the milliseconds waited, or fails after RESUME_LIMIT
  # seconds.
  wait_growth() {
    local count=$1 before=$2 t0 limit
    t0=$(now_ms)
    limit=$((t0 + RESUME_LIMIT * 1000))
    while [ "$($count)" -le "$before" ]; do
      [ "$(now_ms)" -gt "$limit" ] && return 1
      sleep 0.1
    done
    echo $(($(now_ms) - t0))
  }
  # "median, 90th percentile and worst" of milliseconds, in seconds.
  summary() {
    printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END {
      if (NR == 0) { print "none"; exit }
      printf "median %.1f s, 90 %% %.1f s, worst %.1f s", v[int((NR + 1) / 2)] / 1000,
        v[int((NR * 9 + 9) / 10)] / 1000, v[NR] / 1000 }'
  }
  # Every start of the service, for telling its runs apart at the shore.
  start_counted_service() {
    start_service
    now_ms >> "$OUT/service-starts.txt"
  }
  # Messages the outbox holds for a stream ("shore_jru", "shore_events"), from
  # /infoz; empty when the service does not answer.
  held() {
    curl -s --max-time 2 http://127.0.0.1:18082/infoz |
      python3 -c 'import json, sys; print(json.load(sys.stdin)["outbox"][sys.argv[1]]["messages"])' "$1" 2>/dev/null
  }
  # Waits (up to RESUME_LIMIT s) until the outbox has sent what it held.
  drained() {
    local t_end=$(($(date +%s) + RESUME_LIMIT)) jru events
    while [ "$(date +%s)" -lt "$t_end" ]; do
      jru=$(held shore_jru) events=$(held shore_events)
      [ "${jru:-1}" -le 1 ] && [ "${events:-1}" = 0 ] && return 0
      sleep 0.5
    done
    return 1
  }
  # Every telegram and event at the shore exactly once (per run, in order);
  # with a file of requirements, also what each run must have delivered.
  check_once() {
    local loop=$1 line
    drained || fail "$loop" "the outbox did not drain within $RESUME_LIMIT s"
    sleep 2  # the last messages reach the shore's file
    if ! python3 "$ROOT/scripts/lib/shore-once.py" "$OUT/shore.jsonl" "$OUT/service-starts.txt" \
      ${2:+"$2"} > "$OUT/once-$loop.txt"; then
      fail "$loop" "not every telegram and event reached the shore: $(paste -sd';' "$OUT/once-$loop.txt")"
    fi
    while read -r line; do echo "faults $loop: $line"; done < "$OUT/once-$loop.txt"
  }

  # The service is alive and its threads and open files did not grow.
  healthy() {
    local loop=$1 counts threads files code
    if ! kill -0 "$service" 2>/dev/null; then fail "$loop" "the service ended"; return; fi
    code=$(livez 2)
    [ "$code" = 200 ] || fail "$loop" "/livez answered $code"
    # Connections closed by the peers' faults take a moment to go, and idle
    # HTTP workers end after a minute.
    local until=$(($(date +%s) + 75))
    while true; do
      read -r threads files < <(service_counts)
      [ "$threads" -le $((base_threads + 4)) ] && [ "$files" -le $((base_files + 8)) ] && break
      [ "$(date +%s)" -ge "$until" ] && break
      sleep 1
    done
    [ "$threads" -le $((base_threads + 4)) ] || fail "$loop" "threads grew from $base_threads to $threads"
    [ "$files" -le $((base_files + 8)) ] || fail "$loop" "open files grew from $base_files to $files"
    { ls -l "/proc/$service/fd"; ss -tanp; ss -xanp; } > "$OUT/files-after-$loop.txt" 2>&1 || true
    echo "faults $loop: service healthy, $threads threads (before: $base_threads), $files open files (before: $base_files)"
  }
  start_uploads() {
    (
      n=0
      while true; do
        n=$((n + 1))
        "$BUILD_DIR/tools/hmiupload/hmiupload" --url http://127.0.0.1:18082/v1/ztrpriorityalarms \
          "L$n:1:1:A" >> "$OUT/hmiupload.log" 2>&1 || true
        sleep 2
      done
    ) &
    uploader=$!
  }
  stop_uploads() { kill "$uploader" 2>/dev/null; wait "$uploader" 2>/dev/null || true; uploader=""; }

  peers_network
  start_broker
  start_shore
  start_sdiag
  start_vt

  # -- sigterm: before the train runs, so that start-ups differ in what they
  # -- have reached (connections, waiting for the baseline, receiving).
  run_sigterm() {
    local i delay t0 rc stops=() ok=0 early=0 logged
    start_train 1
    for i in $(seq 1 "$SIGTERM_ROUNDS"); do
      delay=$((RANDOM % 3000))
      logged=$(lines "$OUT/dpx_ztr.log")
      start_counted_service
      # From the moment the service's own program runs (not the setpriv
      # before it).
      until [ "$(cat "/proc/$service/comm" 2>/dev/null)" = dpx_ztr ] || ! kill -0 "$service" 2>/dev/null; do
        sleep 0.001
      done
      sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
      t0=$(now_ms)
      kill -TERM "$service"
      rc=0
      # Ended: gone, or a zombie waiting for us.
      until [ "$(awk '{ print $3 }' "/proc/$service/stat" 2>/dev/null || echo Z)" = Z ]; do
        [ "$(now_ms)" -gt $((t0 + 10000)) ] && { rc=124; break; }
        sleep 0.02
      done
      stops+=($(($(now_ms) - t0)))
      echo "$i,$delay,${stops[-1]}" >> "$OUT/sigterm.csv"
      if [ "$rc" = 124 ]; then
        fail sigterm "round $i (SIGTERM after $delay ms) did not end within 10 s"
        kill -KILL "$service" 2>/dev/null || true
      fi
      wait "$service" || rc=$?
      if [ "$rc" = 0 ]; then
        ok=$((ok + 1))
      elif [ "$rc" = 143 ] && [ "$(lines "$OUT/dpx_ztr.log")" = "$logged" ]; then
        # The signal came while the program was still being loaded, before
        # its first line: nothing had started, and SIGTERM ended it as it
        # ends any program (a clean stop for systemd).
        early=$((early + 1))
      else
        fail sigterm "round $i (SIGTERM after $delay ms) ended with status $rc"
      fi
    done
    service=""
    echo "faults sigterm: $ok of $SIGTERM_ROUNDS start-ups ended with status 0, $early ended by the signal before their first log line; time to stop $(summary "${stops[@]}")"
  }

  # The service under a running train, with its reference counts.
  start_running_service() {
    [ -n "$train" ] || start_train 1
    start_counted_service
    local waited
    if ! waited=$(wait_growth count_shore "$(count_shore)"); then
      fail start "the shore received nothing within $RESUME_LIMIT s of the start"
      return 1
    fi
    # Warm up: the vargroup, the first counters and open events.
    sleep 20
    read -r base_threads base_files < <(service_counts)
    echo "faults: service running (first shore message after $((waited / 1000)) s), $base_threads threads, $base_files open files"
    local found
    if found=$(check_frame_path); then
      echo "faults: $found"
    else
      fail start "the service did not take its frames as asked: $found"
      return 1
    fi
  }

  # The broker goes away and comes back ROUNDS times while HMIs upload: the
  # fault is "restart" (its process ended, and started again a second later) or
  # "freeze" (SIGSTOP for 25 s, longer than the connection's idle time-out).
  # Each round, the time from the broker's return to the shore's next message.
  run_broker_faults() {
    local fault=$1 rounds=$2 i before ms times=() lost=0 code
    start_uploads
    for i in $(seq 1 "$rounds"); do
      if [ "$fault" = restart ]; then
        halt_broker
        sleep 1
        before=$(count_shore)
        if ! start_broker; then
          fail "broker-$fault" "the broker did not start again in round $i"
          break
        fi
      else
        kill -STOP "$(broker_pid)"
        sleep 25
        code=$(livez 2)
        [ "$code" = 200 ] || fail "broker-$fault" "/livez answered $code while the broker was frozen"
        before=$(count_shore)
        kill -CONT "$(broker_pid)"
      fi
      if ms=$(wait_growth count_shore "$before"); then times+=("$ms"); else lost=$((lost + 1)); fi
      echo "$i,${ms:-lost}" >> "$OUT/broker-$fault.csv"
    done
    stop_uploads
    echo "faults broker-$fault: $rounds rounds, the shore received again after $(summary "${times[@]}")"
    [ "$lost" = 0 ] || fail "broker-$fault" "nothing reached the shore within $RESUME_LIMIT s in $lost rounds"
    check_once "broker-$fault"
    healthy "broker-$fault"
  }

  # Power cuts: the broker goes away, and at a random moment while it is away
  # the service is killed (SIGKILL) after its outbox held what it had for
  # longer than the sync interval; then the broker and the service start
  # again. Everything held before the kill must reach the shore.
  run_power_cut() {
    local i jru events held_jru held_events delay runs
    : > "$OUT/power-cut-required.txt"
    start_uploads
    for i in $(seq 1 "$POWER_CUTS"); do
      # What the run before left is sent first: what the outbox holds from
      # now on is this run's.
      drained || fail power-cut "the outbox did not drain before round $i"
      # ... and the shore consumer is back and has taken it: a telegram
      # (not durable) still waiting at the broker would go with its halt.
      wait_growth count_shore "$(count_shore)" > /dev/null ||
        fail power-cut "the shore received nothing before round $i"
      sleep 1
      halt_broker
      delay=$((1000 + RANDOM % 2000))
      sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
      # Nothing is sent now: what this run took is at the shore or held.
      read -r jru events < <(python3 "$ROOT/scripts/lib/shore-once.py" --last "$OUT/shore.jsonl" \
        "$OUT/service-starts.txt")
      runs=$(lines "$OUT/service-starts.txt")
      held_jru=$(held shore_jru) held_events=$(held shore_events)
      jru=$((jru + ${held_jru:-0})) events=$((events + ${held_events:-0}))
      sleep 1.2
      kill -KILL "$service" 2>/dev/null || true
      wait "$service" 2>/dev/null || true
      echo "$((runs - 1)) jru $jru" >> "$OUT/power-cut-required.txt"
      echo "$((runs - 1)) events $events" >> "$OUT/power-cut-required.txt"
      if ! start_broker; then
        fail power-cut "the broker did not start again in round $i"
        break
      fi
      start_counted_service
    done
    stop_uploads
    # The service is a new process now: its own counts, after its warm-up,
    # are what the health check compares with.
    sleep 20
    read -r base_threads base_files < <(service_counts)
    echo "faults power-cut: $POWER_CUTS kills while the broker was away"
    check_once power-cut "$OUT/power-cut-required.txt"
    healthy power-cut
  }

  # A peer (vt or sdiag) misbehaves in each mode for FAULT_SECONDS; /livez is
  # asked every 2 s meanwhile.
  run_peer_faults() {
    local peer=$1 address pidfile mode before ms times=() t_end worst=0 t0 took code
    if [ "$peer" = vt ]; then
      address=127.0.0.1:18080 pidfile="$OUT/vt.pid"
    else
      address=127.0.0.1:18081 pidfile="$OUT/sdiag.pid"
    fi
    for mode in silent slow garbage; do
      stop_pidfile "$pidfile"
      start_badpeer "$address" "$mode" "$pidfile"
      t_end=$(($(date +%s) + FAULT_SECONDS))
      while [ "$(date +%s)" -lt "$t_end" ]; do
        t0=$(now_ms)
        code=$(livez 2)
        took=$(($(now_ms) - t0))
        [ "$took" -gt "$worst" ] && worst=$took
        [ "$code" = 200 ] || fail "$peer" "/livez answered $code while $peer was $mode"
        sleep 2
      done
      stop_pidfile "$pidfile"
      before=$("count_$peer")
      if [ "$peer" = vt ]; then start_vt; else start_sdiag; fi
      if ms=$(wait_growth "count_$peer" "$before"); then
        times+=("$ms")
      else
        fail "$peer" "nothing reached $peer within $RESUME_LIMIT s after it was $mode"
      fi
    done
    echo "faults $peer: silent, slow and garbage for $FAULT_SECONDS s each; /livez worst $worst ms; $peer received again after $(summary "${times[@]}")"
    healthy "$peer"
  }

  run_uploads_blocked() {
    local i pids=() codes=() n=0 ok=0 t0 answered_ms=() late_ids=() id missing=0
    kill -STOP "$(broker_pid)"
    stop_pidfile "$OUT/vt.pid"
    start_badpeer 127.0.0.1:18080 silent "$OUT/vt.pid"
    # More uploads at once than the alarm queue holds.
    for i in $(seq 1 20); do
      (
        t0=$(now_ms)
        if "$BUILD_DIR/tools/hmiupload/hmiupload" --url http://127.0.0.1:18082/v1/ztrpriorityalarms \
          "B$i:1:1:A" "C$i:2:0:B" >> "$OUT/hmiupload.log" 2>&1; then
          echo "ok $(($(now_ms) - t0))" > "$OUT/blocked.$i"
        else
          echo "failed $(($(now_ms) - t0))" > "$OUT/blocked.$i"
        fi
      ) &
      pids+=($!)
    done
    sleep "$FAULT_SECONDS"
    code=$(livez 2)
    [ "$code" = 200 ] || fail uploads-blocked "/livez answered $code while the handler was blocked"
    kill -CONT "$(broker_pid)"
    stop_pidfile "$OUT/vt.pid"
    start_vt
    for pid in "${pids[@]}"; do wait "$pid" || true; done
    for i in $(seq 1 20); do
      read -r state ms < "$OUT/blocked.$i"
      [ "$state" = ok ] && ok=$((ok + 1))
      answered_ms+=("$ms")
    done
    echo "faults uploads-blocked: $ok of 20 uploads made while the handler was blocked answered 200; answered after $(summary "${answered_ms[@]}")"
    # Uploads made while blocked wait at most 5 s for room in the queue, then
    # are refused with 503 and Retry-After: every one is answered, none hangs.
    # After the fault every upload must get through, to VT and to the shore.
    for ms in "${answered_ms[@]}"; do
      [ "$ms" -le 10000 ] || fail uploads-blocked "an upload made while blocked was answered after $ms ms"
    done
    sleep 10
    for i in 1 2 3 4 5; do
      id="A$i"
      "$BUILD_DIR/tools/hmiupload/hmiupload" --url http://127.0.0.1:18082/v1/ztrpriorityalarms \
        "$id:1:1:A" >> "$OUT/hmiupload.log" 2>&1 || fail uploads-blocked "upload $id after the fault was refused"
      late_ids+=("$id")
    done
    sleep 10
    for id in "${late_ids[@]}"; do
      grep -q "\"${id}_1\"" "$OUT/vt.jsonl" || { fail uploads-blocked "event $id never reached VT"; missing=1; }
      grep -q "\"${id}_1\"" "$OUT/shore.jsonl" || { fail uploads-blocked "event $id never reached the shore"; missing=1; }
    done
    [ "$missing" = 0 ] && echo "faults uploads-blocked: the events of the 5 uploads after the fault reached VT and the shore"
    healthy uploads-blocked
  }

  for loop in "${LOOPS[@]}"; do
    case "$loop" in
      sigterm) run_sigterm ;;
      *)
        if [ -z "$service" ]; then start_running_service || break; fi
        case "$loop" in
          broker-restart) run_broker_faults restart "$RESTARTS" ;;
          broker-freeze) run_broker_faults freeze "$FREEZES" ;;
          vt) run_peer_faults vt ;;
          sdiag) run_peer_faults sdiag ;;
          uploads-blocked) run_uploads_blocked ;;
          power-cut) run_power_cut ;;
        esac
        ;;
    esac
  done
  stop_all
  exit "$failed"
fi

# --- outside ------------------------------------------------------------------
QUICK=0 OUT="" BUILD=1
LOOPS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) QUICK=1; shift ;;
    --out) OUT="$2"; shift 2 ;;
    --no-build) BUILD=0; shift ;;
    -h|--help) usage; exit 0 ;;
    -*) usage >&2; exit 2 ;;
    *)
      known=0
      for l in "${ALL_LOOPS[@]}"; do [ "$l" = "$1" ] && known=1; done
      [ "$known" = 1 ] || { echo "unknown loop '$1'; the loops are: ${ALL_LOOPS[*]}" >&2; exit 2; }
      LOOPS+=("$1"); shift ;;
  esac
done
[ "${#LOOPS[@]}" -gt 0 ] || LOOPS=("${ALL_LOOPS[@]}")

# shellcheck source=lib/train-peers.sh
source "$ROOT/scripts/lib/train-peers.sh"
peers_prepare faults
echo "faults: ${LOOPS[*]}$([ "$QUICK" = 1 ] && echo " (quick)"); output in $OUT"
status=0
peers_enter "$0" "$QUICK" "${LOOPS[@]}" || status=$?
if [ "$status" = 0 ]; then echo "faults: passed"; else echo "faults: FAILED (logs in $OUT)"; fi
exit "$status"
