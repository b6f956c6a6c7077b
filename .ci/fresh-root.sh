#!/bin/bash
# .ci/fresh-root.sh: README's first steps on a fresh Debian 12 machine.
# .ci/run calls it (step "fresh-root"); it also runs alone, as root:
#   bash .ci/fresh-root.sh
#
# Bootstraps a minimal Debian 12 root (apt, git and ca-certificates, nothing
# else) with mmdebstrap through this machine's own apt sources, clones the
# commit under test into it, and there, as a newcomer's shell would (a clean
# environment, root, no terminal), runs exactly what README says:
# each on a machine of its own (a new root from the same tarball):
#   1. the main job, `scripts/read-card.sh`: three track lines, exit 0;
#   2. the Python package: `scripts/install-packages.sh main python`, a
#      virtual environment, `pip install ./python`; then `import tolvex` and
#      a card read from the emulator with no TOLVEX_LIBRARY;
#   3. the Windows build in one command: `scripts/install-packages.sh win32`,
#      `cmake --preset win32 && cmake --build --preset win32`.
# Each command is first looked up in README.md (or the docs it links), so a
# step README does not name cannot creep in here.
#
# The bootstrapped root is kept as a tarball in $TOLVEX_FRESH_CACHE
# (default ~/.cache/tolvex-fresh-root), and so are the packages apt
# downloads there, so that later runs unpack instead of bootstrapping and
# downloading again. Work folder: build/fresh-root (its logs kept after a
# failure). Everything mounted is unmounted again, also when a step fails.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
work=$root/build/fresh-root
cache=${TOLVEX_FRESH_CACHE:-$HOME/.cache/tolvex-fresh-root}
sudo=
[ "$(id -u)" -eq 0 ] || sudo=sudo

fail() {
    echo "fresh-root: FAILED: $*" >&2
    exit 1
}

# --------------------------------------------- the commands README gives ---
main_job='scripts/read-card.sh'
python_steps=('scripts/install-packages.sh main python'
    'python3 -m venv --system-site-packages venv'
    'venv/bin/pip install --no-build-isolation ./python')
windows_steps=('scripts/install-packages.sh win32'
    'cmake --preset win32 && cmake --build --preset win32')
