#!/bin/sh
# Prints the loader's code size and the size of each routine, from the link
# that image/build-image.sh leaves beside the image file (BASE.link.elf).
set -eu
elf=${1:?usage: image/size-report.sh BASE.link.elf}
case "$elf" in
    -*) elf=./$elf ;;  # a file, never an option
esac
cross=${CROSS_COMPILE:-mips-linux-gnu-}

# nm widens addresses to 64 bits; the low 32 are the address.
addr() { "${cross}nm" "$elf" | awk -v name="$1" '$3 == name { print "0x" substr($1, length($1) - 7) }'; }
startup=$(addr startup)
marker=$(addr print_end_marker)
payload=$(addr payload_start)
echo "code:           $((marker - startup)) bytes (startup up to print_end_marker)"
echo "read-only data: $((payload - marker)) bytes (print_end_marker and the messages, up to payload_start)"
echo
echo "routines, smallest first (bytes), by their C++ names:"
"${cross}nm" --size-sort --print-size --defined-only --radix=d --demangle "$elf" |
    awk '$3 ~ /^[Tt]$/ { name = $0; sub(/^[^ ]+ +[^ ]+ +[^ ]+ +/, "", name); printf "  %6d  %s\n", $2, name }'
echo
"${cross}size" "$elf"
