#!/bin/sh
# The version wherever the documents show it, against the build's:
#   documented_version.sh <version> <source dir>
set -eu
version=$1
cd "$2"
status=0
for page in doc/unwrap-bundle.1 doc/wrap-bundle.1; do
    grep -qF "\"unwrap\\-bundle $version\"" "$page" || { echo "$page: not version $version" >&2; status=1; }
done
grep -qF "\`wrap-bundle $version\`" README.md || { echo "README.md: not version $version" >&2; status=1; }
grep -qx "## $version" CHANGELOG.md || { echo "CHANGELOG.md: no entry for $version" >&2; status=1; }
exit $status
