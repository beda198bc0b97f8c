#!/bin/sh
# One workload at its small size: the tool must extract it to the tree the
# generator wrote beside it.
#   smoke.sh <make-workload> <unwrap-bundle> <w1..w4> <dir> [<emulator> <args>...]
set -eu
gen=$1 tool=$2 w=$3 dir=$4
shift 4
rm -rf "$dir"
mkdir -p "$dir"
"$@" "$gen" "$w" "$dir" --small >/dev/null
"$@" "$tool" "$dir/$w.bin" "$dir/out" >/dev/null
diff -r "$dir/$w.tree" "$dir/out"
rm -rf "$dir"
