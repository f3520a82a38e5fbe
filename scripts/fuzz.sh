#!/usr/bin/env bash
# Runs the fuzz targets for longer than the test pass does, at low priority,
# a few at a time. Each target keeps what it finds under fuzz-out/<target>/:
# corpus/ collects new inputs across runs (seeded from tests/fuzz/<target>/corpus,
# which is left as it is), crashes/ the inputs of every finding, log the
# fuzzer's output. A summary line per target ends the run.
#
# Usage: scripts/fuzz.sh [-t seconds per target] [-j targets at a time] [target...]
#   Defaults: 1800 seconds, 2 at a time, every target.
# A finding's input, once fixed, belongs in tests/fuzz/<target>/corpus as a
# regression case.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=1800
parallel=2
while getopts "t:j:" option; do
  case $option in
    t) seconds=$OPTARG ;;
    j) parallel=$OPTARG ;;
    *) echo "usage: $0 [-t seconds] [-j parallel] [target...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

build="$root/build-fuzz"
"$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DKAVRO_FUZZ=ON -DKAVRO_BUILD_TESTS=OFF >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in "$root"/tests/fuzz/*/corpus; do
    targets+=("$(basename "$(dirname "$dir")")")
  done
fi

out="$root/fuzz-out"
run_target() {
  local target=$1
  local dir="$out/$target"
  mkdir -p "$dir/corpus" "$dir/crashes"
  local status=0
  nice -n 19 "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=3072 \
    -max_len=8192 -print_final_stats=1 -artifact_prefix="$dir/crashes/" \
    "$dir/corpus" "$root/tests/fuzz/$target/corpus" >"$dir/log" 2>&1 || status=$?
  local runs rate entries bytes
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log" | tail -1)
  entries=$(find "$dir/corpus" "$root/tests/fuzz/$target/corpus" -type f | wc -l)
  bytes=$(cat "$dir/corpus"/* "$root/tests/fuzz/$target/corpus"/* 2>/dev/null | wc -c)
  if [ "$status" -eq 0 ]; then
    echo "$target: ${seconds}s, ${runs:-?} runs, ${rate:-?} exec/s, corpus $entries entries / $bytes bytes, no finding"
  else
    echo "$target: FINDING (exit $status), see $dir/log and $dir/crashes/"
  fi
  return "$status"
}

failed=0
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do
    wait -n || failed=1
  done
  run_target "$target" &
done
while [ "$(jobs -rp | wc -l)" -gt 0 ]; do
  wait -n || failed=1
done
exit "$failed"
