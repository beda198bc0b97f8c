#!/usr/bin/env bash
# As root, once: lets `apt-get source` fetch Debian's source packages for the
# machine's own suite (the web build takes Nettle's from there), then
# refreshes the package lists. Does nothing where such an entry exists.
set -euo pipefail
. /etc/os-release
if apt-get source --print-uris nettle >/dev/null 2>&1; then
    exit 0
fi
cat >/etc/apt/sources.list.d/debian-src.sources <<END
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $VERSION_CODENAME
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
END
apt-get -o DPkg::Lock::Timeout=600 update
