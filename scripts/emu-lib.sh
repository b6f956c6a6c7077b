# emu-lib.sh: starting and stopping tolvex-emu from a shell script. Source it.
#
#   emu_start WORK LINES EMU [ARGS...]
#       Starts EMU ARGS in the background, its standard output (the terminal
#       paths it prints) in WORK/paths and its errors in WORK/emu.err, and
#       waits until it has printed LINES lines. Sets emu_pid. Fails, showing
#       the emulator's errors, when it exits first or prints nothing in 5 s.
#   emu_stop
#       Stops the emulator if it runs; its exit status is emu_stop's.

emu_pid=

emu_start() {
    local work=$1 lines=$2
    shift 2
    # Emptied here, before the emulator starts: the background job opens the
    # file when it gets to run, and until then the wait below would read the
    # terminals of the emulator before.
    : >"$work/paths"
    "$@" >"$work/paths" 2>"$work/emu.err" &
    emu_pid=$!
    local _
    for _ in $(seq 100); do
        [ "$(wc -l <"$work/paths")" -ge "$lines" ] && return 0
        if ! kill -0 "$emu_pid" 2>/dev/null; then
            echo "tolvex-emu did not start:" >&2
            cat "$work/emu.err" >&2
            emu_pid=
            return 1
        fi
        sleep 0.05
    done
    echo "tolvex-emu printed no terminal" >&2
    return 1
}

emu_stop() {
    [ -n "$emu_pid" ] || return 0
    local pid=$emu_pid status=0
    emu_pid=
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || status=$?
    return $status
}
