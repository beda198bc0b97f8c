#!/bin/sh
# The README's C++ examples against the programs on the sample container:
# list names every entry unwrap-bundle writes, read_member gives the file it
# writes, repack gives what wrap-bundle packs of the changed tree, and
# repack_like what wrap-bundle --like packs of it.
#   examples.sh <sample> <list> <read_member> <repack> <repack_like> <unwrap-bundle> <wrap-bundle> <scratch>
#               [emulator...]
set -eu
sample=$1 list=$2 read_member=$3 repack=$4 repack_like=$5 unwrap=$6 wrap=$7 scratch=$8
shift 8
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
# What cannot be read at any offset is refused for what it is, not taken
# for a container that ends at once.
if cat "$sample" | $emulator "$list" /dev/stdin >/dev/null 2>err; then exit 1; fi
grep -qx 'Cannot read /dev/stdin: Illegal seek' err

$emulator "$read_member" "$sample" data/text/story.txt >story
cmp story tree/data/text/story.txt
if $emulator "$read_member" "$sample" data/nope 2>err; then exit 1; fi
grep -qx 'No entry data/nope' err

printf 'a new story\n' >new-story
$emulator "$repack" "$sample" data/text/story.txt new-story repacked.bin
cp new-story tree/data/text/story.txt
$emulator "$wrap" tree wrapped.bin
cmp repacked.bin wrapped.bin

$emulator "$repack_like" "$sample" data/text/story.txt new-story like.bin
$emulator "$wrap" --like "$sample" tree wrapped-like.bin
cmp like.bin wrapped-like.bin
if cmp -s like.bin "$sample"; then exit 1; fi
cd / && rm -rf "$scratch"
