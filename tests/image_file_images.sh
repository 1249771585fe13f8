#!/bin/sh
# Builds the image-file tests' images with image/build-image.sh, around the
# main flow's stand-in:
#   image_file_images.sh --build HOST_BUILD_DIR --link-set FILE --out DIR
# DIR/probe.elf carries the sample kernel's stream as the build packs it; the
# same stream padded behind its end (bytes behind a stream are the decoder's
# to ignore) gives an image size S on a multiple of 32 (multiple_of_32.elf),
# one above it (one_above_32.elf) and odd (odd.elf). Beside each NAME.elf lie
# NAME.map, NAME.link.elf and its payload NAME.lzma.
set -eu

build="" link_set="" out=""
while [ $# -ge 2 ]; do
    case "$1" in
        --build) build=$2 ;;
        --link-set) link_set=$2 ;;
        --out) out=$2 ;;
        *) break ;;
    esac
    shift 2
done
[ $# -eq 0 ] && [ -n "$build" ] && [ -n "$link_set" ] && [ -n "$out" ] ||
    { echo "usage: image_file_images.sh --build DIR --link-set FILE --out DIR" >&2; exit 1; }

here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$out"
mkdir -p "$out"

# image NAME: NAME.lzma into NAME.elf
image() {
    "$here/../image/build-image.sh" --build "$build" --link-set "$link_set" \
        --payload "$out/$1.lzma" --out "$out/$1.elf" >/dev/null
}

"$build/image/image_tool" pack --kernel "$build/board-side/image/sample_kernel.bin" --out "$out/probe.lzma"
image probe
value() { sed -n "s/^$1=//p" "$out/probe.map"; }
length=$(wc -c <"$out/probe.lzma")
payload_offset=$(($(value payload_start) - $(value startup)))
aligned=$(((payload_offset + length + 31) / 32 * 32 + 32))

# Byte i of a padded stream is i * 37 mod 256.
for size in multiple_of_32:$aligned one_above_32:$((aligned + 1)) odd:$((aligned + 39)); do
    name=${size%%:*}
    cp "$out/probe.lzma" "$out/$name.lzma"
    i=$length
    while [ $i -lt $((${size#*:} - payload_offset)) ]; do
        printf "\\$(printf %03o $((i * 37 % 256)))"
        i=$((i + 1))
    done >>"$out/$name.lzma"
    image "$name"
done
touch "$out/stamp"