docs=(README.md)
for d in docs/*.md python/README.md; do [ -f "$d" ] && docs+=("$d"); done
for c in "$main_job" "${python_steps[@]}" "${windows_steps[@]}"; do
    grep -qF -- "$c" "${docs[@]}" || fail "README does not give the command '$c' any more: update this step"
done

# ------------------------------------------------------- the root itself ---
sources=
for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && grep -q '^Types:.*\bdeb\b' "$f" && sources=$f && break
done
[ -n "$sources" ] || fail "no deb822 sources file under /etc/apt/sources.list.d"
command -v mmdebstrap >/dev/null || fail "mmdebstrap is missing (scripts/install-packages.sh fresh)"
mkdir -p "$cache/archives/partial"
tarball=$cache/bookworm-$(sha256sum "$sources" | cut -c1-12).tar
if [ ! -f "$tarball" ]; then
    echo "-- bootstrapping a Debian 12 root into $tarball"
    # (mmdebstrap takes the output's format from its name's ending.)
    partial=$cache/partial-$$.tar
    $sudo mmdebstrap --quiet --variant=apt --include=git,ca-certificates bookworm "$partial" "$sources" ||
        fail "mmdebstrap"
    $sudo mv "$partial" "$tarball"
fi

R=$work/root
mounted=()
unmount_all() {
    local i p
    # A process a step left running in the root (an emulator) would hold its
    # mounts: it ends first.
    for p in /proc/[0-9]*; do
        [[ "$($sudo readlink "$p/root" 2>/dev/null)" == "$R"* ]] && $sudo kill -9 "${p#/proc/}" 2>/dev/null
    done
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        $sudo umount -R "${mounted[i]}" 2>/dev/null || $sudo umount -lR "${mounted[i]}" 2>/dev/null || true
    done
    mounted=()
}
trap unmount_all EXIT
rm -f "$work"/*.log

mount_here() { # WHAT TARGET: proc, or a folder bound to TARGET inside the root
    local target=$R/$2
    $sudo mkdir -p "$target"
    case $1 in
    proc) $sudo mount -t proc proc "$target" ;;
    *) $sudo mount --rbind "$1" "$target" && $sudo mount --make-rslave "$target" ;;
    esac
    mounted+=("$target")
}

# new_machine: a new root from the tarball, with the commit under test cloned
# into /root/tolvex, mounted and ready. Each first step starts on its own.
new_machine() {
    unmount_all
    if [ -d "$R" ]; then
        # Nothing may still be mounted in a folder about to be removed.
        if grep -q " $R/" /proc/mounts; then
            fail "$R still has mounts from an earlier run: umount -R them first"
        fi
        $sudo rm -rf "$R"
    fi
    mkdir -p "$R"
    $sudo tar -xf "$tarball" -C "$R"
    # Every installed machine has these; a bootstrapped root has not.
    printf '127.0.0.1 localhost\n::1 localhost\n' | $sudo tee "$R/etc/hosts" >/dev/null
    git clone -q "$root" "$R/root/tolvex"
    git -C "$R/root/tolvex" checkout -q "$(git rev-parse HEAD)"
    mount_here proc proc
    mount_here /dev dev
    mount_here /sys sys
    # The packages apt downloads are kept for the next run.
    mount_here "$cache/archives" var/cache/apt/archives
}

# in_root LOG COMMAND: COMMAND in the root's clone, as a newcomer's shell
# runs it; its output in LOG, shown when it fails.
in_root() {
    local log=$work/$1
    shift
    echo "\$ $*" >>"$log"
    local start=$SECONDS status=0
    $sudo chroot "$R" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb \
        bash -c "cd /root/tolvex || exit 1
$*" </dev/null >>"$log" 2>&1 || status=$?
    echo "   $((SECONDS - start)) s: $(echo "$*" | sed -n '/./{p;q}')"
    if [ $status -ne 0 ]; then
        tail -40 "$log" >&2
        fail "'$*' exits $status in the fresh root (log: $log)"
    fi
}

echo "-- the main job"
new_machine
in_root main.log "$main_job"
tracks=$(grep -c '^Track [123]: ' "$work/main.log" || true)
[ "$tracks" = 3 ] || fail "the main job printed $tracks track lines: $(tail -5 "$work/main.log")"

echo "-- the Python package"
new_machine
for c in "${python_steps[@]}"; do
    in_root python.log "$c"
done
# The emulator to read from (not a newcomer's step: the check's own device).
in_root python-read.log 'cmake -S . -B build/emu -G Ninja -DTOLVEX_TESTS=OFF >/dev/null &&
    cmake --build build/emu --target tolvex-emu >/dev/null'
in_root python-read.log '
    build/emu/bin/tolvex-emu --card examples/sample-card.json --card-present --link /tmp/ttyEMU >/dev/null &
    for i in $(seq 100); do [ -e /tmp/ttyEMU ] && break; sleep 0.05; done
    venv/bin/python -c "
import tolvex
print(tolvex.library_path())
with tolvex.open(\"/tmp/ttyEMU\") as dev:
    print(dev.read(timeout=10).tracks[1])
"
    status=$?; kill $!; exit $status'
grep -qx '/root/tolvex/venv/lib/python3.*/site-packages/tolvex/libtolvex.so' "$work/python-read.log" ||
    fail "the Python package did not load its own library: $(cat "$work/python-read.log")"
grep -qx ';4000001234567899=2912101?' "$work/python-read.log" ||
    fail "the Python package read $(cat "$work/python-read.log")"

echo "-- the Windows build"
new_machine
for c in "${windows_steps[@]}"; do
    in_root windows.log "$c"
done
[ -f "$R/root/tolvex/build/win32/bin/tolvex.dll" ] && [ -f "$R/root/tolvex/build/win32/bin/tolvex.exe" ] ||
    fail "the win32 build made no tolvex.dll and tolvex.exe"
echo "-- fresh root: README's commands work"
