#!/usr/bin/env bash
# Installs the library of the build tree <build> into a fresh prefix and builds
# tests/installed/consumer.cpp against that prefix alone: through the CMake
# package on the shared and on the static library, and through bundle.pc on
# each. Every one must build and run. The compiler and its flags are the
# build's, so that a sanitized library is linked into sanitized programs.
#
#   run.sh <build> <libdir> <generator> <c++ compiler> <c++ flags> <linker flags>
set -euo pipefail
build=$1 libdir=$2 generator=$3 cxx=$4 cxxflags=$5 ldflags=$6
here=$(cd "$(dirname "$0")" && pwd)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

# The library's component alone: it must hold all a program needs, and an
# install by component writes install_manifest_development.txt, so that the
# build's install_manifest.txt (an install to /usr/local is undone by it)
# stays as it was.
cmake --install "$build" --prefix "$prefix" --component development >"$scratch/install.log" ||
    { cat "$scratch/install.log" >&2; exit 1; }
if [[ -e $prefix/bin ]]; then
    echo "the development component installs the tools" >&2
    exit 1
fi
for f in "$libdir/libbundle.a" "$libdir/libbundle.so" include/bundle/format.h include/bundle/lz77.h \
    "$libdir/cmake/bundle/bundleConfig.cmake" "$libdir/cmake/bundle/bundleConfigVersion.cmake" \
    "$libdir/pkgconfig/bundle.pc" "$libdir/pkgconfig/bundle-static.pc"; do
    [[ -e $prefix/$f ]] || { echo "not installed: $f" >&2; exit 1; }
done

# Whatever else the machine has installed, only this prefix may be found.
cmake -S "$here" -B "$scratch/cmake" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxxflags" \
    -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >"$scratch/configure.log" ||
    { cat "$scratch/configure.log" >&2; exit 1; }
cmake --build "$scratch/cmake"
# The shared library is the prefix's (the build tree's RPATH names it), and
# the static one leaves no dependency on it. ldd's output is taken whole
# first: grep -q stops at its match, and under pipefail the SIGPIPE that ldd
# could then meet would fail the pipe, a match or not.
shared_libs=$(ldd "$scratch/cmake/consumer-shared")
static_libs=$(ldd "$scratch/cmake/consumer-static" || true) # "not a dynamic executable"
grep -q "libbundle\.so\.[0-9]* => $prefix/$libdir/" <<<"$shared_libs" ||
    { echo "consumer-shared does not load the installed libbundle.so" >&2; exit 1; }
if grep -q libbundle <<<"$static_libs"; then
    echo "consumer-static needs libbundle.so" >&2
    exit 1
fi
"$scratch/cmake/consumer-shared"
"$scratch/cmake/consumer-static"

export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
pkg-config --exists --print-errors bundle
# The flags are lists of words, split on purpose.
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++20 -Wall -Wextra -Wpedantic -Werror $cxxflags $(pkg-config --cflags bundle) \
    "$here/consumer.cpp" -o "$scratch/pc-shared" $ldflags $(pkg-config --libs bundle)
LD_LIBRARY_PATH=$prefix/$libdir "$scratch/pc-shared"
# bundle-static.pc names the archive itself: with both libraries installed,
# -lbundle would take the shared one, --static or not. As the README shows it.
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++20 -Wall -Wextra -Wpedantic -Werror $cxxflags "$here/consumer.cpp" -o "$scratch/pc-static" \
    $ldflags $(pkg-config --static --cflags --libs bundle-static)
pc_static_libs=$(ldd "$scratch/pc-static" || true)
if grep -q libbundle <<<"$pc_static_libs"; then
    echo "pc-static, linked through bundle-static.pc, needs libbundle.so" >&2
    exit 1
fi
"$scratch/pc-static"
