#!/bin/sh
# Configures the tree for Ninja and plans a whole build without running it.
# Ninja, unlike Make, refuses a target named like a file it makes and an
# input that no rule makes; this fails on either.
#   ninja_graph.sh CMAKE SOURCE_DIR BUILD_DIR CROSS_PREFIX
set -eu
[ $# -eq 4 ] || { echo "usage: ninja_graph.sh CMAKE SOURCE_DIR BUILD_DIR CROSS_PREFIX" >&2; exit 1; }
rm -rf "$3"
"$1" -G Ninja -S "$2" -B "$3" -DMIPS_CROSS_PREFIX="$4" >/dev/null
ninja -C "$3" -n >/dev/null
rm -rf "$3"
