#!/usr/bin/env bash
# Configures and builds into the given directory (default: build).
# Usage: scripts/build.sh [build-dir] [extra cmake arguments...]
# KAVRO_JOBS sets how many compile jobs run at once (default: one per CPU).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build}
shift || true
case "$dir" in /*) ;; *) dir="$root/$dir" ;; esac
jobs=${KAVRO_JOBS:-$(nproc)}
launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S "$root" -B "$dir" -G Ninja -DKAVRO_WERROR=ON "${launcher[@]}" "$@" >/dev/null
cmake --build "$dir" -j "$jobs"
