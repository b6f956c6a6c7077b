#!/bin/bash
# install-packages.sh GROUP... | --all | --list GROUP...
#
# Installs, with apt-get, the Debian packages of the groups named that are
# not installed yet (the groups and their packages: scripts/debian-packages.txt).
# Runs apt-get as root, or through sudo. Nothing is done when every package
# is there. --list prints the packages of the groups instead, one a line;
# --all names every group.
set -euo pipefail

list=$(dirname "${BASH_SOURCE[0]}")/debian-packages.txt
groups() { sed -n 's/^\([a-z0-9-]*\):.*/\1/p' "$list"; }

print=0
if [ "${1:-}" = --list ]; then
    print=1
    shift
fi
if [ "${1:-}" = --all ]; then
    mapfile -t names < <(groups)
else
    names=("$@")
fi
if [ ${#names[@]} -eq 0 ]; then
    echo "usage: install-packages.sh GROUP... | --all | --list GROUP... (groups: $(groups | tr '\n' ' '))" >&2
    exit 2
fi

packages=()
for g in "${names[@]}"; do
    line=$(grep -m1 "^$g:" "$list" || true)
    if [ -z "$line" ]; then
        echo "install-packages.sh: no group '$g' in $list (groups: $(groups | tr '\n' ' '))" >&2
        exit 2
    fi
    read -ra words <<<"${line#*:}"
    packages+=("${words[@]}")
done
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | awk '!seen[$0]++')

if [ $print = 1 ]; then
    printf '%s\n' "${packages[@]}"
    exit 0
fi

# A name that an installed package provides counts as installed (another
# build of nodejs that brings its own npm provides npm, and conflicts with it).
provided=$(dpkg-query -W -f='${db:Status-Abbrev}|${Provides}\n' 2>/dev/null |
    sed -n 's/^ii *|//p' | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort -u)
missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q "install ok installed" &&
        ! grep -qxF "$p" <<<"$provided"; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -gt 0 ] || exit 0

echo "== installing: ${missing[*]}"
sudo=
[ "$(id -u)" -eq 0 ] || sudo=sudo
if printf '%s\n' "${missing[@]}" | grep -q ':i386$' &&
    ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -q
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
