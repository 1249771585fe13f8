#!/bin/sh
# stop-with-make.sh MAKE_PID JOB_PID
# Started in the background by a make recipe that then execs its job (so the
# job is make's own child): passes SIGINT, SIGHUP and SIGQUIT on to the job
# when they are sent to make alone. GNU make passes SIGTERM on to its
# recipes, but after the other three it only waits for them, which is right
# for a terminal's Ctrl-C, Ctrl-\ or hang-up (they reach the whole process
# group) and leaves the job running after `kill -INT` of make. Make catches
# them, unless it found them ignored, and its handler resets the signal to
# the default: a signal that make neither catches nor ignores (SigCgt and
# SigIgn in /proc) has reached it. Ends with the job; if make is gone, the
# job is sent SIGTERM.
make_pid=$1 job=$2

# The low hex digit of make's caught or ignored set: bit 0 is SIGHUP, bit 1
# SIGINT, bit 2 SIGQUIT. Empty once make is gone.
handled() {
    sed -n 's/^Sig\(Cgt\|Ign\):[[:space:]]*[0-9a-f]*\([0-9a-f]\)$/\2/p' "/proc/$make_pid/status" 2>/dev/null |
        { read -r caught && read -r ignored && echo $((0x$caught | 0x$ignored)); }
}

while kill -0 "$job" 2>/dev/null; do
    now=$(handled)
    if [ -z "$now" ]; then
        kill -TERM "$job" 2>/dev/null
        exit 0
    fi
    if [ $((now & 2)) -eq 0 ]; then
        kill -INT "$job" 2>/dev/null
        exit 0
    fi
    if [ $((now & 1)) -eq 0 ]; then
        kill -HUP "$job" 2>/dev/null
        exit 0
    fi
    if [ $((now & 4)) -eq 0 ]; then
        kill -QUIT "$job" 2>/dev/null
        exit 0
    fi
    sleep 0.2
done
