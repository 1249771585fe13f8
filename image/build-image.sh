#!/bin/sh
# Builds the loader's image file around a kernel:
#   compress the raw kernel (or take a ready LZMA-alone stream), link the
#   loader around it at its link address, take the raw image and wrap it into
#   the image file.
# Beside OUT it leaves BASE.map (the link-time values, key=value) and
# BASE.link.elf (the link, with every symbol), BASE being OUT less ".elf".
# Everything is made in a temporary directory beside OUT and renamed into
# place at the end: a refusal or a failure leaves OUT and its companions as
# they were (or absent). Exit status: 0 built, 2 refused, 1 failed.
# KEEP_WORK=1 in the environment keeps the temporary directory, to look inside.
set -eu

usage() {
    cat >&2 <<'EOF'
usage: image/build-image.sh (--kernel FILE | --payload STREAM) [--out FILE]
         [--lc N] [--lp N] [--pb N] [--dict BYTES] [--ram-mib N]
         [--build DIR] [--link-set FILE] [--objects "FILE..."]
  --kernel   raw kernel linked to run at 0x80060000; compressed with liblzma
             (lc 1, lp 2, pb 2, 8 MiB dictionary unless overridden)
  --payload  a ready LZMA-alone stream, taken as it is
  --out      the image file (default out/loader.elf)
  --ram-mib  the board's RAM, for the workspace limit (default 32)
  --build    the host build directory (default build)
  --link-set the board libraries to link (default: BUILD/board-side/image/link-set.txt)
  --objects  more board objects to link in
EOF
    exit 1
}

kernel="" payload="" out="out/loader.elf" build="build" link_set="" objects=""
lc="" lp="" pb="" dict="" ram_mib=32
while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || usage
    case "$1" in
        --kernel) kernel=$2 ;;
        --payload) payload=$2 ;;
        --out) out=$2 ;;
        --lc) lc=$2 ;;
        --lp) lp=$2 ;;
        --pb) pb=$2 ;;
        --dict) dict=$2 ;;
        --ram-mib) ram_mib=$2 ;;
        --build) build=$2 ;;
        --link-set) link_set=$2 ;;
        --objects) objects=$2 ;;
        *) usage ;;
    esac
    shift 2
done
if { [ -n "$kernel" ] && [ -n "$payload" ]; } || { [ -z "$kernel" ] && [ -z "$payload" ]; }; then
    echo "build-image: give either --kernel or --payload" >&2
    exit 1
fi
if [ -n "$payload" ] && [ -n "$lc$lp$pb$dict" ]; then
    echo "build-image: --lc, --lp, --pb and --dict go with --kernel; a ready stream is taken as it is" >&2
    exit 1
fi

cross=${CROSS_COMPILE:-mips-linux-gnu-}
board="$build/board-side"
tool="$build/image/image_tool"
script="$board/image/loader.ld"
if [ -z "$link_set" ]; then
    link_set="$board/image/link-set.txt"
    if grep -q image_stand_in "$link_set" 2>/dev/null; then
        echo "build-image: note: no main flow in this tree yet; linking the test stand-in as run_loader" >&2
    fi
fi
for f in "$tool" "$script" "$link_set"; do
    if [ ! -e "$f" ]; then
        echo "build-image: $f is missing: build first (make build)" >&2
        exit 1
    fi
done

case "$out" in
    */*) out_dir=${out%/*} ;;
    *) out_dir=. ;;
esac
base=${out%.elf}
mkdir -p "$out_dir"
work=$(mktemp -d "$out_dir/.build-image.XXXXXX")
trap '[ -n "${KEEP_WORK:-}" ] || rm -rf "$work"' EXIT

# 1. The payload stream.
if [ -n "$kernel" ]; then
    "$tool" pack --kernel "$kernel" --out "$work/payload.lzma" \
        ${lc:+--lc "$lc"} ${lp:+--lp "$lp"} ${pb:+--pb "$pb"} ${dict:+--dict "$dict"}
else
    "$tool" check --stream "$payload"
    cp "$payload" "$work/payload.lzma"
fi

# 2. The link: the payload becomes the section .payload, placed last.
(cd "$work" && "${cross}objcopy" -I binary -O elf32-tradbigmips -B mips --strip-all \
    --rename-section .data=.payload,alloc,load,readonly,data,contents \
    payload.lzma payload.o)
# shellcheck disable=SC2046  # one file a word
"${cross}ld" -EB -nostdlib -static --gc-sections --orphan-handling=error --build-id=none \
    -T "$script" -o "$work/link.elf" \
    --start-group $(cat "$link_set") $objects "$work/payload.o" --end-group

# 3. The raw image: LOADER_LINK_ADDR to payload_end, nothing else.
"${cross}objcopy" -O binary -j .text -j .rodata -j .payload "$work/link.elf" "$work/image.bin"

# 4. The link-time values, for the tests and for anyone debugging a board.
"${cross}nm" "$work/link.elf" | awk '
    BEGIN {
        split("payload_start payload_end GLOBALS_START GLOBALS_END STACK_TOP LZMA_WORKSPACE_ADDR " \
              "payload_left payload_next lzma_params kernel_size kernel_load_addr " \
              "startup run_loader print_end_marker", names, " ")
        for (i in names) wanted[names[i]] = 1
    }
    $3 in wanted { value[$3] = substr($1, length($1) - 7) }  # nm widens to 64 bits
    END {
        for (i = 1; i in names; i++)
            if (names[i] in value) printf "%s=0x%s\n", names[i], toupper(value[names[i]])
    }' >"$work/link.map"
value() { sed -n "s/^$1=//p" "$work/link.map"; }
size=$(wc -c <"$work/image.bin")
if [ $((size)) -ne $(($(value payload_end) - $(value startup))) ]; then
    echo "build-image: the raw image is $size bytes, not payload_end - startup" >&2
    exit 1
fi
echo "image_size=$size" >>"$work/link.map"

# 5. The image file, after the limits that only the link can tell.
"$tool" wrap --image "$work/image.bin" --stream "$work/payload.lzma" --name "$out" \
    --workspace-addr "$(value LZMA_WORKSPACE_ADDR)" --ram-mib "$ram_mib" --out "$work/image.elf"

summary="image $size bytes, payload $(wc -c <"$work/payload.lzma") bytes from ${kernel:-$payload}"
summary="$summary, run_loader at $(value run_loader)"
mv -f "$work/link.map" "$base.map"
mv -f "$work/link.elf" "$base.link.elf"
mv -f "$work/image.elf" "$out"
echo "build-image: wrote $out: $summary"
