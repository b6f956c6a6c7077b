#!/bin/bash
# run-doctor-test.sh TOLVEX TOLVEX_EMU: `tolvex doctor` against faults
# seeded around the emulator on a pseudo-terminal, each a row: how the
# fault is made, the sentence the doctor must give and its exit code.
#   ready          the emulator as it is: "ready", exit 0 (also --json)
#   baud           the emulator listening at 19200 only: "use --baud 19200"
#   silent         the emulator answering nothing: "does not answer", and
#                  the emulator itself not named as holding the port
#   held           the terminal open and locked by another process: its name
#                  and pid
#   permission     the terminal root:dialout 0660, the doctor run as nobody,
#                  outside that group: the group and the usermod command
#                  (needs root, for setpriv; skipped otherwise unless CI)
#   missing        a name with nothing behind it: "is not present"
#   no-reader      /sys empty (a mount namespace of its own): no port, no
#                  reader at all
#   hid-*          a fake hidraw node (root's, 0600) whose /sys entry names
#                  the reader's HID device, the doctor run as nobody, and
#                  udev's rule folders emptied: no rule installed; a rule
#                  for another device; the project's rule, not applied
#   (no-reader and hid-* need root and unshare, as permission does)
set -uo pipefail

tolvex=$1
emu=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvex-doctor.XXXXXX")
# The library takes port names of up to 27 characters: the link is short,
# in /tmp, where the permission row's user reaches it.
tty=/tmp/tvxdoc.$$
emu_pid=
holder=
cleanup() {
    [ -z "$holder" ] || kill "$holder" 2>/dev/null
    [ -z "$emu_pid" ] || kill "$emu_pid" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$work" "$tty"
}
trap cleanup EXIT
# shellcheck source=tests/cli/nobody-tool.sh
. "$(dirname "$0")/nobody-tool.sh"
nobody_tool "$work" "$tolvex"
failures=0

start_emu() { # ARGS...: the emulator with the sample card, linked at $tty
    [ -z "$emu_pid" ] || { kill "$emu_pid"; wait "$emu_pid" 2>/dev/null; }
    rm -f "$tty"
    "$emu" --card "$(dirname "$0")/../../examples/sample-card.json" --card-present \
        --link "$tty" "$@" >/dev/null &
    emu_pid=$!
    for _ in $(seq 100); do [ -e "$tty" ] && return 0; sleep 0.05; done
    echo "the emulator did not start" >&2
    exit 1
}

# check NAME WANT_EXIT WANT_TEXT COMMAND...: the command's exit code and a
# line of its output (a fixed string).
check() {
    local name=$1 want_exit=$2 want=$3 status=0
    shift 3
    "$@" >"$work/out" 2>&1 || status=$?
    if [ "$status" != "$want_exit" ] || ! grep -qF -- "$want" "$work/out"; then
        echo "FAIL $name: exit $status (want $want_exit), wanted a line with: $want" >&2
        cat "$work/out" >&2
        failures=$((failures + 1))
    else
        echo "ok   $name: $(grep -F -- "$want" "$work/out" | head -1)"
    fi
}

start_emu
check ready 0 "$tty: ready: model 3, firmware EMU-2.00, at 9600 baud." \
    "$tolvex" doctor --port "$tty"
check ready-json 0 '"ready": true' "$tolvex" doctor --port "$tty" --json

start_emu --baud 19200
check baud 5 "$tty does not answer at 9600 baud but does at 19200: use --baud 19200" \
    "$tolvex" doctor --port "$tty"

# A device that does not answer: the emulator, which serves the terminal
# from its other end, is not taken for a program holding the port.
start_emu --faults silent
check silent 5 "$tty opens but does not answer at 9600 baud, nor at any other common rate" \
    "$tolvex" doctor --port "$tty"
if grep -q 'tolvex-emu' "$work/out"; then
    echo "FAIL silent: the emulator named as a holder: $(cat "$work/out")" >&2
    failures=$((failures + 1))
fi

