#!/bin/sh
# Fuzzes the decoder for a bounded time, from the seeds and what earlier runs
# found. A finding exits non-zero and leaves crash-* (or timeout-*, leak-*)
# in WORKDIR; replay one with: FUZZER WORKDIR/crash-...
#
#   fuzz/run.sh FUZZER SEEDS WORKDIR SECONDS
set -eu
fuzzer=$1 seeds=$2 work=$3 seconds=$4
# The fuzzer reads 0, or anything that is not a number, as no limit at all.
case $seconds in
    '' | *[!0-9]* | 0 | 0*)
        echo "fuzz/run.sh: SECONDS '$seconds': not a whole number of seconds from 1" >&2
        exit 2
        ;;
esac
mkdir -p "$work/corpus"
exec "$fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$seeds"
