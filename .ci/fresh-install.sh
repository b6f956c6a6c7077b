#!/bin/bash
# .ci/fresh-install.sh: the packages users install, on a fresh Debian 12
# machine with no compiler and no network. .ci/packages.sh calls it after
# making them (build/dist); it also runs alone, as root, once they are made:
#   bash .ci/fresh-install.sh
#
# In a freshly bootstrapped Debian 12 root (the tarball .ci/fresh-root.sh
# keeps in $TOLVEX_FRESH_CACHE, made here the same way when missing), with
# the runtimes a user has installed from Debian (python3-venv, nodejs and
# npm, Mono's runtime and its C# compiler; no gcc, no cmake), and then no
# network at all (the steps run in a network namespace of their own):
#   1. the Linux wheel: `pip install --no-index FILE` in a plain virtual
#      environment; the package loads the library inside it and reads a card
#      from the emulator;
#   2. the npm tarball: `npm install FILE` in an empty folder, offline; the
#      README's example prints what the README shows, against the emulator;
#   3. the NuGet package, unpacked as NuGet unpacks it: a C# program
#      compiled with mcs against its lib/ loads the driver library from its
#      runtimes/linux-x64/native and reads a card.
# The emulator (tolvex-emu of the release tree) is the check's own device,
# copied in; it is no part of what is installed.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
work=$root/build/fresh-install
dist=$root/build/dist
cache=${TOLVEX_FRESH_CACHE:-$HOME/.cache/tolvex-fresh-root}
sudo=
[ "$(id -u)" -eq 0 ] || sudo=sudo
fail() {
    echo "fresh-install: FAILED: $*" >&2
    exit 1
}

version=$(sed -n 's/^project(Tolvex VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
wheel=$(ls "$dist"/tolvex-"$version"-py3-none-manylinux_*_x86_64.whl 2>/dev/null | head -1)
tgz=$dist/tolvex-$version.tgz
nupkg=$dist/Tolvex.$version.nupkg
emu=build/packages/linux-release/bin/tolvex-emu
for f in "$wheel" "$tgz" "$nupkg" "$emu"; do
    [ -n "$f" ] && [ -f "$f" ] || fail "missing ${f:-the Linux wheel}: run .ci/packages.sh first"
done

# ------------------------------------------------------- the root itself ---
R=$work/root
# shellcheck source=.ci/fresh-machine.sh
. "$root/.ci/fresh-machine.sh"
fresh_tarball
trap unmount_all EXIT
unpack_root
rm -f "$work"/*.log

# in_root LOG [--offline] COMMAND: COMMAND as a newcomer's shell runs it, in
# /root; --offline: in a network namespace with no way out.
in_root() {
    local log=$work/$1
    shift
    local net=()
    if [ "$1" = --offline ]; then
        net=(unshare --net)
        shift
    fi
    echo "\$ $*" >>"$log"
    local start=$SECONDS status=0
    $sudo "${net[@]}" chroot "$R" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb \
        bash -c "cd /root || exit 1
$*" </dev/null >>"$log" 2>&1 || status=$?
    echo "   $((SECONDS - start)) s: $(echo "$*" | sed -n '/^ *$/d; /tolvex-emu\|emu=\|trap /d; p' | head -1 | sed 's/^ *//')"
    if [ $status -ne 0 ]; then
        tail -40 "$log" >&2
        fail "'$*' exits $status in the fresh root (log: $log)"
    fi
}

echo "-- the runtimes, from Debian"
in_root apt.log 'apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
    --no-install-recommends python3-venv nodejs npm mono-runtime mono-mcs >/dev/null'
in_root apt.log 'for c in cc gcc g++ c++ clang cmake; do
    if command -v $c; then echo "a compiler is installed: $c"; exit 1; fi; done; exit 0'

