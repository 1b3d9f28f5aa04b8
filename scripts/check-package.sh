#!/usr/bin/env bash
# Builds the Debian package from a release build directory and checks it:
#   check-package.sh <build dir>
# what it holds (paths, modes, the conffile, a stripped and hardened executable
# and its debug symbols), its dependencies, lintian, and the systemd unit
# (verify, security).
set -euo pipefail

BUILD="$1"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
failures=0
fail() { echo "check-package: $*" >&2; failures=$((failures + 1)); }

(cd "$BUILD" && cpack -G DEB >/dev/null)
DEB=$(ls "$BUILD"/dpx-ztr_*.deb)
DBG=$(ls "$BUILD"/dpx-ztr-dbgsym_*.ddeb 2>/dev/null || true)
echo "package: $(basename "$DEB") ($(du -k "$DEB" | cut -f1) KiB)"
[ -n "$DBG" ] && echo "debug symbols: $(basename "$DBG") ($(du -k "$DBG" | cut -f1) KiB)" ||
  fail "no debug-symbol package"

# Contents: path, mode and owner of what an operator relies on.
dpkg-deb -c "$DEB" | awk '{print $1, $2, $6}' >"$WORK/contents"
expect() { # mode path
  grep -qxF -- "$1 root/root ./$2" "$WORK/contents" || fail "expected $1 ./$2"
}
expect -rwxr-xr-x usr/bin/dpx_ztr
expect -rw-r--r-- etc/quil/dpx_ztr.yml
expect -rw-r--r-- lib/systemd/system/dpx_ztr.service
expect -rw-r--r-- usr/share/man/man8/dpx_ztr.8.gz
expect -rw-r--r-- usr/share/doc/dpx-ztr/copyright
expect -rw-r--r-- usr/share/doc/dpx-ztr/changelog.Debian.gz
expect -rw-r--r-- usr/share/quil/dpx_ztr/enumerations/counters.yml
expect -rw-r--r-- usr/share/quil/dpx_ztr/enumerations/measurements_general.yml

dpkg-deb -e "$DEB" "$WORK/control"
grep -qx /etc/quil/dpx_ztr.yml "$WORK/control/conffiles" || fail "the configuration is no conffile"
depends=$(sed -n 's/^Depends: //p' "$WORK/control/control")
echo "depends: $depends"
for lib in libqpid-proton-cpp12 libcurl4 libyaml-0-2 libre2-9 libcpp-httplib0.11 libsystemd0 libsqlite3-0 adduser; do
  grep -q "$lib" <<<"$depends" || fail "dependency $lib missing"
done

dpkg-deb -x "$DEB" "$WORK/root"
if readelf -S "$WORK/root/usr/bin/dpx_ztr" | grep -q '\.debug_info'; then
  fail "the executable is not stripped"
fi
echo "executable: $(du -k "$WORK/root/usr/bin/dpx_ztr" | cut -f1) KiB stripped"
# The compiler's hardening (as Debian builds its packages): position
# independence, stack protector, FORTIFY, full RELRO. Control-flow protection
# is checked by the instructions it adds instead: Debian 12's C start-up files
# (crt1.o, crti.o) carry no CET note, so the linker leaves that note off every
# program (hardening-check finds none on /usr/bin/ssh either). With it, every
# function whose address can be taken starts with endbr64, main too.
if hardening-check --nocfprotection "$WORK/root/usr/bin/dpx_ztr" >"$WORK/hardening.log" 2>&1; then
  echo "hardening: $(sed -n 's/^ \([^:]*\): yes.*/\1/p' "$WORK/hardening.log" | paste -sd, | sed 's/,/, /g')"
else
  cat "$WORK/hardening.log" >&2
  fail "hardening-check: the executable lacks some hardening"
fi
if [ "$(uname -m)" = x86_64 ]; then
  objdump -d --disassemble=main "$BUILD/cmd/dpx_ztr/dpx_ztr" >"$WORK/main.s"
  entry=$(awk '/<main>:$/ { getline; print; exit }' "$WORK/main.s")
  if grep -q endbr64 <<<"$entry"; then
    echo "control-flow protection: main starts with endbr64"
  else
    fail "no control-flow protection: main starts with '$(sed 's/^[^\t]*\t[^\t]*\t//' <<<"$entry")'"
  fi
fi

# The default configuration passes its own check with the shipped files.
sed "s|/usr/share/quil/dpx_ztr/enumerations|$WORK/root/usr/share/quil/dpx_ztr/enumerations|" \
  "$WORK/root/etc/quil/dpx_ztr.yml" >"$WORK/dpx_ztr.yml"
if ! QUIL_RSU_TYPE=ZTR QUIL_RSU_NR=1 "$BUILD/cmd/dpx_ztr/dpx_ztr" --check-config \
  --config "$WORK/dpx_ztr.yml" >"$WORK/check.log" 2>&1; then
  cat "$WORK/check.log" >&2
  fail "the default configuration does not pass --check-config"
fi

# lintian: every tag left is explained in the list of accepted tags.
lintian --no-tag-display-limit "$DEB" >"$WORK/lintian.log" 2>&1 || true
sed -n 's/^\([a-z0-9][a-z0-9-]*\).*/ \1/p' "$ROOT/packaging/lintian-accepted" >"$WORK/accepted"
grep -E '^[EW]:' "$WORK/lintian.log" | grep -v -F -f "$WORK/accepted" >"$WORK/lintian.new" || true
if [ -s "$WORK/lintian.new" ]; then
  cat "$WORK/lintian.new" >&2
  fail "lintian tags not accepted in packaging/lintian-accepted"
fi
echo "lintian: $(grep -cE '^[EWI]:' "$WORK/lintian.log" || true) tags, all accepted"

# The unit: syntax and references, then its exposure.
# (checked on a copy that starts the unpacked executable)
sed "s|^ExecStart=/usr/bin/dpx_ztr|ExecStart=$WORK/root/usr/bin/dpx_ztr|" \
  "$WORK/root/lib/systemd/system/dpx_ztr.service" >"$WORK/dpx_ztr.service"
if ! systemd-analyze verify --man=no "$WORK/dpx_ztr.service" >"$WORK/verify.log" 2>&1; then
  cat "$WORK/verify.log" >&2
  fail "systemd-analyze verify"
fi
systemd-analyze security --offline=yes "$WORK/dpx_ztr.service" \
  >"$WORK/security.log" 2>&1 || true
echo "unit $(grep -o 'Overall exposure level.*' "$WORK/security.log" || echo 'exposure: not measured')"

if [ "$failures" -gt 0 ]; then
  echo "check-package: $failures failures" >&2
  exit 1
fi
echo "check-package: all checks passed"
