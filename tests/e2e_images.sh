#!/bin/sh
# Builds the end-to-end tests' images with image/build-image.sh:
#   e2e_images.sh --build HOST_BUILD_DIR --libs MIPS_LIB_DIR --out DIR [--edge-payloads PROGRAM]
# MIPS_LIB_DIR holds the cross toolchain's libc.so.6 and libstdc++.so.6, real
# MIPS code to carry as kernels.
# For each NAME it leaves DIR/NAME.elf with NAME.map and NAME.link.elf beside
# it, and the raw kernel it carries as DIR/NAME.kernel where one is known.
# Images whose header or payload the build would refuse are made by the tests
# themselves, by patching these files. PROGRAM (tests/e2e_edge_payloads.cpp)
# writes the decoder's edge streams; each becomes the image edge_NAME.
set -eu

build="" libs="" out="" edge_payloads=""
while [ $# -ge 2 ]; do
    case "$1" in
        --build) build=$2 ;;
        --libs) libs=$2 ;;
        --out) out=$2 ;;
        --edge-payloads) edge_payloads=$2 ;;
        *) break ;;
    esac
    shift 2
done
[ -n "$build" ] && [ -n "$libs" ] && [ -n "$out" ] ||
    { echo "usage: e2e_images.sh --build DIR --libs DIR --out DIR [--edge-payloads PROGRAM]" >&2; exit 1; }

here=$(cd "$(dirname "$0")" && pwd)
build_image="$here/../image/build-image.sh"
tool="$build/image/image_tool"
# The kernel's room below the loader, from the memory map's two addresses.
memory_map="$here/../startup/memory_map.h"
map_value() { sed -n "s/^#define MEMORY_MAP_$1 \(0x[0-9A-Fa-f]*\)$/\1/p" "$memory_map"; }
link_addr=$(map_value LOADER_LINK_ADDR) load_addr=$(map_value KERNEL_LOAD_ADDR)
[ -n "$link_addr" ] && [ -n "$load_addr" ] ||
    { echo "e2e_images.sh: $memory_map: no LOADER_LINK_ADDR or KERNEL_LOAD_ADDR" >&2; exit 1; }
room=$((link_addr - load_addr))
rm -rf "$out"
mkdir -p "$out/work"
work="$out/work"

# image NAME (--kernel K | --payload P) [build-image options]
image() {
    name=$1
    shift
    "$build_image" --build "$build" --out "$out/$name.elf" "$@" >/dev/null
}

# little_endian_32 N: the four bytes of N, least significant first, as printf escapes.
little_endian_32() {
    printf '\\%03o\\%03o\\%03o\\%03o' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255))
}

# Kernels. Numbered text lines, so that a misplaced byte is easy to spot.
awk 'BEGIN { for (i = 0; i < 4000; i++) printf "%06d: kernel line %d of the text fixture, %s\n", i, i * 7, (i % 3 ? "loader" : "board") }' \
    | head -c 100001 >"$out/text.kernel"
printf K >"$out/one_byte.kernel"
cp "$build/board-side/image/sample_kernel.bin" "$out/sample.kernel"
# Several MB of real MIPS code.
cat "$libs/libc.so.6" "$libs/libstdc++.so.6" >"$out/mips.kernel"
# Text and code, 24 KiB: the base of the hand-made streams and the corruptions.
{ head -c 12288 "$out/text.kernel"; tail -c +65537 "$libs/libc.so.6" | head -c 12288; } >"$out/mixed.kernel"
# The largest kernel: it ends at LOADER_LINK_ADDR; zeros between text at both ends.
{ cat "$out/text.kernel"; head -c $((room - 100001 - 4)) /dev/zero; printf 'END!'; } >"$out/room.kernel"

for name in text one_byte sample mips mixed room; do
    image "$name" --kernel "$out/$name.kernel"
done

# lc 8, lp 4, pb 4: properties byte 224, a 12 MiB workspace.
lzma_alone e "$out/mixed.kernel" "$work/props224.lzma" -lc8 -lp4 -pb4 >/dev/null 2>&1
cp "$out/mixed.kernel" "$out/props224.kernel"
image props224 --payload "$work/props224.lzma" --ram-mib 64

# An end marker before the declared size: 100 bytes more are declared than
# the stream holds.
lzma_alone e "$out/mixed.kernel" "$work/eos.lzma" -eos >/dev/null 2>&1
size=$(wc -c <"$out/mixed.kernel")
{ head -c 5 "$work/eos.lzma"; printf "$(little_endian_32 $((size + 100)))\\0\\0\\0\\0"; tail -c +14 "$work/eos.lzma"; } \
    >"$work/eos_sized.lzma"
cp "$out/mixed.kernel" "$out/eos.kernel"
image eos --payload "$work/eos_sized.lzma"

# A first symbol that reaches back before the first byte: range-coder bytes
# 00 FF FF FF FF decode a match at output position 0.
{ printf '\135\0\0\200\0'; printf "$(little_endian_32 4096)\\0\\0\\0\\0"; printf '\0'; head -c 32 /dev/zero | tr '\0' '\377'; } \
    >"$work/reach_back.lzma"
image reach_back --payload "$work/reach_back.lzma"

# The mixed kernel's stream cut short, each image named for where: behind
# the header and the range coder's five start bytes, a little later, half
# way, and 64, 8 and 1 bytes before its end.
"$tool" pack --kernel "$out/mixed.kernel" --out "$work/mixed.lzma"
length=$(wc -c <"$work/mixed.lzma")
for cut in header:18 early:40 half:$((length / 2)) end64:$((length - 64)) end8:$((length - 8)) end1:$((length - 1)); do
    head -c "${cut#*:}" "$work/mixed.lzma" >"$work/cut.lzma"
    image "cut_${cut%%:*}" --payload "$work/cut.lzma"
    cp "$out/mixed.kernel" "$out/cut_${cut%%:*}.kernel"
done

# The decoder's edge streams as they stand: every one is a payload the build
# takes (sizes above 0 and within the room, lc + lp at most 4).
if [ -n "$edge_payloads" ]; then
    mkdir "$work/edge"
    "$edge_payloads" "$work/edge"
    for stream in "$work/edge"/*.lzma; do
        name=${stream##*/}
        image "edge_${name%.lzma}" --payload "$stream"
    done
fi

rm -rf "$work"
touch "$out/stamp"
