#!/bin/sh
# unwrap-bundle.exe under Wine on the sample, until the programs' own tests
# run on Windows: the listing byte for byte as on Linux (no 0x0D before a
# line feed: standard output is binary), the tree, a container named in
# UTF-8 beyond ASCII (the command line is taken in UTF-16) and its default
# directory, and a missing input's line and status.
#   unwrap_sample.sh <sample> <unwrap-bundle.exe> <scratch> <emulator...>
set -eu
sample=$1 unwrap=$2 scratch=$3
shift 3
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
