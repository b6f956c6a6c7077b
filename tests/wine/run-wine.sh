#!/bin/bash
# run-wine.sh PROGRAM [ARGS...]
#
# Runs a Windows program of a build tree under Wine, quickly enough that
# ctest can start one per test. The Windows toolchain files name this script
# as CMAKE_CROSSCOMPILING_EMULATOR, and the Wine test scripts call it too.
#
# The Wine prefix is, in this order: $TOLVEX_WINEPREFIX; the TOLVEX_WINEPREFIX
# entry of the build tree's CMakeCache.txt (the build tree is the nearest
# directory above PROGRAM that holds one); <build tree>/wineprefix. One prefix
# serves 32-bit and 64-bit programs alike. It is created on first use (about
# 6 s); stop its server with `wineserver -k` under the same WINEPREFIX, or
# `run-wine.sh --stop PROGRAM`.
#
# Why the start-up dance: a wine process that has to start wineserver and the
# prefix's services hands them its stdout and stderr, and ctest then waits
# for those daemons to close the pipe (seconds per test). Here the server
# (kept 30 s after its last client) and the services are started once, under
# a lock, with their I/O on /dev/null and the lock's descriptor closed, and
# only then is the program exec'ed.
#
# TOLVEX_COM_MAP="7=/dev/pts/3 8=/dev/pts/4" maps COM7 and COM8 of the prefix
# to those devices before the program runs (links in dosdevices/; they stay
# until removed).
#
# Other commands, which take the PROGRAM only to find the prefix:
#   run-wine.sh --prefix PROGRAM   print the prefix (creates nothing)
#   run-wine.sh --start PROGRAM    create the prefix and start its server
#   run-wine.sh --stop PROGRAM     stop the prefix's server
set -euo pipefail

mode=run
case "${1:-}" in
--prefix | --start | --stop)
    mode=${1#--}
    shift
    ;;
esac
if [ $# -lt 1 ]; then
    echo "usage: run-wine.sh [--prefix|--start|--stop] PROGRAM [ARGS...]" >&2
    exit 2
fi

find_prefix() {
    if [ -n "${TOLVEX_WINEPREFIX:-}" ]; then
        echo "$TOLVEX_WINEPREFIX"
        return
    fi
    local dir
    dir=$(cd "$(dirname "$1")" && pwd)
    while [ "$dir" != / ] && [ ! -f "$dir/CMakeCache.txt" ]; do
        dir=$(dirname "$dir")
    done
    if [ ! -f "$dir/CMakeCache.txt" ]; then
        dir=$(cd "$(dirname "$1")" && pwd)
        echo "$dir/wineprefix"
        return
    fi
    local cached
    cached=$(sed -n 's/^TOLVEX_WINEPREFIX:[A-Z]*=//p' "$dir/CMakeCache.txt")
    echo "${cached:-$dir/wineprefix}"
}

WINEPREFIX=$(find_prefix "$1")
export WINEPREFIX
export WINEDEBUG=${TOLVEX_WINEDEBUG:--all,err+module}
# No window is ever needed: keep Wine off any display the caller has.
unset DISPLAY WAYLAND_DISPLAY

case $mode in
prefix)
    echo "$WINEPREFIX"
    exit 0
    ;;
stop)
    if [ -d "$WINEPREFIX" ]; then
        wineserver -k 2>/dev/null || true
    fi
    exit 0
    ;;
esac

mkdir -p "$WINEPREFIX"
exec 9>"$WINEPREFIX/.tolvex-lock"
flock 9
# wineserver -p exits with 0 when it started a server and with 2 when one
# already runs for this prefix; only a new server needs the services booted.
started=0
rc=0
wineserver -p30 </dev/null >/dev/null 2>&1 9>&- || rc=$?
if [ "$rc" -eq 0 ]; then
    started=1
elif [ "$rc" -ne 2 ]; then
    echo "run-wine.sh: wineserver failed to start (status $rc) for $WINEPREFIX" >&2
    exit 1
fi
if [ "$started" -eq 1 ] || [ ! -f "$WINEPREFIX/.tolvex-ready" ]; then
    # Creating a prefix would offer to install Mono and Gecko; the tests
    # need neither.
    if ! WINEDLLOVERRIDES="mscoree,mshtml=" wineboot </dev/null >/dev/null 2>&1 9>&-; then
        echo "run-wine.sh: wineboot failed for $WINEPREFIX" >&2
        exit 1
    fi
    touch "$WINEPREFIX/.tolvex-ready"
fi
for entry in ${TOLVEX_COM_MAP:-}; do
    number=${entry%%=*}
    target=${entry#*=}
    case $number in
    '' | *[!0-9]*)
        echo "run-wine.sh: bad TOLVEX_COM_MAP entry '$entry' (want N=/dev/...)" >&2
        exit 2
        ;;
    esac
    ln -sfn "$target" "$WINEPREFIX/dosdevices/com$number"
done
exec 9>&-

if [ "$mode" = start ]; then
    exit 0
fi
exec wine "$@"