start_emu
pts=$(readlink -f "$tty")
# One process holds the terminal open and locked, as a terminal program
# does: a shell that takes the lock and becomes sleep.
bash -c 'exec 3<>"$1" && flock 3 && exec sleep 60' holder "$pts" >/dev/null 2>&1 &
holder=$!
for _ in $(seq 100); do
    [ "$(cat "/proc/$holder/comm" 2>/dev/null)" = sleep ] && grep -q ":$(stat -c %i "$pts") " /proc/locks && break
    sleep 0.05
done
check held 5 "$tty is held by sleep (pid $holder): close it (or end it: kill $holder) and try again." "$tolvex" doctor --port "$tty"
kill "$holder"
wait "$holder" 2>/dev/null
holder=

if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null && getent group dialout >/dev/null; then
    chgrp dialout "$pts" && chmod 0660 "$pts"
    nobody=$(id -un 65534)
    check permission 5 "$pts is root:dialout 0660 and $nobody is not in dialout (groups: $(id -gn 65534)): sudo usermod -aG dialout $nobody, then log in again." \
        setpriv --reuid=65534 --regid=65534 --clear-groups $nobody_tolvex doctor --port "$tty"
elif [ "${CI:-}" = true ]; then
    echo "FAIL permission: needs root, setpriv and the group dialout" >&2
    failures=$((failures + 1))
else
    echo "skip permission: needs root, setpriv and the group dialout"
fi

check missing 5 "$work/nothing is not present" "$tolvex" doctor --port "$work/nothing"

if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null && command -v setpriv >/dev/null; then
    rule=$(dirname "$0")/../../packaging/70-tolvex.rules
    # in_namespace SCRIPT: SCRIPT in a mount namespace with an empty /sys
    # and empty udev rule folders; $hid is the fake node's folder.
    hid=/tmp/tvh.$$
    mkdir -p "$hid" && mknod "$hid/hidraw9" c 1 3 && chmod 0600 "$hid/hidraw9"
    chmod 755 "$hid"
    in_namespace() {
        # shellcheck disable=SC2016 # expanded in the namespace's shell
        unshare -m bash -c 'set -e
            mount --make-rprivate /
            mount -t tmpfs none /sys
            for d in /etc/udev/rules.d /run/udev/rules.d /usr/lib/udev/rules.d /lib/udev/rules.d; do
                [ ! -d "$d" ] || [ -L "$d" ] || mount -t tmpfs none "$d"
            done
            mkdir -p /sys/devices/fake/0003:0801:0003.0009 /sys/class/hidraw/hidraw9
            ln -s /sys/devices/fake/0003:0801:0003.0009 /sys/class/hidraw/hidraw9/device
            '"$1"
    }
    as_nobody="setpriv --reuid=65534 --regid=65534 --clear-groups $nobody_tolvex doctor --port HID:$hid/hidraw9"
    check no-reader 5 "No serial port or HID reader is present: plug the reader in" \
        unshare -m bash -c "mount --make-rprivate / && mount -t tmpfs none /sys && $tolvex doctor"
    check hid-no-rule 5 "$hid/hidraw9 is root:root 0600 and the udev rule 70-tolvex.rules is not installed" \
        in_namespace "$as_nobody"
    sed 's/0801:0003/0801:0002/' "$rule" >"$work/other.rules"
    check hid-rule-other-device 5 "does not match this reader (its HID name is 0003:0801:0003.0009)" \
        in_namespace "mkdir -p /etc/udev/rules.d && cp $work/other.rules /etc/udev/rules.d/70-tolvex.rules && $as_nobody"
    cp "$rule" "$work/tolvex.rules"
    check hid-rule-not-applied 5 "matches this reader, but $hid/hidraw9 is root:root 0600" \
        in_namespace "mkdir -p /etc/udev/rules.d && cp $work/tolvex.rules /etc/udev/rules.d/70-tolvex.rules && $as_nobody"
    rm -rf "$hid"
elif [ "${CI:-}" = true ]; then
    echo "FAIL no-reader, hid-*: need root, unshare and setpriv" >&2
    failures=$((failures + 1))
else
    echo "skip no-reader, hid-*: need root, unshare and setpriv"
fi

[ $failures = 0 ] || exit 1
echo "all doctor rows passed"
