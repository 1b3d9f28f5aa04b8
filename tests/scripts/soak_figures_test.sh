#!/usr/bin/env bash
# The soak run's verdict (scripts/lib/soak-figures.awk) on made-up samples:
# a sample every 10 s for 4 minutes with a warm-up of 90 s, as the test
# command runs it. Each case changes one series of a quiet run and names the
# verdict it expects: "passed", or the text of the FAILED line.
#
#   soak_figures_test.sh path/to/soak-figures.awk
set -euo pipefail

AWK_FILE="$1"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

# Writes samples.csv for t = 10, 20, ..., 240 from awk expressions in t for
# RSS (KiB), threads and open files, VT documents and shore messages.
samples() {
  local rss=$1 threads=$2 files=$3 vt=$4 shore=$5
  awk -v OFS=, "BEGIN {
    print \"seconds,rss_kib,threads,open_files,cpu_percent,vt_documents,shore_messages,uploads\"
    for (t = 10; t <= 240; t += 10) print t, $rss, $threads, $files, 3.5, $vt, $shore, int(t / 5)
  }" > "$WORK/samples.csv"
}

# name | RSS | threads | open files | VT | shore | /livez | expected verdict
quiet_rss='25000 + (t % 30 == 0 ? 300 : 0)'
quiet_threads=24
quiet_files='141 + (t % 20 == 0)'
cases=(
  "quiet run|$quiet_rss|$quiet_threads|$quiet_files|t * 3|t * 2|200|passed"
  "one step of 9 files at 105 s, as a new pooled HTTP handle makes|$quiet_rss|$quiet_threads|t < 105 ? 141 : 150|t * 3|t * 2|200|passed"
  "one step of 9 files just after the warm-up|$quiet_rss|$quiet_threads|t < 100 ? 141 : 150|t * 3|t * 2|200|passed"
  "one step of 9 files near the end|$quiet_rss|$quiet_threads|t < 220 ? 141 : 150|t * 3|t * 2|200|passed"
  "one step of 6 threads|$quiet_rss|t < 150 ? 24 : 30|$quiet_files|t * 3|t * 2|200|passed"
  "a file leaked every 10 s|$quiet_rss|$quiet_threads|141 + t / 10|t * 3|t * 2|200|open files kept growing: 152, 157.5, 163"
  "two steps of 9 files|$quiet_rss|$quiet_threads|141 + 9 * (t >= 140) + 9 * (t >= 190)|t * 3|t * 2|200|open files kept growing: 141, 150, 159"
  "a thread leaked every 10 s|$quiet_rss|24 + t / 10|$quiet_files|t * 3|t * 2|200|threads kept growing: 35, 40.5, 46"
  "RSS up by 6 MiB after the warm-up|25000 + (t > 100 ? 6 * 1024 : 0)|$quiet_threads|$quiet_files|t * 3|t * 2|200|RSS grew by 6.0 MiB after the warm-up (bound 4 MiB)"
  "VT silent in the last minute|$quiet_rss|$quiet_threads|$quiet_files|(t < 170 ? t : 170) * 3|t * 2|200|VT received nothing in the last minute"
  "the shore silent in the last minute|$quiet_rss|$quiet_threads|$quiet_files|t * 3|(t < 170 ? t : 170) * 2|200|the shore received nothing in the last minute"
  "/livez not answered at the end|$quiet_rss|$quiet_threads|$quiet_files|t * 3|t * 2|000|/livez answered 000 at the end"
)

failures=0
for c in "${cases[@]}"; do
  IFS='|' read -r name rss threads files vt shore livez want <<<"$c"
  samples "$rss" "$threads" "$files" "$vt" "$shore"
  status=0
  awk -F, -v warmup=90 -v bound=4 -v livez="$livez" -f "$AWK_FILE" "$WORK/samples.csv" \
    > "$WORK/out" 2>&1 || status=$?
  if [ "$want" = passed ]; then
    if [ "$status" != 0 ] || grep -q FAILED "$WORK/out"; then
      echo "FAIL: $name: expected to pass, got status $status:"; cat "$WORK/out"; failures=$((failures + 1))
    fi
  elif [ "$status" != 1 ] || ! grep -qxF "soak: FAILED, $want" "$WORK/out" ||
    [ "$(grep -c FAILED "$WORK/out")" != 1 ]; then
    echo "FAIL: $name: expected status 1 and only 'soak: FAILED, $want', got status $status:"
    cat "$WORK/out"; failures=$((failures + 1))
  fi
done

# A run that ends before its warm-up gives no figures.
printf 'seconds,rss_kib,threads,open_files,cpu_percent,vt_documents,shore_messages,uploads\n10,1,1,1,1,1,1,1\n20,1,1,1,1,2,2,1\n' \
  > "$WORK/samples.csv"
if awk -F, -v warmup=90 -v bound=4 -v livez=200 -f "$AWK_FILE" "$WORK/samples.csv" > "$WORK/out" 2>&1 ||
  ! grep -qxF "soak: FAILED, the run ended before the warm-up did" "$WORK/out"; then
  echo "FAIL: a run shorter than its warm-up was not refused:"; cat "$WORK/out"; failures=$((failures + 1))
fi

echo "soak figures: $((${#cases[@]} + 1)) cases, $failures failed"
[ "$failures" = 0 ]
