#!/bin/sh
# Builds the loader's image file around a kernel:
#   compress the raw kernel (or take a ready LZMA-alone stream), link the
#   loader around it at its link address, take the raw image and wrap it into
#   the image file.
# Beside OUT it leaves BASE.map (the link-time values, key=value) and
# BASE.link.elf (the link, with every symbol), BASE being OUT less ".elf".
#
# Exit status: 0 built; 2 refused (bad usage or a bad input: the message
# begins "build-image: refused:"); 1 failed (a missing file, a place that
# cannot be written, a link error); stopped by HUP, INT, QUIT or TERM, it
# dies of that signal (a shell sees 128 + N).
# Nothing a user owns is replaced but OUT and its two companions, and those
# only by a whole new set: OUT, BASE.map and BASE.link.elf must not be any
# file the build reads (compared as files, not as names) nor, when they are
# there, anything but a regular file.
# Everything is made in a temporary directory beside OUT; the companions are
# renamed into place first and the image file last, with HUP, INT, QUIT and
# TERM held off until all three are in, and a rename that fails puts the old
# companions back. A refusal, a failure or one of those signals before the
# switch leaves OUT and its companions as they were; every way out removes
# the temporary directory and, but after a build, any directory made for OUT.
# Only another signal (SIGKILL among them) can leave the temporary directory
# behind.
# KEEP_WORK=1 in the environment keeps the temporary directory, to look inside.
set -eu

refuse() {
    echo "build-image: refused: $*" >&2
    exit 2
}

fail() {
    echo "build-image: $*" >&2
    exit 1
}

usage() {
    if [ $# -gt 0 ]; then
        echo "build-image: refused: $* (image/build-image.sh alone lists the options)" >&2
        exit 2
    fi
    cat >&2 <<'EOF'
usage: image/build-image.sh (--kernel FILE | --payload STREAM) [--out FILE]
         [--lc N] [--lp N] [--pb N] [--dict BYTES] [--ram-mib N]
         [--build DIR] [--link-set FILE]
  --kernel   raw kernel linked to run at 0x80060000; compressed with liblzma
             (lc 1, lp 2, pb 2, 8 MiB dictionary unless overridden)
  --payload  a ready LZMA-alone stream, taken as it is
  --out      the image file (default out/loader.elf)
  --ram-mib  the board's RAM, for the workspace limit (default 32)
  --build    the host build directory (default build)
  --link-set the board libraries to link (default: BUILD/board-side/image/link-set.txt)
EOF
    exit 2
}

[ $# -gt 0 ] || usage
kernel="" payload="" out="out/loader.elf" build="build" link_set=""
lc="" lp="" pb="" dict="" ram_mib=32
have_kernel="" have_payload="" seen=" "
while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || usage "$1 needs a value"
    case "$seen" in
        *" $1 "*) usage "$1 given twice" ;;
    esac
    seen="$seen$1 "
    case "$1" in
        --kernel) kernel=$2 have_kernel=1 ;;
        --payload) payload=$2 have_payload=1 ;;
        --out) out=$2 ;;
        --lc) lc=$2 ;;
        --lp) lp=$2 ;;
        --pb) pb=$2 ;;
        --dict) dict=$2 ;;
        --ram-mib) ram_mib=$2 ;;
        --build) build=$2 ;;
        --link-set) link_set=$2 ;;
        *) usage "unknown option $1" ;;
    esac
    shift 2
done
if [ -n "$have_kernel" ] && [ -n "$have_payload" ]; then
    usage "give either --kernel or --payload, not both"
fi
[ -n "$have_kernel$have_payload" ] || usage "give --kernel or --payload"
[ -n "$kernel$payload" ] || usage "the ${have_kernel:+kernel}${have_payload:+payload} is an empty name"
if [ -n "$have_payload" ] && [ -n "$lc$lp$pb$dict" ]; then
    usage "--lc, --lp, --pb and --dict go with --kernel; a ready stream is taken as it is"
fi

