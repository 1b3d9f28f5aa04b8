#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing dpx_ztr needs.
# Idempotent: packages already present are left as they are.
set -euo pipefail

PACKAGES=(
  # tool chain
  g++ cmake ninja-build pkg-config clang-format git ccache
  # unit tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # fuzz targets: clang 16 (clang 14 lacks the builtin that libstdc++ 12's
  # std::source_location needs), libFuzzer, the sanitizer runtimes, a symbolizer
  clang-16 libclang-rt-16-dev libfuzzer-16-dev llvm
  # the naming check (scripts/tidy.sh), for the same reason clang 16
  clang-tidy-16
  # libraries the service links
  libfmt-dev nlohmann-json3-dev libre2-dev libexpat1-dev zlib1g-dev
  libcurl4-openssl-dev libcpp-httplib-dev libssl-dev libyaml-dev
  libqpid-proton-cpp12-dev libsystemd-dev
  # the control loop's timers and posted work (standalone asio, header-only)
  libasio-dev
  # the outbox's store
  libsqlite3-dev
  # test peers and tools: network namespaces, the AMQP test broker, promtool
  iproute2 util-linux procps maven openjdk-17-jre-headless prometheus curl python3
  # the status page in a real browser (tests/scripts/status_page_test.sh)
  chromium chromium-driver python3-selenium
  # the soak run's plot
  gnuplot-nox
  # the Debian package: shared-library dependencies, its checks, the unit check,
  # the compiler hardening of the executable (hardening-check)
  dpkg-dev lintian systemd devscripts
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  # The prometheus package starts a server of its own; the tests only need promtool.
  # The policy file blocks every service start on this machine: it goes on every
  # way out, also when apt-get fails. One that was there before is left alone.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
    $SUDO mkdir -p /usr/sbin
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
  fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet prometheus 2>/dev/null; then
  $SUDO systemctl stop prometheus || true
fi
