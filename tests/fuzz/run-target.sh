#!/bin/sh
# Runs one fuzz target for a bounded time. New inputs go to a scratch corpus
# in the build tree, seeded from the repository's corpus, which stays as it
# is; a crash input is written to the scratch directory's artifacts/.
# Usage: run-target.sh <target binary> <seed corpus> <scratch dir> <seconds>
set -eu
target=$1
seeds=$2
work=$3
seconds=$4
mkdir -p "$work/corpus" "$work/artifacts"
exec "$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=3072 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds"
