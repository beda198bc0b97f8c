#!/usr/bin/env bash
# Builds Nettle's MD5 for WebAssembly from Debian's own source package, into
# <dir>/lib/libnettle.a and <dir>/include/nettle/; with a second argument, a
# GNU host triple, for that host instead, with the compiler $CC names and a
# <dir>/lib/pkgconfig/nettle.pc (the Windows build's, cmake/windows.cmake). Web Crypto has no MD5, and
# this keeps Nettle's code out of the project while the digests stay the very
# ones the programs compute. `apt-get source` needs a deb-src entry for the
# machine's suite (web/add-deb-src.sh adds one, as root); it needs no root
# itself. The result is kept: a second run with it in place does nothing.
# For a host, Nettle's licence texts and Debian's copyright file go to
# <dir>/licenses/nettle/, for what ships Nettle linked in (the Windows ZIP).
set -euo pipefail
out=$(realpath -m "$1")
host=${2:-}
if [[ -f $out/lib/libnettle.a && -f $out/include/nettle/md5.h &&
    (-z $host || -f $out/licenses/nettle/copyright) ]]; then
    exit 0
fi
# emscripten's JavaScript tools need Debian's acorn, which a node from
# elsewhere does not find by itself.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
work=$out/src
rm -rf "$work"
mkdir -p "$work"
cd "$work"
if ! apt-get source --download-only nettle >apt.log 2>&1 ||
    ! dpkg-source -x nettle_*.dsc nettle >>apt.log 2>&1; then
    cat apt.log >&2
    echo "build-nettle: could not fetch Nettle's source package; as root, run web/add-deb-src.sh once" >&2
    exit 1
fi
cd nettle
options=(--disable-public-key --disable-assembler --disable-documentation --disable-shared)
if [[ -z $host ]]; then
    emconfigure ./configure "${options[@]}" --host=wasm32 >configure.log 2>&1 || { cat configure.log >&2; exit 1; }
    emmake make -j"$(nproc)" libnettle.a >make.log 2>&1 || { tail -50 make.log >&2; exit 1; }
else
    ./configure "${options[@]}" --host="$host" --prefix="$out" >configure.log 2>&1 ||
        { cat configure.log >&2; exit 1; }
    make -j4 libnettle.a nettle.pc >make.log 2>&1 || { tail -50 make.log >&2; exit 1; }
    mkdir -p "$out/lib/pkgconfig" "$out/licenses/nettle"
    cp nettle.pc "$out/lib/pkgconfig/"
    cp COPYING.LESSERv3 COPYINGv3 COPYINGv2 debian/copyright "$out/licenses/nettle/"
fi
mkdir -p "$out/lib" "$out/include/nettle"
cp libnettle.a "$out/lib/"
cp ./*.h "$out/include/nettle/"
cd "$out"
rm -rf "$work"
