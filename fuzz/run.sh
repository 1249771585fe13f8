#!/bin/sh
# Fuzzes the decoder for a bounded time, from the seeds and what earlier runs
# found. A finding exits non-zero and leaves crash-* (or timeout-*, leak-*)
# in WORKDIR; replay one with: FUZZER WORKDIR/crash-...
#
#   fuzz/run.sh FUZZER SEEDS WORKDIR SECONDS
set -eu
fuzzer=$1 seeds=$2 work=$3 seconds=$4
mkdir -p "$work/corpus"
exec "$fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$seeds"