# What the user downloads, and the check's own device and scripts.
$sudo mkdir -p "$R/root/dist" "$R/root/check"
$sudo cp "$wheel" "$tgz" "$nupkg" "$R/root/dist/"
$sudo cp "$emu" examples/sample-card.json tests/install/ReadCard.cs "$R/root/check/"
# The README's example with the emulator's terminal for 'auto', and what the
# README says it prints.
awk '/^```js$/ { on = 1; next } on && /^```$/ { exit } on' node/README.md |
    sed "s|tolvex.open('auto')|tolvex.open('/tmp/ttyEMU')|" |
    $sudo tee "$R/root/check/example.js" >/dev/null
grep -q "tolvex.open('/tmp/ttyEMU')" "$R/root/check/example.js" || fail "node/README.md's example opens no 'auto'"
awk '/^```text$/ { on = 1; next } on && /^```$/ { exit } on' node/README.md | $sudo tee "$R/root/check/example.out" >/dev/null
[ -s "$R/root/check/example.out" ] || fail "node/README.md shows no output of its example"

# with_emu: a shell line that starts the emulator on /tmp/ttyEMU, runs the
# rest, and stops it.
# Each step's emulator is waited for at the end of its step: it removes its
# link as it ends, and one still ending would take the next step's link.
with_emu='check/tolvex-emu --card check/sample-card.json --card-present --link /tmp/ttyEMU >/dev/null &
    emu=$!; for i in $(seq 100); do [ -e /tmp/ttyEMU ] && break; sleep 0.05; done
    trap "kill $emu; wait $emu" EXIT
    '

echo "-- the Linux wheel"
in_root wheel.log --offline "python3 -m venv venv && venv/bin/pip install --no-index dist/$(basename "$wheel")"
in_root wheel-read.log --offline "$with_emu"'venv/bin/python -c "
import tolvex
print(tolvex.library_path())
with tolvex.open(\"/tmp/ttyEMU\") as dev:
    print(dev.read(timeout=10).tracks[1])
"'
grep -qx '/root/venv/lib/python3.*/site-packages/tolvex/libtolvex.so' "$work/wheel-read.log" ||
    fail "the wheel's package did not load its own library: $(cat "$work/wheel-read.log")"
grep -qx ';4000001234567899=2912101?' "$work/wheel-read.log" || fail "the wheel read $(cat "$work/wheel-read.log")"

echo "-- the npm tarball"
in_root npm.log --offline "mkdir -p app && cd app &&
    npm install --offline --no-audit --no-fund --registry http://127.0.0.1:9/ ../dist/$(basename "$tgz")"
# The example in a file of the program's own folder, as its author would keep it.
in_root npm-example.log --offline "$with_emu"'cp check/example.js app/ && cd app && node example.js >../check/example.got'
if ! diff -u "$R/root/check/example.out" "$R/root/check/example.got" >"$work/npm-example.diff"; then
    cat "$work/npm-example.diff" >&2
    fail "the npm README example printed otherwise than the README shows"
fi

echo "-- the NuGet package"
# As NuGet unpacks a package: ~/.nuget/packages/<id in lower case>/<version>/.
nuget_dir=.nuget/packages/tolvex/$version
in_root nuget.log --offline "mkdir -p $nuget_dir && cd $nuget_dir &&
    python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall()' /root/dist/$(basename "$nupkg")"
in_root nuget.log --offline "mcs -nologo -r:$nuget_dir/lib/netstandard2.0/Tolvex.dll -out:check/ReadCard.exe check/ReadCard.cs"
in_root nuget-read.log --offline "$with_emu""MONO_PATH=$nuget_dir/lib/netstandard2.0 mono check/ReadCard.exe /tmp/ttyEMU"
grep -qx ';400000\*\*\*\*\*\*7899=2912101?' "$work/nuget-read.log" || fail "the C# program read $(cat "$work/nuget-read.log")"
grep -qx "/root/$nuget_dir/runtimes/linux-x64/native/libtolvex.so" "$work/nuget-read.log" ||
    fail "the C# program did not load the package's library: $(cat "$work/nuget-read.log")"
echo "-- fresh install: the wheel, the npm tarball and the NuGet package work offline, with no compiler"
