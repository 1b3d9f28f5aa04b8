#!/usr/bin/env bash
# Installs what is needed, builds dpx_ztr and runs every test:
#   1. the release build (warnings are errors), its format and naming checks
#      (clang-format; scripts/tidy.sh, in the background during the tests)
#      and its Debian package, checked, with all tests, inside a private
#      network namespace that also holds the test AMQP broker; then the
#      status page in headless Chromium and every dashboard query against a
#      real Prometheus, under the simulated train;
#   2. an AddressSanitizer + UndefinedBehaviorSanitizer build running the same
#      tests (the end-to-end run of the binary is left to step 1);
#   3. a clang build of the libFuzzer targets (ASan + UBSan), each run on its
#      seed corpus for a short bounded time;
#   4. a ThreadSanitizer build of the concurrency toolkit's tests;
#   5. meanwhile (during the sanitizer build) a 4-minute soak run of the
#      release build under a busy, unreliable train, and the quick fault loops
#      (scripts/soak.sh, scripts/fault-loops.sh --quick).
# Multicast never leaves the machine: every test runs in the namespace, whose
# only interface is loopback with a route for the multicast range.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="${DPX_JOBS:-$(nproc)}"
# Rebuilds on the same machine reuse earlier compilations.
LAUNCHER=()
if command -v ccache >/dev/null 2>&1; then
  LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
fi
START=$(date +%s)

section() { printf '\n==== %s (%ds)\n' "$*" "$(( $(date +%s) - START ))"; }

section "installing packages"
bash scripts/install-deps.sh

section "release build"
cmake -S . -B build/ci -G Ninja "${LAUNCHER[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDPX_WERROR=ON >/dev/null
ninja -C build/ci -j"$JOBS"

section "format check"
FORMAT_LOG="$(mktemp)"
if ! git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror 2>"$FORMAT_LOG"; then
  head -40 "$FORMAT_LOG"
  echo "clang-format: the files above are not formatted (run: git ls-files '*.cpp' '*.h' | xargs clang-format -i)"
  exit 1
fi
rm -f "$FORMAT_LOG"

section "naming check (clang-tidy, in the background until the release tests have run)"
# clang-tidy fills the cores the tests leave idle while they wait on sockets
# and the broker; at the lowest priority, so that the tests keep their pace.
JOBS="$JOBS" nice -n 19 bash scripts/tidy.sh build/ci > build/ci/tidy.log 2>&1 &
TIDY=$!
trap 'kill $TIDY 2>/dev/null || true' EXIT

section "Debian package"
bash scripts/check-package.sh build/ci

section "fetching the test broker"
bash scripts/artemis.sh fetch

NETNS=(unshare -n)
if [ "$(id -u)" -ne 0 ]; then NETNS=(unshare -rn); fi

section "tests of the release build (private network namespace)"
"${NETNS[@]}" bash scripts/test-in-namespace.sh build/ci ""

section "status page in a browser and the dashboard's queries (private network namespace)"
BUILD_DIR="$ROOT/build/ci" bash tests/scripts/status_page_test.sh
section "naming check: result"
tidy_status=0
wait "$TIDY" || tidy_status=$?
trap - EXIT
cat build/ci/tidy.log
if [ "$tidy_status" != 0 ]; then
  echo "the naming check failed (names above)"
  exit 1
fi

section "soak run and fault loops (in the background, 4 and about 7 minutes)"
mkdir -p build/runs
rm -rf build/runs/soak build/runs/faults
BUILD_DIR="$ROOT/build/ci" bash scripts/soak.sh --no-build --interval 10 --broker-restart 60 \
  --vt-outage 50 --out build/runs/soak 4 > build/runs/soak.log 2>&1 &
SOAK=$!
BUILD_DIR="$ROOT/build/ci" bash scripts/fault-loops.sh --no-build --quick --out build/runs/faults \
  > build/runs/faults.log 2>&1 &
FAULTS=$!
# Both stop when the test command does.
trap 'kill $SOAK $FAULTS 2>/dev/null || true' EXIT

section "AddressSanitizer + UndefinedBehaviorSanitizer build"
cmake -S . -B build/asan -G Ninja "${LAUNCHER[@]}" -DCMAKE_BUILD_TYPE=Debug -DDPX_WERROR=ON \
  -DDPX_SANITIZE=address,undefined -DDPX_BENCHMARKS=OFF >/dev/null
ninja -C build/asan -j"$JOBS"
section "soak run and fault loops: results"
soak_status=0 faults_status=0
wait "$SOAK" || soak_status=$?
wait "$FAULTS" || faults_status=$?
trap - EXIT
grep '^soak' build/runs/soak.log || tail -20 build/runs/soak.log
grep '^faults' build/runs/faults.log || tail -20 build/runs/faults.log
if [ "$soak_status" != 0 ] || [ "$faults_status" != 0 ]; then
  echo "the soak run or a fault loop failed (logs in build/runs)"
  exit 1
fi

section "tests of the sanitizer build"
"${NETNS[@]}" bash scripts/test-in-namespace.sh build/asan "e2e"

section "fuzz targets, ${DPX_FUZZ_SECONDS:-10} s each"
DPX_JOBS="$JOBS" bash scripts/fuzz.sh --all "${DPX_FUZZ_SECONDS:-10}"

section "ThreadSanitizer build of the concurrency toolkit"
cmake -S . -B build/tsan -G Ninja "${LAUNCHER[@]}" -DCMAKE_BUILD_TYPE=Debug -DDPX_WERROR=ON \
  -DDPX_SANITIZE=thread -DDPX_BENCHMARKS=OFF -DDPX_PACKAGES="pkg/errors;pkg/timesource;pkg/logging;pkg/async;pkg/kdhttp" \
  >/dev/null
ninja -C build/tsan -j"$JOBS" async_test
./build/tsan/pkg/async/async_test | tee build/tsan/async-test.log

section "summary"
passed=0
for log in build/ci/ctest-summary.log build/asan/ctest-summary.log; do
  total=$(sed -n 's/.*tests passed, [0-9]* tests failed out of \([0-9]*\).*/\1/p' "$log")
  passed=$((passed + total))
done
tsan=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\..*/\1/p' build/tsan/async-test.log)
passed=$((passed + tsan))
# The soak run and each fault loop.
loops=$(grep -c '^faults [a-z-]*: service healthy\|^faults sigterm:' build/runs/faults.log)
# The status page test.
passed=$((passed + 1))
passed=$((passed + 1 + loops))
echo "$passed passed, 0 failed"
