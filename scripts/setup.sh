#!/bin/sh
# Installs the Debian packages that the build, the tests and the tools need,
# only those that are missing. Safe to run any number of times.
set -eu

PACKAGES="
cmake make ninja-build g++ util-linux
g++-mips-linux-gnu binutils-mips-linux-gnu
libunicorn-dev
liblzma-dev lzma-alone
libgtest-dev
clang-14 libclang-rt-14-dev
"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
echo "setup: installing$missing"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
