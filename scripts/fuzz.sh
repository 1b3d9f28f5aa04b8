#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs them.
#
#   scripts/fuzz.sh TARGET SECONDS   runs one target for SECONDS
#   scripts/fuzz.sh --all SECONDS    runs every target for SECONDS, DPX_JOBS at a time
#   scripts/fuzz.sh --list           names the targets
#
# Each run starts from the target's committed seed corpus (read only) and a
# working corpus in build/fuzz/corpus/TARGET that keeps what earlier runs
# found; crashes, leaks and time-outs are written to build/fuzz/artifacts/.
# The exit status is non-zero when any run found one. After each run a line
# "fuzz TARGET: ..." gives its executions, speed and coverage.
#
# Environment: DPX_JOBS (build jobs and targets run at once, default nproc), DPX_FUZZ_BUILD (build
# folder, default build/fuzz), DPX_FUZZ_NO_BUILD=1 to run what is built.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
BUILD="${DPX_FUZZ_BUILD:-build/fuzz}"
JOBS="${DPX_JOBS:-$(nproc)}"
CXX_FUZZ="${DPX_FUZZ_CXX:-clang++-16}"
# Only the packages the targets link, so that the fuzz build stays small.
PACKAGES="pkg/errors;pkg/timesource;pkg/logging;pkg/yaml;pkg/config;pkg/async;pkg/kdhttp;pkg/kdamqp"
PACKAGES+=";pkg/vantor/config;pkg/metrics;pkg/chainmonitoring;pkg/convert"
PACKAGES+=";pkg/dpx_amqp/enumeration_files;pkg/ethpd;pkg/kdudp"
PACKAGES+=";pkg/vantor/client;pkg/vantor/messages;pkg/vantor/pseudotime;pkg/dpx_amqp/builders"
PACKAGES+=";internal/config;internal/sdiag;internal/baseline;internal/store;internal/multicast"
PACKAGES+=";internal/common;internal/counters;internal/vargroups;internal/alarms;internal/api"
PACKAGES+=";internal/mssupport;internal/jru;internal/outbox;pkg/powerbit;pkg/flowboard"

usage() {
  sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

[ $# -ge 1 ] || usage
case "$1" in
  --list) MODE=list ;;
  --all) MODE=all; [ $# -eq 2 ] || usage; SECONDS_EACH="$2" ;;
  -*) usage ;;
  *) MODE=one; [ $# -eq 2 ] || usage; ONE="$1"; SECONDS_EACH="$2" ;;
esac
if [ "$MODE" != list ] && ! [[ "$SECONDS_EACH" =~ ^[1-9][0-9]*$ ]]; then
  echo "SECONDS must be a positive whole number" >&2
  exit 2
fi

if [ "${DPX_FUZZ_NO_BUILD:-0}" != 1 ]; then
  LAUNCHER=()
  if command -v ccache >/dev/null 2>&1; then
    LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
  fi
  CXX="$CXX_FUZZ" cmake -S . -B "$BUILD" -G Ninja "${LAUNCHER[@]}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDPX_WERROR=ON -DDPX_FUZZ=ON -DDPX_TESTS=OFF \
    -DDPX_BENCHMARKS=OFF "-DDPX_PACKAGES=$PACKAGES" >/dev/null
fi
MANIFEST="$BUILD/fuzz-targets.tsv"
[ -f "$MANIFEST" ] || { echo "no $MANIFEST: configure the fuzz build first" >&2; exit 1; }

mapfile -t ROWS < <(sort "$MANIFEST")
NAMES=()
for row in "${ROWS[@]}"; do NAMES+=("${row%%$'\t'*}"); done

if [ "$MODE" = list ]; then
  printf '%s\n' "${NAMES[@]}"
  exit 0
fi

WANTED=()
if [ "$MODE" = one ]; then
  found=0
  for n in "${NAMES[@]}"; do [ "$n" = "$ONE" ] && found=1; done
  if [ "$found" != 1 ]; then
    echo "unknown fuzz target '$ONE'; the targets are: ${NAMES[*]}" >&2
    exit 2
  fi
  WANTED=("$ONE")
else
  WANTED=("${NAMES[@]}")
fi

if [ "${DPX_FUZZ_NO_BUILD:-0}" != 1 ]; then
  ninja -C "$BUILD" -j"$JOBS" "${WANTED[@]}"
fi

# Symbolised reports; leaks count as failures.
SYMBOLIZER="$(command -v llvm-symbolizer || true)"
[ -n "$SYMBOLIZER" ] && export ASAN_SYMBOLIZER_PATH="$SYMBOLIZER"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# Each target runs on one core: as many at once as there are jobs, and the
# results are reported in the targets' order once they have all ended.
run_one() {
  local name="$1" binary="$2" corpus="$3" dict="$4"
  local work="$BUILD/corpus/$name" artifacts="$BUILD/artifacts" log="$BUILD/logs/$name.log"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  local args=(-max_total_time="$SECONDS_EACH" -timeout=25 -rss_limit_mb=4096 -print_final_stats=1
              -artifact_prefix="$artifacts/$name-")
  [ "$dict" != "-" ] && args+=(-dict="$dict")
  # The working corpus comes first: new inputs go there, never into the
  # committed seeds.
  local rc=0
  "$binary" "${args[@]}" "$work" "$corpus" >"$log" 2>&1 || rc=$?
  echo "$rc" >"$log.rc"
}

RAN=()
for row in "${ROWS[@]}"; do
  IFS=$'\t' read -r name binary corpus dict <<<"$row"
  want=0
  for n in "${WANTED[@]}"; do [ "$n" = "$name" ] && want=1; done
  [ "$want" = 1 ] || continue
  rm -f "$BUILD/logs/$name.log.rc"
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
  run_one "$name" "$binary" "$corpus" "$dict" &
  RAN+=("$name")
done
wait

failed=()
for name in "${RAN[@]}"; do
  artifacts="$BUILD/artifacts"
  log="$BUILD/logs/$name.log"
  rc=$(cat "$log.rc" 2>/dev/null || echo 1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)
  if [ "$rc" -ne 0 ]; then
    failed+=("$name")
    echo "fuzz $name: FOUND A FAULT (exit $rc) after ${runs:-?} runs; report in $log"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|property violated|.*runtime error)' "$log" | head -5 || true
    ls "$artifacts/$name-"* 2>/dev/null | head -3 || true
  else
    echo "fuzz $name: ${runs:-?} runs in ${SECONDS_EACH} s, ${speed:-?} exec/s, ${cov:-no coverage line}"
  fi
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz: faults found by ${failed[*]}"
  exit 1
fi
