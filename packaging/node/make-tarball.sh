#!/bin/bash
# make-tarball.sh STAGE OUT_DIR LINUX_LIBDIR WIN32_BIN WIN64_BIN
#
# The npm tarball with the libraries inside: node/'s package files, koffi
# (node/node_modules/koffi, after `npm ci` there: it is bundled, with its
# prebuilt binaries for every platform) and the release trees' libraries in
# a folder per platform, which the package picks when it loads
# (lib/locate.js):
#   native/linux-x64/   libtolvex.so.2, libtolvex_card.so.2 (LINUX_LIBDIR)
#   native/win32-ia32/  tolvex.dll, tolvex_card.dll (WIN32_BIN)
#   native/win32-x64/   tolvex.dll, tolvex_card.dll (WIN64_BIN)
# STAGE is made afresh; `npm pack` writes OUT_DIR/tolvex-VERSION.tgz, whose
# path is printed.
set -euo pipefail
stage=$1 out=$2 linux=$3 win32=$4 win64=$5
node_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../node" && pwd)
[ -f "$node_dir/node_modules/koffi/package.json" ] ||
    { echo "make-tarball.sh: no node/node_modules/koffi: run npm ci in node/ first" >&2; exit 1; }
rm -rf "$stage"
mkdir -p "$stage/native/linux-x64" "$stage/native/win32-ia32" "$stage/native/win32-x64" "$stage/node_modules" "$out"
cp "$node_dir"/{package.json,index.js,index.mjs,index.d.ts,README.md} "$stage/"
cp -r "$node_dir/lib" "$stage/lib"
cp -r "$node_dir/node_modules/koffi" "$stage/node_modules/koffi"
for l in libtolvex libtolvex_card; do
    # The runtime name (SONAME), the file the package loads; the bytes of
    # the installed library.
    cp "$(readlink -f "$linux/$l.so.2")" "$stage/native/linux-x64/$l.so.2"
done
cp "$win32/tolvex.dll" "$win32/tolvex_card.dll" "$stage/native/win32-ia32/"
cp "$win64/tolvex.dll" "$win64/tolvex_card.dll" "$stage/native/win32-x64/"
(cd "$stage" && npm pack --silent --pack-destination "$(cd "$out" && pwd)" 2>/dev/null | tail -1) |
    sed "s|^|$(cd "$out" && pwd)/|"
