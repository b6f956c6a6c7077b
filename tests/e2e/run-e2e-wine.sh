#!/bin/bash
# run-e2e-wine.sh E2E_TEST_EXE TOLVEX_EMU [GTEST_ARGS...]
#
# Runs the end-to-end test program of a Windows build under Wine against
# tolvex-emu of the Linux build: starts the emulator with a data and a
# control terminal, maps them to COM ports of the Wine prefix (through
# tests/wine/run-wine.sh), passes the port names in TOLVEX_E2E_PORT and
# TOLVEX_E2E_CONTROL, and stops the emulator afterwards whatever happened.
# COM numbers: TOLVEX_E2E_COM (data, default 21) and the one after it.
set -euo pipefail

if [ $# -lt 2 ]; then
    echo "usage: run-e2e-wine.sh E2E_TEST_EXE TOLVEX_EMU [GTEST_ARGS...]" >&2
    exit 2
fi
exe=$1
emu=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
run_wine=$here/../wine/run-wine.sh
if [ ! -x "$emu" ]; then
    echo "run-e2e-wine.sh: no emulator at $emu (build tolvex-emu in the Linux tree)" >&2
    exit 2
fi

data_com=${TOLVEX_E2E_COM:-21}
control_com=$((data_com + 1))
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvex-e2e.XXXXXX")
emu_pid=
cleanup() {
    if [ -n "$emu_pid" ]; then
        kill "$emu_pid" 2>/dev/null || true
        wait "$emu_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

"$emu" --link "$work/data" --control "$work/control" >"$work/paths" 2>"$work/emu.err" &
emu_pid=$!
for _ in $(seq 100); do
    [ -L "$work/control" ] && [ "$(wc -l <"$work/paths")" -ge 2 ] && break
    if ! kill -0 "$emu_pid" 2>/dev/null; then
        echo "run-e2e-wine.sh: tolvex-emu did not start:" >&2
        cat "$work/emu.err" >&2
        exit 1
    fi
    sleep 0.05
done
data_tty=$(sed -n 1p "$work/paths")
control_tty=$(sed -n 2p "$work/paths")

export TOLVEX_COM_MAP="$data_com=$data_tty $control_com=$control_tty"
export TOLVEX_E2E_PORT=COM$data_com
export TOLVEX_E2E_CONTROL=COM$control_com
export WINEDEBUG=${WINEDEBUG:--all,err+module}
set +e
"$run_wine" "$exe" "$@"
status=$?
set -e
exit $status
