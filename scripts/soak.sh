#!/usr/bin/env bash
# Soak run: dpx_ztr under a busy, unreliable train for MINUTES, with its
# memory, threads, open files and CPU sampled throughout.
#
#   scripts/soak.sh [options] MINUTES
#
#   --bridge            frames and JRU telegrams come through the AMQP bridge
#                       (the train also sends them by UDP); default: by UDP
#   --rate X            the train sends every frame X times as often as its
#                       period says (default 10)
#   --interval S        seconds between samples (default 30)
#   --warmup S          seconds before the reference samples (default: a quarter
#                       of the run, at least 90, at most 600: every periodic
#                       task of configs/local.yml, the slowest being the
#                       counters' minute, has then run once)
#   --rss-bound MIB     fail when RSS grows by more than this after the
#                       warm-up (default 4)
#   --broker-restart S  restart the broker every S seconds (default 600)
#   --vt-outage S       take VT away for 30 s every S seconds (default 300)
#   --upload S          an HMI uploads a priority-alarm file every S seconds
#                       (default 5)
#   --out DIR           where the samples, logs and plot go (default: a new
#                       temporary directory)
#   --no-build          use what BUILD_DIR holds
#
# Everything runs in a private network namespace: the service with
# configs/local.yml, the simulated train, the SDiag simulator, a VT sink, a
# throw-away Artemis broker and a shore consumer. Faults come on a schedule:
# the broker is stopped and started again, VT goes away for 30 s, and uploads
# arrive all the time. The faults end 90 s before the run does, so that the
# last samples show the service after it recovered.
#
# Output in DIR: samples.csv (one line per sample: seconds, RSS in KiB,
# threads, open files, CPU % of one core over the interval, VT documents,
# shore messages, uploads accepted), soak.png (the plot, when gnuplot is
# installed), faults.log, and every process's log. The last lines printed are
# the summary: RSS at the start, after the warm-up and at the end, the ranges
# of threads and open files, CPU, one line per hour.
#
# Fails (exit 1) when the service takes its frames otherwise than asked (with
# --bridge: a UDP socket open, or no sign of the bridge in its log), when the
# service dies, when RSS after the warm-up grows by more than the bound
# (medians of three samples at both ends), when threads or open files keep
# growing after the warm-up, or when VT or the shore received nothing in the
# last minute of the run. Threads and open files count as growing when the
# median of the last third of the samples after the warm-up is more than 8
# above that of the first third and the middle third lies above the first
# and below the last by more than 2 each: a leak grows all the time, while a
# connection or worker that is made once (the first use of a pooled HTTP
# handle, say) is one step, which passes.
#
# Environment: BUILD_DIR (default build/soak), JOBS (compile jobs).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build/soak}"

usage() {
  awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "${BASH_SOURCE[0]}"
}