# ---- OUT and its companions ------------------------------------------------
[ -n "$out" ] || refuse "OUT is an empty name"
case "$out" in
    */) refuse "$out: OUT names a directory" ;;
    */*) out_dir=${out%/*} ;;
    *) out_dir=. ;;
esac
[ -n "$out_dir" ] || out_dir=/
base=${out%.elf}
map="$base.map" link="$base.link.elf"
# what_is FILE: what FILE is among OUT and its companions.
what_is() {
    case "$1" in
        "$out") echo OUT ;;
        "$map") echo "the map beside OUT" ;;
        *) echo "the link beside OUT" ;;
    esac
}
# kind FILE: what FILE is, when it is there and not a regular file.
kind() {
    if [ -d "$1" ]; then echo "a directory"
    elif [ -p "$1" ]; then echo "a FIFO, not a regular file"
    elif [ -c "$1" ]; then echo "a character device, not a regular file"
    elif [ -b "$1" ]; then echo "a block device, not a regular file"
    elif [ -S "$1" ]; then echo "a socket, not a regular file"
    fi
}
# A rename would put the new file in place of a FIFO or a device (as root,
# of /dev/null): OUT and its companions are regular files or new ones.
for f in "$out" "$map" "$link"; do
    if [ -e "$f" ] && [ ! -f "$f" ]; then refuse "$f: $(what_is "$f") is $(kind "$f")"; fi
done

cross=${CROSS_COMPILE:-mips-linux-gnu-}
board="$build/board-side"
tool="$build/image/image_tool"
script="$board/image/loader.ld"
[ -n "$link_set" ] || link_set="$board/image/link-set.txt"
for f in "$tool" "$script" "$link_set"; do
    [ -e "$f" ] || fail "$f: missing: build first (make build)"
    [ -f "$f" ] || refuse "$f: is $(kind "$f")"  # a FIFO would hang the read
done
for t in objcopy ld nm; do
    command -v "$cross$t" >/dev/null 2>&1 || fail "$cross$t: not found (CROSS_COMPILE=$cross)"
done

# Before anything is written: OUT and its companions against every file the
# build reads, as files (device and inode, links followed), not as names.
same_file() {  # OUT-SIDE-FILE ROLE INPUT
    # shellcheck disable=SC3013  # -ef: in the test of dash, bash and busybox
    [ ! "$1" -ef "$3" ] || refuse "$1: $(what_is "$1") is the same file as the $2 $3"
}
check_inputs() {  # ROLE INPUT
    for f in "$out" "$map" "$link"; do
        same_file "$f" "$@"
    done
}
if [ -n "$kernel" ]; then check_inputs kernel "$kernel"; else check_inputs payload "$payload"; fi
check_inputs "link set" "$link_set"
check_inputs "linker script" "$script"
check_inputs tool "$tool"
check_inputs "build script" "$0"
# The link set holds one file a line: split on line ends only (a build
# directory may have blanks in its name), with no patterns.
nl='
'
set -f
IFS=$nl
# shellcheck disable=SC2013  # one file a line
for lib in $(cat -- "$link_set"); do
    check_inputs library "$lib"
done
unset IFS
set +f

# ---- the work directory and the clean-up -----------------------------------
# The directories made for OUT are ancestors of out_dir: made_top is the
# shallowest, and removing them walks back up to it, deepest first; rmdir
# takes only empty ones.
made_top="" work="" child="" step="" pending=""
d=$out_dir
while [ -n "$d" ] && [ ! -e "$d" ] && [ ! -L "$d" ]; do
    made_top=$d
    case "$d" in
        */*) d=${d%/*} ;;
        *) d="" ;;
    esac
done

remove_made_dirs() {
    [ -n "$made_top" ] || return 0
    d=$out_dir
    while :; do
        rmdir -- "$d" 2>/dev/null || :
        [ "$d" != "$made_top" ] || break
        case "$d" in
            */*) d=${d%/*} ;;
            *) break ;;
        esac
    done
}

stop_child() {
    if [ -n "$child" ]; then
        kill -TERM "$child" 2>/dev/null || :
        wait "$child" 2>/dev/null || :
        child=""
    fi
}

clean_up() {
    stop_child
    if [ -n "$work" ] && [ -z "${KEEP_WORK:-}" ]; then rm -rf -- "$work"; fi
}

# A step that ends in any other status (a tool that crashed or is not
# there) is a failure like the rest: 1.
on_exit() {
    status=$?
    clean_up
    [ "$status" -eq 0 ] || remove_made_dirs
    case $status in
        0 | 1 | 2) ;;
        *)
            echo "build-image: ${step:-$out}: a step of the build failed (status $status)" >&2
            status=1
            ;;
    esac
    exit "$status"
}

# Dies of the signal once the clean-up is done, so that a caller sees it.
on_signal() {  # NAME NUMBER
    clean_up
    remove_made_dirs
    trap - EXIT HUP INT QUIT TERM
    kill -s "$1" $$
    exit $((128 + $2))
}

trap on_exit EXIT
trap 'on_signal HUP 1' HUP
trap 'on_signal INT 2' INT
trap 'on_signal QUIT 3' QUIT
trap 'on_signal TERM 15' TERM

# Long steps run in the background so that a signal is taken at once (a
# shell runs its traps only between commands, and wait is one).
run() {
    "$@" &
    child=$!
    step=$1
    wait "$child" 2>/dev/null  # a crash is told once, by on_exit, not by the shell too
    child="" step=""
}

mkdir -p -- "$out_dir" 2>/dev/null || fail "$out_dir: cannot make the directory for OUT"
# Inside, every path starts with / or ./, so none reads as an option.
case "$out_dir" in
    /*) here=$out_dir ;;
    *) here=./$out_dir ;;
esac
# The directory's lock for the switch (step 6), on a descriptor opened now.
{ command exec 9<"$here"; } 2>/dev/null || fail "$out_dir: cannot open the directory for OUT"
work=$(mktemp -d -- "$here/.build-image.XXXXXX" 2>/dev/null) ||
    fail "$out_dir: cannot make the temporary directory for OUT there"
case "$build" in
    /*) ;;
    *) tool=./$tool ;;
esac

# 1. The payload stream, copied from the one read that was checked.
if [ -n "$kernel" ]; then
    run "$tool" pack --kernel "$kernel" --out "$work/payload.lzma" \
        ${lc:+--lc "$lc"} ${lp:+--lp "$lp"} ${pb:+--pb "$pb"} ${dict:+--dict "$dict"}
else
    run "$tool" check --stream "$payload" --out "$work/payload.lzma"
fi

# 2. The link: the payload becomes the section .payload, placed last.
(cd "$work" && "${cross}objcopy" -I binary -O elf32-tradbigmips -B mips --strip-all \
    --rename-section .data=.payload,alloc,load,readonly,data,contents \
    payload.lzma payload.o)
set -f
IFS=$nl
# shellcheck disable=SC2046  # one file a line
run "${cross}ld" -EB -nostdlib -static --gc-sections --orphan-handling=error --build-id=none \
    -T "$script" -o "$work/link.elf" \
    --start-group $(cat -- "$link_set") "$work/payload.o" --end-group
unset IFS
set +f

# 3. The raw image: LOADER_LINK_ADDR to payload_end, nothing else.
run "${cross}objcopy" -O binary -j .text -j .rodata -j .payload "$work/link.elf" "$work/image.bin"

# 4. The link-time values, for the tests and for anyone debugging a board.
"${cross}nm" "$work/link.elf" >"$work/link.nm"
awk '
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
    }' "$work/link.nm" >"$work/link.map"
value() { sed -n "s/^$1=//p" "$work/link.map"; }
size=$(wc -c <"$work/image.bin")
if [ $((size)) -ne $(($(value payload_end) - $(value startup))) ]; then
    fail "$out: the raw image is $size bytes, not payload_end - startup"
fi
echo "image_size=$size" >>"$work/link.map"

# 5. The image file, after the limits that only the link can tell.
run "$tool" wrap --image "$work/image.bin" --stream "$work/payload.lzma" --name "$out" \
    --workspace-addr "$(value LZMA_WORKSPACE_ADDR)" --ram-mib "$ram_mib" --out "$work/image.elf"

summary="image $size bytes, payload $(wc -c <"$work/payload.lzma") bytes from ${kernel:-$payload}"
summary="$summary, run_loader at $(value run_loader)"

# 6. The switch, with the image file as its commit point: the companions
# first, the image last. The renames run with the four signals ignored, so
# that one sent to the process group cannot stop a rename half way; this
# shell notes a signal and takes it once all three are in. The old
# companions are kept (hard links, or copies where the file system has
# none): should a later rename fail, those already switched are put back.
# Builds into the same directory take turns at the switch (a lock on the
# directory, held to the exit), so that two at once cannot leave one's image
# beside the other's companions.
flock 9 || fail "$out_dir: cannot lock the directory for the switch"
keep_old() {  # FILE KEPT
    if [ -e "$1" ] || [ -L "$1" ]; then
        ln -P -- "$1" "$2" 2>/dev/null || cp -P -p -- "$1" "$2"
    fi
}
put_back() {  # FILE KEPT
    if [ -e "$2" ] || [ -L "$2" ]; then mv -f -T -- "$2" "$1"; else rm -f -- "$1"; fi
}
if ! keep_old "$map" "$work/old.map" || ! keep_old "$link" "$work/old.link.elf"; then
    fail "$out: cannot keep the old map and link while switching"
fi
trap 'pending="HUP 1"' HUP
trap 'pending="INT 2"' INT
trap 'pending="QUIT 3"' QUIT
trap 'pending="TERM 15"' TERM
(
    trap '' HUP INT QUIT TERM
    mv -f -T -- "$work/link.map" "$map" || exit 1
    if ! mv -f -T -- "$work/link.elf" "$link"; then
        put_back "$map" "$work/old.map"
        exit 1
    fi
    if ! mv -f -T -- "$work/image.elf" "$out"; then
        put_back "$link" "$work/old.link.elf"
        put_back "$map" "$work/old.map"
        exit 1
    fi
) || fail "$out: cannot rename the new image set into place; the old set is as it was"
echo "build-image: wrote $out: $summary"
if [ -n "$pending" ]; then
    # shellcheck disable=SC2086  # the name and the number
    on_signal $pending
fi
