#!/bin/bash
# stage-httplib.sh DEST
#
# Puts cpp-httplib's whole header (declarations and implementation in one
# file) into DEST/httplib.h, for the MinGW builds of `tolvex serve`. Debian's
# libcpp-httplib-dev installs a split header whose implementation is in a
# Linux shared library; the whole header is in Debian's source package. This
# fetches that source package with apt-get (the version libcpp-httplib-dev
# has when it is installed, else the archive's), unpacks it with Debian's
# patches and copies the header and its licence. Package lists go to a
# temporary folder: the machine's apt setup is not changed. Nothing is done
# when DEST/httplib.h exists.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: stage-httplib.sh DEST" >&2
    exit 2
fi
mkdir -p "$1"
dest=$(cd "$1" && pwd)
if [ -f "$dest/httplib.h" ]; then
    exit 0
fi
for tool in apt-get dpkg-source; do
    if ! command -v "$tool" >/dev/null; then
        echo "stage-httplib.sh: $tool is needed (apt-get install dpkg-dev)" >&2
        exit 1
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvex-httplib.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/parts" "$work/lists/partial" "$work/cache" "$work/get"
# deb-src entries for the suites the machine's own deb entries name.
suites=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
cat >"$work/parts/source.sources" <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suites $suites-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: $suites-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/parts"
    -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache" -o APT::Sandbox::User=root)
apt-get "${opts[@]}" -q update >"$work/update.log" 2>&1 || {
    cat "$work/update.log" >&2
    exit 1
}
want=cpp-httplib
version=$(dpkg-query -W -f='${Version}' libcpp-httplib-dev 2>/dev/null || true)
cd "$work/get"
if [ -z "$version" ] || ! apt-get "${opts[@]}" -q source --download-only "$want=$version" >"$work/source.log" 2>&1; then
    apt-get "${opts[@]}" -q source --download-only "$want" >"$work/source.log" 2>&1 || {
        cat "$work/source.log" >&2
        exit 1
    }
fi
# apt-get checked the files against the archive's signed index; dpkg-source
# checks them against the .dsc (its note that the uploader's key is not on
# this machine is kept out of the way).
dpkg-source -q -x ./*.dsc unpacked >"$work/unpack.log" 2>&1 || {
    cat "$work/unpack.log" >&2
    exit 1
}
cp unpacked/LICENSE "$dest/LICENSE"
cp unpacked/httplib.h "$dest/httplib.h.tmp"
mv "$dest/httplib.h.tmp" "$dest/httplib.h"
echo "stage-httplib.sh: $(sed -n 's/^#define CPPHTTPLIB_VERSION //p' "$dest/httplib.h") in $dest"
