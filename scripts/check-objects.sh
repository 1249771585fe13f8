#!/bin/sh
# Fails when a board object (or any member of a board archive) needs what the
# loader does not have: initialised writable data (.data), gp-relative data
# (.sdata, .sbss), static constructors or destructors (.ctors, .dtors,
# .init_array, .fini_array), or a symbol that neither the checked files nor
# the allowed list provide (memcpy, memset, libgcc helpers, _gp_disp, ...).
#
#   check-objects.sh --readelf R --nm N [--allow "SYM ..."]... FILE...
#
# Symbols defined by any of the FILEs count as provided, so one library's own
# cross-references need no listing. Sections of size 0 (GCC emits an empty
# .data into every object) are not counted.
set -eu

readelf=readelf
nm=nm
allowed=""
while [ $# -gt 0 ]; do
    case "$1" in
        --readelf) readelf=$2; shift 2 ;;
        --nm) nm=$2; shift 2 ;;
        --allow) allowed="$allowed $2"; shift 2 ;;
        --) shift; break ;;
        -*) echo "check-objects: unknown option $1" >&2; exit 2 ;;
        *) break ;;
    esac
done
[ $# -gt 0 ] || { echo "check-objects: no files to check" >&2; exit 2; }

status=0

# Sections: readelf names each archive member in a "File:" line.
for f in "$@"; do
    "$readelf" -W -S "$f" | awk -v top="$f" '
        /^File: / { file = $2; next }
        /^ *\[ *[0-9]+\]/ {
            sub(/^ *\[ *[0-9]+\] */, "")
            name = $1; size = $5
            if (name ~ /^\.(data|sdata|sbss|ctors|dtors|init_array|fini_array)(\..*)?$/ &&
                size !~ /^0+$/) {
                printf "check-objects: %s: section %s (0x%s bytes)\n", (file ? file : top), name, size
                bad = 1
            }
        }
        END { exit bad }' >&2 || status=1
done

# Symbols: undefined somewhere, defined nowhere, and not allowed.
defined=$("$nm" -P --defined-only "$@" | awk 'NF >= 2 && $1 !~ /:$/ { print $1 }' | sort -u)
undefined=$("$nm" -P -u "$@" | awk 'NF >= 2 && $1 !~ /:$/ { print $1 }' | sort -u)
for sym in $undefined; do
    case " $allowed " in *" $sym "*) continue ;; esac
    if ! printf '%s\n' "$defined" | grep -qxF -- "$sym"; then
        echo "check-objects: undefined symbol $sym" >&2
        status=1
    fi
done

[ $status -eq 0 ] || echo "check-objects: $* not fit for the board" >&2
exit $status
