#!/bin/bash
# run-with-peer.sh PEER PROGRAM [ARGS...]
#
# Runs a Windows test program under Wine against tolvex-serial-peer (PEER, a
# Linux program): starts the peer, which links two pseudo-terminals into the
# program's Wine prefix as COM ports, passes their names to the program in
# TOLVEX_TEST_PORT (the device) and TOLVEX_TEST_CONTROL (the port that
# drives the peer), and stops the peer when the program ends. The exit
# status is the program's.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
if [ $# -lt 2 ]; then
    echo "usage: run-with-peer.sh PEER PROGRAM [ARGS...]" >&2
    exit 2
fi
peer=$1
shift
if [ ! -x "$peer" ]; then
    echo "run-with-peer.sh: no peer at $peer (build the Linux tree that TOLVEX_HOST_BUILD_DIR names)" >&2
    exit 1
fi

"$here/run-wine.sh" --start "$1"
prefix=$("$here/run-wine.sh" --prefix "$1")

ports=$(mktemp)
peer_pid=
cleanup() {
    if [ -n "$peer_pid" ]; then
        kill "$peer_pid" 2>/dev/null || true
        wait "$peer_pid" 2>/dev/null || true
    fi
    rm -f "$ports"
}
trap cleanup EXIT

"$peer" "$prefix/dosdevices" 600 >"$ports" </dev/null &
peer_pid=$!

data=
control=
for _ in $(seq 100); do
    if read -r data control <"$ports" 2>/dev/null && [ -n "$control" ]; then
        break
    fi
    if ! kill -0 "$peer_pid" 2>/dev/null; then
        echo "run-with-peer.sh: the peer ended before naming its ports" >&2
        exit 1
    fi
    sleep 0.05
done
if [ -z "$control" ]; then
    echo "run-with-peer.sh: the peer named no ports within 5 s" >&2
    exit 1
fi

status=0
TOLVEX_TEST_PORT=$data TOLVEX_TEST_CONTROL=$control "$here/run-wine.sh" "$@" || status=$?
exit "$status"