# --- inside the namespace -----------------------------------------------------
if [ "${1:-}" = "--inside" ]; then
  shift
  OUT="$1" RUN_AS="$2" BRIDGE="$3" RATE="$4" DURATION="$5" INTERVAL="$6" \
    BROKER_EVERY="$7" VT_EVERY="$8" UPLOAD_EVERY="$9"
  # shellcheck source=lib/train-peers.sh
  source "$ROOT/scripts/lib/train-peers.sh"
  note() { echo "$(date +%s) $*" >> "$OUT/faults.log"; }

  loops=()
  stop_all() {
    trap - INT TERM EXIT
    for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${loops[@]}"; do wait "$pid" 2>/dev/null || true; done
    # The train first, then the service, then the peers.
    for pid in "$train" "$service"; do
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    done
    stop_pidfile "$OUT/vt.pid"
    stop_pidfile "$OUT/sdiag.pid"
    kill -TERM "$shore" 2>/dev/null || true
    wait "$shore" 2>/dev/null || true
    stop_broker
    # Whatever a fault left running.
    pkill -TERM -P $$ 2>/dev/null || true
  }
  train="" service="" shore=""
  trap stop_all INT TERM EXIT

  peers_network
  start_broker
  start_shore
  start_sdiag
  start_vt
  start_service
  start_train "$RATE"

  START=$(date +%s)
  FAULTS_END=$((START + DURATION - 90))
  # Sleeps until the given time or the end of the faults, whichever is first;
  # false once the faults are over.
  sleep_until() {
    local until=$1 now
    now=$(date +%s)
    [ "$until" -gt "$FAULTS_END" ] && until=$FAULTS_END
    [ "$until" -gt "$now" ] && sleep $((until - now))
    [ "$(date +%s)" -lt "$FAULTS_END" ]
  }

  # The broker stops and starts again (a new, empty instance).
  (
    next=$((START + BROKER_EVERY))
    while sleep_until "$next"; do
      note "broker restart"
      restart_broker || note "broker restart failed"
      note "broker up"
      next=$((next + BROKER_EVERY))
    done
  ) &
  loops+=($!)
  # VT goes away for 30 s.
  (
    next=$((START + VT_EVERY))
    while sleep_until "$next"; do
      note "VT away"
      stop_pidfile "$OUT/vt.pid"
      sleep 30
      start_vt
      note "VT back"
      next=$((next + VT_EVERY))
    done
  ) &
  loops+=($!)
  # An HMI uploads a file with two new events.
  (
    n=0
    sleep 15
    while sleep_until $(($(date +%s) + UPLOAD_EVERY)); do
      n=$((n + 1))
      if "$BUILD_DIR/tools/hmiupload/hmiupload" --url http://127.0.0.1:18082/v1/ztrpriorityalarms \
        "S$n:1:1:A" "T$n:2:0:B" >> "$OUT/hmiupload.log" 2>&1; then
        echo ok >> "$OUT/uploads.ok"
      fi
    done
  ) &
  loops+=($!)

  ticks=$(getconf CLK_TCK)
  cpu_ticks() { awk '{ sub(/^.*\) /, ""); split($0, f, " "); print f[12] + f[13] }' "/proc/$service/stat"; }
  echo "seconds,rss_kib,threads,open_files,cpu_percent,vt_documents,shore_messages,uploads" > "$OUT/samples.csv"
  last_ticks=$(cpu_ticks)
  last_time=$(date +%s.%N)
  status=0
  while true; do
    now=$(date +%s)
    [ "$now" -ge $((START + DURATION)) ] && break
    next=$((now + INTERVAL))
    [ "$next" -gt $((START + DURATION)) ] && next=$((START + DURATION))
    sleep $((next - now))
    if ! kill -0 "$service" 2>/dev/null; then
      echo "soak: the service ended after $(($(date +%s) - START)) s" >&2
      status=1
      break
    fi
    t=$(date +%s.%N)
    ticks_now=$(cpu_ticks)
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$service/status")
    threads=$(awk '/^Threads:/ { print $2 }' "/proc/$service/status")
    fds=$(find "/proc/$service/fd" -mindepth 1 -maxdepth 1 | wc -l)
    cpu=$(awk -v a="$last_ticks" -v b="$ticks_now" -v t0="$last_time" -v t1="$t" -v hz="$ticks" \
      'BEGIN { printf "%.2f", (b - a) / hz / (t1 - t0) * 100 }')
    last_ticks=$ticks_now last_time=$t
    echo "$(($(date +%s) - START)),$rss,$threads,$fds,$cpu,$(lines "$OUT/vt.jsonl"),$(lines "$OUT/shore.jsonl"),$(lines "$OUT/uploads.ok")" \
      >> "$OUT/samples.csv"
  done
  if [ "$status" = 0 ]; then
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 http://127.0.0.1:18082/livez || true)
    echo "$code" > "$OUT/livez.final"
    # A run in the other mode than asked measures the wrong path.
    if found=$(check_frame_path); then
      echo "soak: $found"
    else
      echo "soak: FAILED, the service did not take its frames as asked: $found"
      status=1
    fi
  fi
  stop_all
  exit "$status"
fi

