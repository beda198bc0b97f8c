#!/bin/sh
# Both programs under Wine where Windows's names and devices meet them:
# members named as Windows's devices are refused as unsafe, with nothing
# made for them; an original given to --like whose members Windows cannot
# hold is taken as on Linux, to the same container; a device or a pipe as
# the output directory, and the null device as --like's original, get
# Linux's lines. Containers with such names cannot be packed from a tree
# here, so one is packed with names of the same length and then renamed in
# its string table.
#   names_and_devices.sh <unwrap-bundle.exe> <wrap-bundle.exe> <scratch> <emulator...>
set -eu
unwrap=$1 wrap=$2 scratch=$3
shift 3
rm -rf "$scratch"
mkdir -p "$scratch"
cd "$scratch"
export LC_ALL=C

# tree DIR NAME...: header.imet and a file per name, holding "member".
tree() {
    dir=$1
    shift
    mkdir "$dir"
    head -c 1536 /dev/zero >"$dir/header.imet"
    for n in "$@"; do printf member >"$dir/$n"; done
}
# rename IN OUT FROM TO: IN with the name FROM (and its NUL) spelt TO.
rename() {
    sed "s/$3\\x00/$4\\x00/" "$1" >"$2"
    if cmp -s "$1" "$2"; then
        echo "$3 not found in $1" >&2
        exit 1
    fi
}
# fails WANT_ERR CMD...: the command fails with status 1 and that line alone.
fails() {
    want=$1
    shift
    status=0
    "$@" >out 2>err || status=$?
    if [ "$status" -ne 1 ]; then
        echo "status $status, not 1: $*" >&2
        exit 1
    fi
    printf '%s\n' "$want" | cmp - err
}

# Each device's spelling is refused, and nothing is made for it.
for name in 'CONIN$' 'conout$' 'CONOUT$.txt' 'Clock$' 'COM¹' 'com².bin' 'LPT³' 'lpt¹.x' "$(printf 'a\177b')"; do
    stand_in=$(printf '%s' "$name" | tr -c 'a-zA-Z.\n' 'q')
    rm -rf t o c.bin d.bin
    tree t a.txt "$stand_in"
    "$@" "$wrap" t c.bin
    rename c.bin d.bin "$stand_in" "$name"
    mkdir o
    # A fault line shows a control character as ?.
    fails "Unsafe name \"$(printf '%s' "$name" | tr '\177' '?')\"" "$@" "$unwrap" d.bin o
    # Nothing but the header block and a.txt, if it came first.
    (cd o && find . -mindepth 1) >made
    if grep -v -x -e ./a.txt -e ./header.imet made; then exit 1; fi
done

# An original packed on Linux with members CON and a:b: a tree without them
# packs like it as on Linux, to the bytes of the same original with names
# every system holds, those names renamed alike.
rm -rf h t
tree h a.txt COX a_b
tree t a.txt
"$@" "$wrap" h plain.bin
rename plain.bin con.bin COX CON
rename con.bin hostile.bin a_b 'a:b'
fails 'Unsafe name "CON"' "$@" "$unwrap" hostile.bin out-hostile
"$@" "$wrap" --like plain.bin t from-plain.bin
"$@" "$wrap" --like hostile.bin t from-hostile.bin
sed 's/COX\x00/CON\x00/; s/a_b\x00/a:b\x00/' from-plain.bin | cmp - from-hostile.bin

# A device or a pipe is no directory; the null device is an empty file.
"$@" "$wrap" t c.bin
for name in NUL CON 'CONOUT$' nul.txt '\\.\pipe\x'; do
    fails "Cannot enter directory $name: Not a directory" "$@" "$unwrap" c.bin "$name"
done
fails 'NUL: Unexpected end of file' "$@" "$wrap" --like NUL t n.bin
test ! -e n.bin
