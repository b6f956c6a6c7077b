#!/bin/bash
# read-card.sh [--win32] [--c-host] [TOLVEX ARGS...]
#
# Reads the sample card on the built-in emulator with the tolvex tool:
# builds what is needed, starts tolvex-emu with examples/sample-card.json
# (the card is "swiped" half a second after a read starts waiting), runs
# `tolvex --port TERMINAL read` against it (or `tolvex --port TERMINAL ARGS`
# when arguments are given, e.g. `read --iso` or `info`) and stops the
# emulator.
#
#   (default)  the Linux tool and library, build tree build/linux (preset
#              "linux")
#   --win32    tolvex.exe and the 32-bit DLL under Wine, build tree
#              build/win32 (preset "win32"); the emulator still comes from
#              the Linux tree and is mapped to COM21
#   --c-host   examples/read_card (a small C host of the library) instead
#              of the tool
#
# TOLVEX_BUILD_DIR and TOLVEX_WIN32_BUILD_DIR choose other build trees.
# The Debian packages the build needs (the group "main" of
# scripts/debian-packages.txt, and "win32" with --win32) are installed with
# apt-get when some are missing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
win32=0
c_host=0
while [ $# -gt 0 ]; do
    case $1 in
    --win32) win32=1 ;;
    --c-host) c_host=1 ;;
    --help | -h)
        sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'
        exit 0
        ;;
    *) break ;;
    esac
    shift
done
args=("$@")
[ ${#args[@]} -gt 0 ] || args=(read)

groups=(main)
[ $win32 = 0 ] || groups+=(win32)
"$root/scripts/install-packages.sh" "${groups[@]}"

# The tests need GoogleTest; without its sources the programs here are
# built alone.
extra=()
[ -f /usr/src/googletest/CMakeLists.txt ] || extra+=(-DTOLVEX_TESTS=OFF)

configure_and_build() { # preset dir targets...
    local preset=$1 dir=$2
    shift 2
    echo "== building $* in $dir"
    if [ "$dir" = "$root/build/$preset" ]; then
        (cd "$root" && cmake --preset "$preset" "${extra[@]}" >/dev/null)
    else
        local toolchain=()
        [ "$preset" = win32 ] && toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake")
        cmake -S "$root" -B "$dir" -G Ninja -DTOLVEX_WERROR=ON "${toolchain[@]}" "${extra[@]}" >/dev/null
    fi
    cmake --build "$dir" --target "$@"
}

host_dir=${TOLVEX_BUILD_DIR:-$root/build/linux}
program=tolvex_cli
[ $c_host = 0 ] || program=read_card
if [ $win32 = 1 ]; then
    configure_and_build linux "$host_dir" tolvex-emu
    win_dir=${TOLVEX_WIN32_BUILD_DIR:-$root/build/win32}
    configure_and_build win32 "$win_dir" tolvex $program
else
    configure_and_build linux "$host_dir" tolvex tolvex-emu $program
fi

. "$root/scripts/emu-lib.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvex-read-card.XXXXXX")
cleanup() {
    emu_stop || true
    rm -rf "$work"
}
trap cleanup EXIT

echo "== starting the emulator with examples/sample-card.json"
emu_start "$work" 1 "$host_dir/bin/tolvex-emu" --card "$root/examples/sample-card.json" \
    --swipe-after 500
tty=$(sed -n 1p "$work/paths")

set +e
if [ $win32 = 1 ]; then
    if [ $c_host = 1 ]; then
        echo "== read_card.exe COM21 (COM21 is $tty), 32-bit DLL under Wine"
        command=("$win_dir/bin/read_card.exe" COM21)
    else
        echo "== tolvex.exe --port COM21 ${args[*]} (COM21 is $tty), 32-bit DLL under Wine"
        command=("$win_dir/bin/tolvex.exe" --port COM21 "${args[@]}")
    fi
    TOLVEX_COM_MAP="21=$tty" WINEDEBUG=${WINEDEBUG:--all,err+module} \
        "$root/tests/wine/run-wine.sh" "${command[@]}"
elif [ $c_host = 1 ]; then
    echo "== read_card $tty"
    "$host_dir/bin/read_card" "$tty"
else
    echo "== tolvex --port $tty ${args[*]}"
    "$host_dir/bin/tolvex" --port "$tty" "${args[@]}"
fi
status=$?
set -e
exit $status
