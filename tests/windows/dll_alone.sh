#!/bin/sh
# A program linked to libbundle.dll runs with nothing beside it but the DLL
# (no mingw-w64 runtime DLL on Wine's path) and lists the sample as the same
# program linked to the static library does.
#   dll_alone.sh <sample> <scratch> <list-dll.exe> <list-static.exe> <emulator...>
set -eu
sample=$1 scratch=$2 with_dll=$3 with_static=$4
shift 4
rm -rf "$scratch"
mkdir -p "$scratch"
"$@" "$with_static" "$sample" >"$scratch/static"
"$@" "$with_dll" "$sample" >"$scratch/dll"
test -s "$scratch/static"
cmp "$scratch/static" "$scratch/dll"
