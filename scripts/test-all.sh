#!/usr/bin/env bash
# Installs what is missing, then builds and runs every unit and end-to-end test
# three times: plainly, with AddressSanitizer and UndefinedBehaviorSanitizer,
# and with ThreadSanitizer; in between, every fuzz target runs briefly
# (clang, libFuzzer), so the targets keep compiling and their seeds pass.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup-deps.sh"
jobs=$(nproc)

run_suite() {
  local dir=$1
  shift
  "$root/scripts/build.sh" "$dir" "$@"
  (cd "$root/$dir" && ctest --output-on-failure -j "$jobs" --timeout 900)
}

echo "== plain build =="
run_suite build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== sanitizer build (address, undefined) =="
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DKAVRO_SANITIZE=ON

echo "== fuzz targets, short runs (clang, libFuzzer, address, undefined) =="
"$root/scripts/build.sh" build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DKAVRO_FUZZ=ON -DKAVRO_BUILD_TESTS=OFF
(cd "$root/build-fuzz" && ctest -L fuzz --output-on-failure -j "$jobs")

echo "== thread sanitizer build =="
# Every report goes to a file of its own; a test that passes despite a report
# (an end-to-end test only sees the server's replies) still fails the pass.
reports="$root/build-tsan/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
# The suppressions file names framework code only, each entry explained there.
export TSAN_OPTIONS="log_path=$reports/report second_deadlock_stack=1 suppressions=$root/tests/tsan.supp"
run_suite build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRO_TSAN=ON
if compgen -G "$reports/report.*" >/dev/null; then
  cat "$reports"/report.*
  echo "ThreadSanitizer reported the races above" >&2
  exit 1
fi