# --- outside ------------------------------------------------------------------
BRIDGE=0 RATE=10 INTERVAL=30 WARMUP="" RSS_BOUND=4 BROKER_EVERY=600 VT_EVERY=300 UPLOAD_EVERY=5
OUT="" BUILD=1
while [ $# -gt 0 ]; do
  case "$1" in
    --bridge) BRIDGE=1; shift ;;
    --rate) RATE="$2"; shift 2 ;;
    --interval) INTERVAL="$2"; shift 2 ;;
    --warmup) WARMUP="$2"; shift 2 ;;
    --rss-bound) RSS_BOUND="$2"; shift 2 ;;
    --broker-restart) BROKER_EVERY="$2"; shift 2 ;;
    --vt-outage) VT_EVERY="$2"; shift 2 ;;
    --upload) UPLOAD_EVERY="$2"; shift 2 ;;
    --out) OUT="$2"; shift 2 ;;
    --no-build) BUILD=0; shift ;;
    -h|--help) usage; exit 0 ;;
    -*) usage >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -eq 1 ] || { usage >&2; exit 2; }
MINUTES="$1"
for v in "$MINUTES" "$INTERVAL" "$BROKER_EVERY" "$VT_EVERY" "$UPLOAD_EVERY"; do
  [[ "$v" =~ ^[1-9][0-9]*$ ]] || { echo "soak: $v is not a positive whole number" >&2; exit 2; }
done
DURATION=$((MINUTES * 60))
[ "$DURATION" -ge 180 ] || { echo "soak: a run takes at least 3 minutes" >&2; exit 2; }
if [ -z "$WARMUP" ]; then
  WARMUP=$((DURATION / 4))
  [ "$WARMUP" -lt 90 ] && WARMUP=90
  [ "$WARMUP" -gt 600 ] && WARMUP=600
fi

# shellcheck source=lib/train-peers.sh
source "$ROOT/scripts/lib/train-peers.sh"
peers_prepare soak
echo "soak: $MINUTES min, frames by $([ "$BRIDGE" = 1 ] && echo "the bridge" || echo "UDP") at x$RATE," \
  "a sample every $INTERVAL s, warm-up $WARMUP s, RSS bound $RSS_BOUND MiB; output in $OUT"
status=0
peers_enter "$0" "$BRIDGE" "$RATE" "$DURATION" "$INTERVAL" "$BROKER_EVERY" "$VT_EVERY" "$UPLOAD_EVERY" ||
  status=$?

# --- the figures ----------------------------------------------------------------
CSV="$OUT/samples.csv"
if [ "$(wc -l < "$CSV")" -lt 4 ]; then
  echo "soak: FAILED, too few samples" >&2
  exit 1
fi
if command -v gnuplot > /dev/null; then
  gnuplot <<EOF || echo "soak: no plot" >&2
set terminal png size 1200,800 noenhanced
set output "$OUT/soak.png"
set datafile separator ","
set key autotitle columnhead
set multiplot layout 3,1 title "dpx_ztr soak: $MINUTES min, x$RATE, $([ "$BRIDGE" = 1 ] && echo bridge || echo UDP)"
set xlabel "minutes"
set ylabel "RSS (MiB)"
plot "$CSV" using (\$1/60):(\$2/1024) with lines title "RSS"
set ylabel "count"
plot "$CSV" using (\$1/60):3 with lines title "threads", "$CSV" using (\$1/60):4 with lines title "open files"
set ylabel "CPU (% of a core)"
plot "$CSV" using (\$1/60):5 with lines title "CPU"
unset multiplot
EOF
fi
awk -F, -v warmup="$WARMUP" -v bound="$RSS_BOUND" -v livez="$(cat "$OUT/livez.final" 2>/dev/null || echo none)" \
  -f "$ROOT/scripts/lib/soak-figures.awk" "$CSV" || status=1
[ -f "$OUT/soak.png" ] && echo "soak: plot in $OUT/soak.png"
if [ "$status" = 0 ]; then echo "soak: passed"; else echo "soak: FAILED (logs in $OUT)"; fi
exit "$status"
