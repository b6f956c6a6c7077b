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
. "$here/../../scripts/emu-lib.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvex-e2e.XXXXXX")
cleanup() {
    emu_stop || true
    rm -rf "$work"
}
trap cleanup EXIT

emu_start "$work" 2 "$emu" --link "$work/data" --control "$work/control"
data_tty=$(sed -n 1p "$work/paths")
control_tty=$(sed -n 2p "$work/paths")

set +e
case $exe in
*.exe)
    TOLVEX_COM_MAP="$data_com=$data_tty $control_com=$control_tty" \
        TOLVEX_E2E_PORT=COM$data_com TOLVEX_E2E_CONTROL=COM$control_com \
        WINEDEBUG=${WINEDEBUG:--all,err+module} "$run_wine" "$exe" "$@"
    status=$?
    # The prefix is shared: COM ports left mapped to terminals that are gone
    # (and whose numbers other programs get next) would be opened by later
    # tests that list or probe ports.
    prefix=$("$run_wine" --prefix "$exe")
    rm -f "$prefix/dosdevices/com$data_com" "$prefix/dosdevices/com$control_com"
    ;;
*)
    TOLVEX_E2E_PORT=$data_tty TOLVEX_E2E_CONTROL=$control_tty "$exe" "$@"
    status=$?
    ;;
esac
set -e
# The emulator must end cleanly on SIGTERM, removing its links.
emu_stop || { echo "run-e2e.sh: tolvex-emu exited with $?" >&2; status=1; }
if [ -e "$work/data" ] || [ -L "$work/data" ]; then
    echo "run-e2e.sh: tolvex-emu left its link behind" >&2
    status=1
fi
exit $status
