#!/bin/bash
# run-e2e.sh E2E_TEST TOLVEX_EMU [GTEST_ARGS...]
#
# Runs the end-to-end test program against a running tolvex-emu: starts the
# emulator with a data and a control terminal, hands their names to the
# test in TOLVEX_E2E_PORT and TOLVEX_E2E_CONTROL, and stops the emulator
# afterwards whatever happened.
#  - A Windows program (*.exe) runs under Wine (tests/wine/run-wine.sh); the
#    terminals are mapped to COM ports of the prefix, numbers
#    TOLVEX_E2E_COM (data, default 21) and the one after it.
#  - A Linux program gets the terminals' paths.
set -euo pipefail

if [ $# -lt 2 ]; then
    echo "usage: run-e2e.sh E2E_TEST TOLVEX_EMU [GTEST_ARGS...]" >&2
    exit 2
fi
exe=$1
emu=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
run_wine=$here/../wine/run-wine.sh
if [ ! -x "$emu" ]; then
    echo "run-e2e.sh: no emulator at $emu (build tolvex-emu in the Linux tree)" >&2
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
        echo "run-e2e.sh: tolvex-emu did not start:" >&2
        cat "$work/emu.err" >&2
        exit 1
    fi
    sleep 0.05
done
data_tty=$(sed -n 1p "$work/paths")
control_tty=$(sed -n 2p "$work/paths")

set +e
case $exe in
*.exe)
    TOLVEX_COM_MAP="$data_com=$data_tty $control_com=$control_tty" \
        TOLVEX_E2E_PORT=COM$data_com TOLVEX_E2E_CONTROL=COM$control_com \
        WINEDEBUG=${WINEDEBUG:--all,err+module} "$run_wine" "$exe" "$@"
    ;;
*)
    TOLVEX_E2E_PORT=$data_tty TOLVEX_E2E_CONTROL=$control_tty "$exe" "$@"
    ;;
esac
status=$?
set -e
# The emulator must end cleanly on SIGTERM, removing its links.
kill "$emu_pid"
wait "$emu_pid" || { echo "run-e2e.sh: tolvex-emu exited with $?" >&2; status=1; }
emu_pid=
if [ -e "$work/data" ] || [ -L "$work/data" ]; then
    echo "run-e2e.sh: tolvex-emu left its link behind" >&2
    status=1
fi
exit $status
