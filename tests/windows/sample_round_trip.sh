#!/bin/sh
# Both programs under Wine on the sample, until their own tests run on
# Windows: unwrap-bundle's listing byte for byte as on Linux (no 0x0D
# before a line feed: standard output is binary), the tree, a container
# named in UTF-8 beyond ASCII (the command line is taken in UTF-16) and its
# default directory, a missing input's line; wrap-bundle's container of that
# tree, which gives the tree back, the same bytes to a file and to standard
# output, and a container of line feeds alone through a pipe unchanged.
#   sample_round_trip.sh <sample> <unwrap-bundle.exe> <wrap-bundle.exe> <scratch> <emulator...>
set -eu
sample=$1 unwrap=$2 wrap=$3 scratch=$4
shift 4
rm -rf "$scratch"
mkdir -p "$scratch"
cd "$scratch"
name='séance日本.bin'
cp "$sample" "$name"
"$@" "$unwrap" "$name" >listing
cat >expected <<END
Extracting files to $name.out.
Number of files: 7
 readme.txt (123 bytes, md5 ok)
 data/
  table.bin (544 bytes, md5 ok)
  text/
   story.txt (2948 bytes, uncompressed 6000 bytes, md5 ok)
  empty/
 logo.bin (220 bytes, uncompressed 1500 bytes, md5 ok)
END
cmp expected listing
head -c 1536 "$sample" | cmp - "$name.out/header.imet"
test "$(wc -c <"$name.out/data/text/story.txt")" -eq 6000
test "$(wc -c <"$name.out/logo.bin")" -eq 1500
test -d "$name.out/data/empty"
(cd "$name.out" && find . | sort) >tree
printf '%s\n' . ./data ./data/empty ./data/table.bin ./data/text ./data/text/story.txt ./header.imet \
    ./logo.bin ./readme.txt | cmp - tree

# Into a directory named on the command line, over the tree already there.
"$@" "$unwrap" "$name" "$name.out" >/dev/null
(cd "$name.out" && find . | sort) | cmp - tree

if "$@" "$unwrap" missing.bin >out 2>err; then exit 1; fi
printf 'Cannot open missing.bin: No such file or directory\n' | cmp - err

"$@" "$wrap" "$name.out" packed.bin
"$@" "$unwrap" packed.bin again >/dev/null
(cd again && find . | sort) | cmp - tree
for f in header.imet readme.txt logo.bin data/table.bin data/text/story.txt; do cmp "$name.out/$f" "again/$f"; done
"$@" "$wrap" "$name.out" - | cmp - packed.bin
"$@" "$wrap" again packed-again.bin
cmp packed.bin packed-again.bin

mkdir feeds
cp "$name.out/header.imet" feeds/
head -c 5000 /dev/zero | tr '\000' '\n' >feeds/lines
"$@" "$wrap" --store feeds - | cat >feeds-piped.bin
"$@" "$wrap" --store feeds feeds.bin
cmp feeds.bin feeds-piped.bin
"$@" "$unwrap" feeds.bin feeds-out >/dev/null
cmp feeds/lines feeds-out/lines
