#!/bin/sh
# The shared library exports its API and nothing of its own inside: no
# bundle::detail, nothing of an unnamed namespace, no class's private state,
# and the calls a program is built on.
#   exported_symbols.sh <nm> <libbundle.so>
#   exported_symbols.sh <objdump> <libbundle.dll>: a DLL's exports are its
#   export table, not its symbol table.
set -eu
tool=$1 lib=$2
case $tool in
*objdump)
    symbols=$("$tool" -p "$lib" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed 1d |
        awk 'NF { print $NF }' | c++filt)
    # Nothing of what it is linked with either (Nettle's calls).
    others=$(printf '%s\n' "$symbols" | grep -Ev '^((typeinfo( name)?|vtable|VTT) for )?bundle::' || true)
    if [ -n "$others" ]; then
        printf 'exported, but none of the library'"'"'s API:\n%s\n' "$others" >&2
        exit 1
    fi
    ;;
*) symbols=$("$tool" -D --defined-only -C "$lib") ;;
esac
status=0
inside=$(printf '%s\n' "$symbols" | grep -E 'bundle::detail|anonymous namespace|::state::|::turns::' || true)
if [ -n "$inside" ]; then
    printf 'exported, but the library'"'"'s own:\n%s\n' "$inside" >&2
    status=1
fi
for api in 'bundle::read_container(' 'bundle::archive::open(' 'bundle::pack(' 'bundle::edit::open(' \
    'bundle::decompress_lz77(' 'bundle::version()'; do
    printf '%s\n' "$symbols" | grep -qF "$api" || { echo "not exported: $api" >&2; status=1; }
done
exit $status
