#!/bin/sh
# The shared library exports its API and nothing of its own inside: no
# bundle::detail, nothing of an unnamed namespace, no class's private state,
# and the calls a program is built on.
#   exported_symbols.sh <nm> <libbundle.so>
set -eu
nm=$1 lib=$2
symbols=$("$nm" -D --defined-only -C "$lib")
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
