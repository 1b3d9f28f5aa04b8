#!/usr/bin/env bash
# The naming check: clang-tidy with the committed .clang-tidy over the
# project's own sources (cmd/, internal/, pkg/, tools/; not tests), using a
# build's compile_commands.json. Files that passed before and have not changed
# (nor any header they include, nor .clang-tidy) are not checked again.
#
#   scripts/tidy.sh [BUILD_DIR]      (default build/ci, configured beforehand)
#
# Environment: JOBS (default: the number of cores), DPX_TIDY_CACHE (default
# ~/.cache/dpx_ztr-tidy).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
BUILD="${1:-build/ci}"
CACHE="${DPX_TIDY_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/dpx_ztr-tidy}"
# libstdc++ 12's <source_location> needs clang 15 or later: Debian's default
# clang-tidy (14) cannot read the code.
TIDY="$(command -v clang-tidy-16 || true)"
if [ -z "$TIDY" ]; then
  echo "tidy: clang-tidy-16 is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
exec python3 scripts/lib/tidy-cached.py "$BUILD" "$CACHE" "${JOBS:-$(nproc)}" "$TIDY"
