#!/bin/sh
# The README's C++ examples against the programs on the sample container:
# list names every entry unwrap-bundle writes, read_member gives the file it
# writes, and repack gives what wrap-bundle packs of the changed tree.
#   examples.sh <sample> <list> <read_member> <repack> <unwrap-bundle> <wrap-bundle> <scratch> [emulator...]
set -eu
sample=$1 list=$2 read_member=$3 repack=$4 unwrap=$5 wrap=$6 scratch=$7
shift 7
emulator="$*"
rm -rf "$scratch"
mkdir -p "$scratch"
cd "$scratch"
$emulator "$unwrap" "$sample" tree >/dev/null

$emulator "$list" "$sample" >listed
(cd tree && find . -mindepth 1 ! -name header.imet | sed 's|^\./||' | sort) >expected
sed -e 's,/$,,' -e 's, [0-9]* LZ77$,,' -e 's, [0-9]* stored$,,' listed | sort >names
diff -u expected names
grep -qx 'data/text/story.txt 2948 LZ77' listed

$emulator "$read_member" "$sample" data/text/story.txt >story
cmp story tree/data/text/story.txt
if $emulator "$read_member" "$sample" data/nope 2>err; then exit 1; fi
grep -qx 'No entry data/nope' err

printf 'a new story\n' >new-story
$emulator "$repack" "$sample" data/text/story.txt new-story repacked.bin
cp new-story tree/data/text/story.txt
$emulator "$wrap" tree wrapped.bin
cmp repacked.bin wrapped.bin
cd / && rm -rf "$scratch"
