#!/bin/sh
# Prints the loader's code size and the size of each routine, from the link
# that image/build-image.sh leaves beside the image file (BASE.link.elf).
set -eu
if [ $# -ne 1 ]; then
    echo "usage: image/size-report.sh BASE.link.elf" >&2
    exit 2
fi
elf=$1
case "$elf" in
    -*) elf=./$elf ;;  # a file, never an option
esac
cross=${CROSS_COMPILE:-mips-linux-gnu-}
if [ ! -f "$elf" ] || [ ! -r "$elf" ]; then
    echo "size-report: $1: not a readable file" >&2
    exit 1
fi

# nm widens addresses to 64 bits; the low 32 are the address.
symbols=$("${cross}nm" "$elf" 2>/dev/null) || :
addr() { printf '%s\n' "$symbols" | awk -v name="$1" '$3 == name { print "0x" substr($1, length($1) - 7) }'; }
startup=$(addr startup)
marker=$(addr print_end_marker)
payload=$(addr payload_start)
if [ -z "$startup" ] || [ -z "$marker" ] || [ -z "$payload" ]; then
    echo "size-report: $1: not the loader's link (no startup, print_end_marker or payload_start)" >&2
    exit 1
fi
echo "code:           $((marker - startup)) bytes (startup up to print_end_marker)"
echo "read-only data: $((payload - marker)) bytes (print_end_marker and the messages, up to payload_start)"
echo
echo "routines, smallest first (bytes), by their C++ names:"
"${cross}nm" --size-sort --print-size --defined-only --radix=d --demangle "$elf" |
    awk '$3 ~ /^[Tt]$/ { name = $0; sub(/^[^ ]+ +[^ ]+ +[^ ]+ +/, "", name); printf "  %6d  %s\n", $2, name }'
echo
"${cross}size" "$elf"
