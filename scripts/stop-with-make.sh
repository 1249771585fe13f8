#!/bin/sh
# stop-with-make.sh MAKE_PID JOB_PID
# Started in the background by a make recipe that then execs its job (so the
# job is make's own child): passes SIGINT and SIGHUP on to the job when they
# are sent to make alone. GNU make passes SIGTERM on to its recipes, but
# after SIGINT or SIGHUP it only waits for them, which is right for a
# terminal's Ctrl-C or hang-up (they reach the whole process group) and
# leaves the job running after `kill -INT` of make. Make's handler resets the
# signal to its default disposition, so the signal leaving make's caught set
# (SigCgt in /proc) tells that make has received it. Ends with the job; if
# make is gone, the job is sent SIGTERM.
make_pid=$1 job=$2

# The low hex digit of make's caught set: bit 0 is SIGHUP, bit 1 SIGINT.
caught() {
    sed -n 's/^SigCgt:[[:space:]]*[0-9a-f]*\([0-9a-f]\)$/\1/p' "/proc/$make_pid/status" 2>/dev/null
}

at_start=$(caught)
[ -n "$at_start" ] || exit 0
while kill -0 "$job" 2>/dev/null; do
    now=$(caught)
    if [ -z "$now" ]; then
        kill -TERM "$job" 2>/dev/null
        exit 0
    fi
    lost=$((0x$at_start & ~0x$now))
    if [ $((lost & 2)) -ne 0 ]; then
        kill -INT "$job" 2>/dev/null
        exit 0
    fi
    if [ $((lost & 1)) -ne 0 ]; then
        kill -HUP "$job" 2>/dev/null
        exit 0
    fi
    sleep 0.2
done
