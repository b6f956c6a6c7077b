#!/bin/bash
# run-core-test.sh TOLVEX TOLVEX_EMU
#
# No core dump with card data: `tolvex read`, waiting for a swipe, is sent
# SIGABRT (a crash without a debugger) with `ulimit -c unlimited` in force.
# Whatever the system's core_pattern, the process must have turned core
# dumps off for itself: RLIMIT_CORE 0 (soft and hard) and not dumpable -
# which shows, for a process of an ordinary user, as its /proc/PID files
# belonging to root - and no core file may appear in its working folder.
# Run as root: the tool runs as nobody, on the emulator's terminal opened
# up for it. Linux.
set -uo pipefail

if [ $# -ne 2 ]; then
    echo "usage: run-core-test.sh TOLVEX TOLVEX_EMU" >&2
    exit 2
fi
tolvex=$(realpath "$1")
emu=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/emu-lib.sh"
# shellcheck source=tests/cli/nobody-tool.sh
. "$here/nobody-tool.sh"
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: needs root to run the tool as another user"
    exit 0
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvex-core.XXXXXX")
cleanup() {
    [ -n "${pid:-}" ] && kill -KILL "$pid" 2>/dev/null
    emu_stop || true
    [ -n "${KEEP:-}" ] && cat "$work/out"
    rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
mkdir "$work/cwd" && chown nobody "$work/cwd"
nobody_tool "$work" "$tolvex"

emu_start "$work" 1 "$emu" --track2 ';4929381726450061=28121010000012345678?' || exit 1
data_tty=$(sed -n 1p "$work/paths")
chmod 666 "$data_tty"

failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

(
    cd "$work/cwd" || exit 1
    ulimit -c unlimited
    # shellcheck disable=SC2086 # the command's words
    exec setpriv --reuid=nobody --regid=nogroup --clear-groups $nobody_tolvex --port "$data_tty" read \
        --timeout 30
) >"$work/out" 2>&1 &
pid=$!
# Waiting for the swipe: the tool has the emulator's terminal open.
for _ in $(seq 200); do
    ls -l "/proc/$pid/fd" 2>/dev/null | grep -q -- "-> $data_tty\$" && break
    sleep 0.02
done
ls -l "/proc/$pid/fd" 2>/dev/null | grep -q -- "-> $data_tty\$" || fail "the read never opened $data_tty"

core_limit=$(awk '/^Max core file size/ {print $5, $6}' "/proc/$pid/limits")
[ "$core_limit" = "0 0" ] || fail "RLIMIT_CORE is \"$core_limit\", not \"0 0\""
owner=$(stat -c %U "/proc/$pid/status")
[ "$(stat -c %U "/proc/$pid")" = nobody ] || fail "the tool does not run as nobody"
[ "$owner" = root ] || fail "the process is dumpable (its /proc files belong to $owner, not root)"

kill -ABRT "$pid"
wait "$pid" 2>/dev/null
status=$?
pid=
[ "$status" -eq $((128 + 6)) ] || fail "exit status $status after SIGABRT, not 134"
cores=$(ls -A "$work/cwd")
[ -z "$cores" ] || fail "files in the working folder after the crash: $cores"

[ "$failures" -eq 0 ] && echo "ok: no core dump from tolvex read (core_pattern: $(cat /proc/sys/kernel/core_pattern))"
exit $((failures != 0))
