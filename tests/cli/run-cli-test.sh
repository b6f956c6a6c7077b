#!/bin/bash
# run-cli-test.sh TOLVEX TOLVEX_EMU
#
# The command-line tool against the device emulator, as a table of command
# lines: for each row the emulator is put into a known state (the sample
# card, faults, card present or not), the tool runs, and its exit code and
# output (standard output and error together) are checked against the row.
#  - TOLVEX is the Linux program, or tolvex.exe, which runs under Wine with
#    the emulator's terminal mapped to COM21 (tests/wine/run-wine.sh).
#  - Rows may act while the tool waits for a swipe (set a fault, swipe,
#    send SIGINT), which is how faults in card replies and Ctrl-C are
#    reached.
# Prints one line per failed row and exits 1 if any failed.
set -uo pipefail

if [ $# -ne 2 ]; then
    echo "usage: run-cli-test.sh TOLVEX TOLVEX_EMU" >&2
    exit 2
fi
tolvex=$1
emu=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$here/../..
. "$root/scripts/emu-lib.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvex-cli.XXXXXX")
copy_pid=
cleanup() {
    exec 3>&- 2>/dev/null
    [ -z "$copy_pid" ] || kill "$copy_pid" 2>/dev/null
    emu_stop || true
    rm -rf "$work"
}
trap cleanup EXIT

emu_start "$work" 2 "$emu" --control "$work/control" --trace "$work/emu-trace" || exit 1
data_tty=$(sed -n 1p "$work/paths")
control_tty=$(sed -n 2p "$work/paths")
exec 3<>"$control_tty"

case $tolvex in
*.exe)
    platform=wine
    port=COM21
    export TOLVEX_COM_MAP="21=$data_tty"
    run() { "$root/tests/wine/run-wine.sh" "$tolvex" "$@"; }
    hostpath() { echo "Z:$1"; }
    # COM links of earlier runs that lead to the terminals this emulator got
    # would make `auto` find the device twice, or probe its control line:
    # they are stale, remove them.
    prefix=$("$root/tests/wine/run-wine.sh" --prefix "$tolvex")
    for link in "$prefix"/dosdevices/com*; do
        target=$(readlink "$link" 2>/dev/null) || continue
        if [ "$target" = "$data_tty" ] || [ "$target" = "$control_tty" ]; then
            rm -f "$link"
        fi
    done
    ;;
*)
    platform=linux
    port=$data_tty
    run() { "$tolvex" "$@"; }
    hostpath() { echo "$1"; }
    ;;
esac

# ctl REQUEST: one control request; it must be answered "ok".
ctl() {
    local answer
    echo "$1" >&3
    if ! read -r -t 5 answer <&3 || [ "$answer" != ok ]; then
        echo "control request \"$1\" answered \"${answer:-nothing}\"" >&2
        return 1
    fi
}

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The state every row starts from: the sample card, no faults, a card on
# the head (operations complete at once).
reset_device() {
    ctl power-on && ctl "card $root/examples/sample-card.json" && ctl "card-present on"
}

# row PLATFORMS EXIT "ARGS" [-- EXPECTED...] [-! UNEXPECTED...] [-@ ACTIONS...]
#   PLATFORMS: any, linux or wine. ARGS are split as the shell splits them;
#   PORT in ARGS or EXPECTED is the emulator's port. EXPECTED are fixed
#   strings that must each occur in the output, UNEXPECTED must not occur.
#   ACTIONS run while the tool runs (in the background): "sleep S",
#   "trace PATTERN" (until the emulator's trace has a line matching it, at
#   most 20 s: on a loaded machine the tool may take its time to get there),
#   "ctl REQUEST", "sigint", "sigterm".
row() {
    local platforms=$1 want=$2 args=$3
    shift 3
    [ "$platforms" = any ] || [ "$platforms" = "$platform" ] || return 0
    local expected=() unexpected=() actions=() mode=
    for a in "$@"; do
        case $a in
        --) mode=expect ;;
        -!) mode=reject ;;
        -@) mode=act ;;
        *)
            a=${a//PORT/$port}
            case $mode in
            expect) expected+=("$a") ;;
            reject) unexpected+=("$a") ;;
            act) actions+=("$a") ;;
            esac
            ;;
        esac
    done
    reset_device || { fail "$args: the emulator did not take its reset"; return; }
    [ ${#setup[@]} -eq 0 ] || for s in "${setup[@]}"; do ctl "$s" || fail "$args: setup $s"; done
    setup=()
    local argv
    eval "argv=(${args//PORT/$port})"
    : >"$work/emu-trace"
    local started
    started=$(date +%s%N)
    run "${argv[@]}" >"$work/out" 2>&1 &
    local pid=$!
    for act in "${actions[@]}"; do
        case $act in
        sleep\ *) sleep "${act#sleep }" ;;
        trace\ *)
            local _
            for _ in $(seq 400); do
                grep -aq -- "${act#trace }" "$work/emu-trace" && break
                sleep 0.05
            done
            ;;
        ctl\ *) ctl "${act#ctl }" || fail "$args: action $act" ;;
        sigint)
            # Wine hands the signal to the program's console handler. A
            # 64-bit program under Wine runs as a process of its own
            # (started through start.exe), found by its command line.
            # $pid may be the subshell that runs the program.
            kill -INT "$pid" 2>/dev/null
            pkill -INT -P "$pid" 2>/dev/null
            [ "$platform" = linux ] || pkill -INT -f "$(basename "$tolvex") ${argv[0]}" 2>/dev/null
            ;;
        sigterm)
            # The program, not a subshell that runs it (bash ends at once).
            pkill -TERM -P "$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null
            ;;
        esac
    done
    wait "$pid"
    local got=$?
    row_seconds=$(( $(date +%s%N) - started ))
    if [ "$got" != "$want" ]; then
        fail "tolvex $args: exit $got, expected $want; output:"
        sed 's/^/    /' "$work/out" >&2
        return
    fi
    for e in "${expected[@]}"; do
        if ! grep -qF -- "$e" "$work/out"; then
            fail "tolvex $args: no \"$e\" in the output:"
            sed 's/^/    /' "$work/out" >&2
        fi
    done
    for e in "${unexpected[@]}"; do
        if grep -qF -- "$e" "$work/out"; then
            fail "tolvex $args: \"$e\" in the output"
        fi
    done
}
setup=()
row_seconds=0 # how long the last row's program ran, in nanoseconds

# Requests before the next row (after its reset).
with() { setup+=("$@"); }

sample1='%B4000001234567899^SAMPLE/CARD^2912101?'
sample2=';4000001234567899=2912101?'
sample3=';011234567890123456789=1234?'

# ---------------------------------------------------------------- reads ---
row any 0 "--port PORT read" -- "Track 1: $sample1" "Track 2: $sample2" "Track 3: $sample3" \
    -! "Swipe"
row any 0 "read --port PORT --json" -- '"ok": true' '"command": "read"' "\"text\": \"$sample2\"" \
    '"blank": false' -! '"iso"' -! '"raw"'
row any 0 "--port PORT read --iso" -- "account 400000******7899 (Luhn ok), name SAMPLE/CARD, expiry 29/12, service code 101" \
    "account 123456*********6789 (Luhn fails), format code 01, discretionary 1234" \
    "Track 1: %B400000******7899^SAMPLE/CARD^2912101?" -! 4000001234567899
row any 0 "--port PORT read --iso --json" -- '"text": ";400000******7899=2912101?"' -! 4000001234567899
row any 0 "--port PORT read --iso --show-pan --json" -- '"pan": "4000001234567899"' '"pan_length": 16' \
    '"layout": "track1-b"' '"layout": "track3"' '"format_code": "01"' '"lrc_ok": null'
# The raw bits masked where they hold the masked digits (the hex of the
# whole number is not shown).
row any 0 "--port PORT read --raw --iso --json" -- '"raw": "d1021084**********539d9138220187ec00"' '"raw_bytes": 18' \
    '"lrc_ok": true' '"text": "%B400000******7899^SAMPLE/CARD^2912101?"' -! d10210843046
row any 0 "--port PORT read --raw" -- "raw (18 bytes): d1 02 10 84" "Track 3: $sample3"
with "track 1" "raw 2 d4 11 9f 98 00"
row any 0 "--port PORT read --raw --iso --json" -- '"blank": true' '"decode_result": -1' '"iso": null'
with "track 2 12345"
row any 0 "--port PORT read --iso --json" -- '"text": ";12345?"' '"iso": null'
# An account number too short to be masked by its shape is masked in every
# track's text once one track's fields name it.
cross=("track 1 B123456789012^CROSS/CARD^2512101" "track 2 99=123456789012=88" "track 3 0199123456789012")
with "${cross[@]}"
row any 0 "--port PORT read --iso" -- "Track 2: ;**=123456**9012=88?" "Track 3: ;01**123456**9012?" \
    -! 123456789012
with "${cross[@]}"
row any 0 "--port PORT read --iso --json" -- '"text": ";01**123456**9012?"' -! 123456789012

# ------------------------------------------------- waits, Ctrl-C, faults ---
with "card-present off"
row any 3 "--port PORT --timeout 1 read" -- "tolvex: no card swiped within 1 s"
with "card-present off"
row any 3 "--port PORT --timeout 1 --json read" -- '"exit_code": 3' '"kind": "timeout"' '"code": null'
with "card-present off"
row any 0 "--port PORT read" -@ "sleep 0.5" "ctl swipe" -- "Track 2: $sample2"
with "card-present off"
row any 130 "--port PORT --timeout 30 read" -@ "trace recv 2: 1b 72" "sleep 0.2" "sigint" -- \
    "interrupted; the device was reset"
if [ "$platform" = linux ] || [ -s "$work/emu-trace" ]; then
    # The reset (ESC "a") reached the device after the read (ESC "r"); the
    # emulator may take it in a moment after the tool has ended.
    for _ in $(seq 40); do
        grep -aq 'recv 2: 1b 61' "$work/emu-trace" && break
        sleep 0.05
    done
    grep -aq 'recv 2: 1b 72' "$work/emu-trace" && grep -aq 'recv 2: 1b 61' "$work/emu-trace" ||
        fail "Ctrl-C: no reset after the read in the emulator's trace"
fi
with "fault silent"
row any 1 "--port PORT read" -- "tolvex: no answer from the device on PORT: -2 MSR_ERR_RECEIVE: the device did not answer in time"
with "fault silent"
row any 1 "--json --port PORT info" -- '"code": -2' '"name": "MSR_ERR_RECEIVE"' '"kind": "device"'
with "fault garbage"
row any 1 "--port PORT info" -- "no answer from the device on PORT: 1 MSR_ERR_NO_ESC: the device's reply does not begin with ESC"
with "fault short"
row any 1 "--port PORT info" -- "-2 MSR_ERR_RECEIVE"
with "fault status"
row any 1 "--port PORT info" -- "2 MSR_ERR_REPLY: the device's reply is not the one expected"
with "card-present off"
row any 1 "--port PORT read" -@ "sleep 0.5" "ctl fault status" "ctl swipe" -- \
    "tolvex: read: 4 MSR_ERR_STATUS: the device reported a failed read"
with "card-present off"
row any 1 "--port PORT read" -@ "sleep 0.5" "ctl fault overlong" "ctl swipe" -- "read: 3 MSR_ERR_TRACK"
with "card-present off"
row any 1 "--port PORT write --track2 1234" -@ "sleep 0.5" "ctl fault status" "ctl swipe" -- \
    "write: 49 MSR_WRITE_FAILED: the device reported that the write or erase failed"
# Track texts are checked before anything is sent: the device never sees
# the write command (ESC "w").
row any 2 "--port PORT write --track2 ABC" -- \
    "tolvex: track 2: 'A' (0x41) at position 1 is not a character of the track's format (its characters are '0' to '?' but for the sentinels ';' and '?')"
grep -q 'recv .*: 1b 77' "$work/emu-trace" && fail "write --track2 ABC: the write reached the device"
row any 2 "--port PORT write --track1 %Bhello?" -- "track 1: 'h' (0x68) at position 3 is not a character"
row any 2 "--port PORT write --track3 ';12;3?'" -- "track 3: ';' (0x3B) at position 4 is a sentinel inside the data"
row any 2 "--port PORT --json write --track2 $(printf '1%.0s' $(seq 200))" -- \
    "track 2: 202 characters with the sentinels; a track holds at most 121" '"exit_code": 2' '"kind": "usage"'

# ------------------------------------------------------- write, verify ---
row any 0 "--port PORT write --track1 HELLO --track3 555 --verify" -- "written and verified"
row any 0 "--port PORT write --raw --track2 987 --track3 hex:d4119f9000 --verify --json" -- '"verified": true'
with "fault miswrite"
row any 4 "--port PORT write --track2 1234 --verify" -- \
    'tolvex: verify failed: track 2 reads ";2234?", expected ";1234?"'
with "fault miswrite"
row any 4 "--port PORT --json write --raw --track2 1234 --verify" -- '"kind": "verify"' '"mismatches": [' '"track": 2'
# A verify failure shows what was written and read masked, as read --iso
# does (the raw bytes that hold masked digits as **), unless --show-private.
with "fault miswrite"
row any 4 "--port PORT write --track2 4000001234567899=2912 --verify" -- \
    'expected ";400000******7899=2912?"' -! 001234567
with "fault miswrite"
row any 4 "--port PORT --json write --raw --track2 4000001234567899=2912 --verify" -- '"kind": "verify"' \
    '**' -! 001234567
with "fault miswrite"
row any 4 "--port PORT write --track2 4000001234567899=2912 --verify --show-private" -- \
    'expected ";4000001234567899=2912?"'
row any 2 "--port PORT write" -- "write: give at least one track's text (--track1, --track2 or --track3)"
row any 2 "--port PORT write --track2 1 --hico --loco" -- "tolvex: --hico and --loco cannot be given together"
row any 2 "--port PORT write --raw --track2 hex:abc" -- "hex: takes hexadecimal byte pairs"
row any 2 "--port PORT write --raw --track2 A1" -- "is not a character of the track's format"
row any 0 "--port PORT erase --tracks 1,3 --verify" -- "erased and verified"
row any 2 "--port PORT erase --tracks 4" -- "--tracks takes 1, 2 and 3"

# ------------------------------------------------- card images, clone ---
row any 0 "--port PORT dump -" -- '"format": 1' '"coercivity": "high"' "\"text\": \"$sample1\"" '"raw": "d1 02 10 84'
with "fault miswrite"
row any 4 "--port PORT clone --verify" -- "verify failed"
row any 0 "--port PORT clone --count 2 --verify" -- "copy 2 of 2 written and verified"
row any 0 "--port PORT restore $(hostpath "$root/examples/sample-card.json") --verify" -- "restored and verified"
# clone --to: the master on one reader, the copies written on another, both
# open at once (a second emulator, holding a blank card).
if [ "$platform" = linux ]; then
    mkdir -p "$work/copy"
    "$emu" --card-present --control "$work/copy/control" >"$work/copy/paths" 2>"$work/copy/emu.err" &
    copy_pid=$!
    for _ in $(seq 100); do
        [ "$(wc -l <"$work/copy/paths")" -ge 2 ] && break
        sleep 0.05
    done
    copy_tty=$(sed -n 1p "$work/copy/paths")
    row linux 0 "--port PORT clone --to $copy_tty --count 2 --verify" -- "copy 2 of 2 written and verified"
    run --port "$copy_tty" read >"$work/copied" 2>&1
    grep -qF "Track 2: $sample2" "$work/copied" ||
        fail "clone --to: the second reader holds $(cat "$work/copied")"
    row linux 0 "--port PORT --json clone --to $copy_tty" -- '"to": "'"$copy_tty"'"' "\"port\": \"$port\""
    row linux 2 "--port PORT clone --to PORT" -- "--to names the reader of the master card"
    row linux 1 "--port PORT clone --to /dev/tolvex-none" -- "open /dev/tolvex-none" -! "Swipe"
    # No read of any kind (ESC "r", ESC "m") reached the master.
    grep -aqE 'recv .*: 1b (72|6d)' "$work/emu-trace" && fail "clone --to an absent reader: the master was read"
    kill "$copy_pid" 2>/dev/null
    wait "$copy_pid" 2>/dev/null
    copy_pid=
fi
printf '{"format": 1,\n "tracks": [],\n "colour": 1}' >"$work/bad.json"
row any 2 "--port PORT restore $(hostpath "$work/bad.json")" -- "bad.json:3: colour: unknown key \"colour\""
row any 6 "--port PORT restore $(hostpath "$work/none.json")" -- "tolvex: cannot read "
row linux 6 "--port PORT --json restore $work/none.json" -- \
    "cannot read $work/none.json: No such file or directory" '"exit_code": 6' '"kind": "file"'
# The trace may hold card data: it is the user's only, as card images are.
row linux 0 "--port PORT --trace $work/trace.txt --trace-data read" -- "Track 2: $sample2" \
    "tolvex: warning: the trace file $work/trace.txt holds full card data"
row linux 0 "--port PORT --trace $work/trace.txt read" -- "Track 2: $sample2" -! "warning"
if [ "$platform" = linux ] && [ "$(stat -c %a "$work/trace.txt")" != 600 ]; then
    fail "--trace: the trace has mode $(stat -c %a "$work/trace.txt"), not 600"
fi
row linux 6 "--port PORT --trace /no/such/dir/trace.txt info" -- \
    "tolvex: cannot write the trace file /no/such/dir/trace.txt: No such file or directory"
row any 0 "--port PORT dump $(hostpath "$work/dumped.json")" -- "card image written to"
if [ "$platform" = linux ] && [ "$(stat -c %a "$work/dumped.json")" != 600 ]; then
    fail "dump: the card image has mode $(stat -c %a "$work/dumped.json"), not 600"
fi
row any 0 "--port PORT restore $(hostpath "$work/dumped.json") --verify" -- "restored and verified"
# A dump restored and dumped again gives the same image, raw bytes and all.
row any 0 "--port PORT dump $(hostpath "$work/again.json")" -- "card image written to"
cmp -s "$work/dumped.json" "$work/again.json" ||
    fail "dump, restore, dump: the images differ: $(diff "$work/dumped.json" "$work/again.json")"
row any 6 "--port PORT dump $(hostpath /no/such/dir/card.json)" -- "tolvex: cannot write "
row linux 6 "--port PORT --json dump /no/such/dir/card.json" -- \
    "cannot write /no/such/dir/card.json: No such file or directory" '"kind": "file"'
ls "$work"/*.tmp-* >/dev/null 2>&1 && fail "dump left a temporary file"
# --trace opens its file as dump writes one: a symbolic link is not followed
# (its target keeps its text and mode), a FIFO is refused at once instead of
# waited on (the tool would hang until a reader came).
if [ "$platform" = linux ]; then
    echo keep >"$work/precious"
    chmod 644 "$work/precious"
    ln -s "$work/precious" "$work/trace-link"
    row linux 6 "--port PORT --trace $work/trace-link info" -- \
        "tolvex: cannot write the trace file $work/trace-link: it is a symbolic link"
    [ "$(cat "$work/precious")" = keep ] && [ "$(stat -c %a "$work/precious")" = 644 ] ||
        fail "--trace onto a link: its target became $(stat -c %a "$work/precious") \"$(cat "$work/precious")\""
    mkfifo "$work/trace-fifo"
    started=$(date +%s%N)
    timeout 10 "$tolvex" --port "$port" --trace "$work/trace-fifo" info >"$work/out" 2>&1
    got=$?
    [ "$got" = 6 ] && grep -qF "trace file $work/trace-fifo: not a regular file" "$work/out" ||
        fail "--trace onto a FIFO: exit $got: $(cat "$work/out")"
    [ $(( $(date +%s%N) - started )) -lt 2000000000 ] || fail "--trace onto a FIFO: not refused at once"
fi
# Card images no card could be are refused at once, their line named, and
# cost the tool no memory to speak of: 20,000 nested arrays (whose paths
# once took the reader gigabytes), and an endless file.
if [ "$platform" = linux ]; then
    { printf '{\n"format": 1,\n"tracks": '; head -c 20000 /dev/zero | tr '\0' '['; } >"$work/deep.json"
    /usr/bin/time -f %M -o "$work/rss-small" "$tolvex" --port "$port" restore "$work/bad.json" >/dev/null 2>&1
    for file in "$work/deep.json" /dev/zero; do
        started=$(date +%s%N)
        /usr/bin/time -f %M -o "$work/rss" timeout 20 "$tolvex" --port "$port" restore "$file" >"$work/out" 2>&1
        took=$(( ($(date +%s%N) - started) / 1000000 ))
        grep -qE "^tolvex: $file:[0-9]+: " "$work/out" || fail "restore $file: $(head -c 300 "$work/out")"
        [ "$took" -lt 1000 ] || fail "restore $file: refused after $took ms"
        growth=$(( $(tail -n 1 "$work/rss") - $(tail -n 1 "$work/rss-small") ))
        [ "$growth" -lt 10240 ] || fail "restore $file: the tool grew by $growth KiB"
        echo "restore $file: refused in $took ms, memory +$growth KiB" >&2
    done
fi

# ------------------------------------- formats found from the raw bits ---
# Cards of tests/data/cards: the sample card swiped backwards, a hotel key
# in 6-bit characters without parity, a driver's licence (made-up data).
cards=$root/tests/data/cards
with "card $cards/backward-swipe.json"
row any 0 "--port PORT read --raw" -- "Track 1: $sample1" "Track 2: $sample2" \
    "format: 7-bit, odd parity, swiped backwards, LRC ok" \
    "format: 5-bit, odd parity, swiped backwards, LRC ok" -! "does not decode"
with "card $cards/backward-swipe.json"
row any 0 "--port PORT read --raw --iso --json" -- '"direction": "backward"' '"found": true' \
    '"text": ";400000******7899=2912101?"' '"pan": "400000******7899"' -! 4000001234567899
with "card $cards/six-bit.json"
row any 0 "--port PORT read --raw" -- "Track 2: %ROOM 1207 GUEST 4471 OUT 261228?" \
    "format: 6-bit, no parity, LRC ok"
with "card $cards/licence.json"
row any 0 "--port PORT read --raw --iso" -- "Track 2: ;636023**********=2712********=?" \
    "licence: issuer number 636023, licence number **********, expiry 2712, date of birth ********" \
    "licence: state CA, city ANYTOWN, name DOE\$JANE\$Q, address 123 MAIN ST" \
    "format: 7-bit, odd parity, LRC ok" "sex 2, height 507, weight 130, hair colour BRO" \
    -! 19900115 -! 1234567890 -! D1234567
# Masked by content where no layout holds the number: a name too long for
# track 1's field, track 1 in format A, track 2 without its separator. In the
# text, the fields and the raw bits (--raw), forwards and backwards.
for card in long-name:400000******7899 no-layout:550000******0004; do
    with "card $cards/${card%%:*}.json"
    row any 0 "--port PORT read --iso" -- "${card#*:}" -! 4000001234567899 -! 5500000000000004 \
        -! 4111111111111111
    with "card $cards/${card%%:*}.json"
    row any 0 "--port PORT read --raw --iso --json" -- '**' -! 4000001234567899 -! 5500000000000004 \
        -! 4111111111111111
done
with "card $cards/no-layout.json"
row any 0 "--port PORT read --iso --show-pan" -- "4111111111111111" "5500000000000004"
with "card $cards/licence.json"
row any 0 "--port PORT read --raw --iso --show-private --json" -- '"date_of_birth": "19900115"' \
    '"licence_number": "1234567890"' '"layout": "aamva-track3"' '"id_number": "D1234567"'
# The image records the format found and keeps the bits as read: restored,
# the card reads back bit for bit, still swiped backwards.
with "card $cards/backward-swipe.json"
row any 0 "--port PORT dump $(hostpath "$work/backward.json")" -- "card image written to"
grep -qF '"format": "iso2"' "$work/backward.json" && grep -qF 'swiped backwards' "$work/backward.json" ||
    fail "dump of a backward swipe: $(cat "$work/backward.json")"
row any 0 "--port PORT restore $(hostpath "$work/backward.json") --verify" -- "restored and verified"
with "card $cards/six-bit.json"
row any 0 "--port PORT dump -" -- '"format": {"width": 6, "parity": "none", "start_sentinel": 5, "end_sentinel": 31}'
row any 0 "decode --auto 00000000000037e180441c89b9ca0f6a92620c2108408b0000" -- \
    "5-bit, odd parity, swiped backwards, LRC ok" "$sample2"
row any 0 "--json decode --auto 00000000000037e180441c89b9ca0f6a92620c2108408b0000" -- \
    '"readings": [' '"direction": "backward"' '"score": '
row any 1 "decode --auto 5a3c9e17b2" -- "tolvex: no format found in these bits"
row any 2 "decode --auto --width 5 00" -- "--width and --auto cannot be given together"

# ------------------------------------------- settings, info, offline ---
row any 0 "--port PORT info" -- "model:        3" "firmware:     EMU-2.00" "coercivity:   high" \
    "leading zero: tracks 1 and 3 61, track 2 22"
row any 0 "--port PORT set loco" -- "set loco"
row any 0 "--port PORT set bpc 7 5 5" -- "set bpc 7 5 5"
row any 0 "--port PORT set bpi 75" -- "set bpi 75"
row any 2 "--port PORT set bpi 100" -- "bpi is 75 or 210 (bits per inch of track 2), not 100"
row any 2 "--port PORT set bpc 7 9 5" -- "bits per character are 5 to 8 for each track, not 9"
row any 2 "--port PORT set bpc 4 5 5" -- "bits per character are 5 to 8 for each track, not 4"
row any 2 "--port PORT set leading-zero 256 22" -- "leading zeros are 0 to 255 for each value, not 256"
row any 2 "--port PORT set leading-zero 61 -1" -- "leading zeros are 0 to 255 for each value, not -1"
row any 2 "--port PORT set bpc 7 5" -- "set bpc: a value is missing (it takes 3)"
row any 2 "--port PORT set loco 1" -- "set loco: too many values (it takes 0)"
row any 2 "--port PORT set colour 1" -- "set takes hico, loco, bpi, bpc or leading-zero"
row any 0 "decode d4119f9000 --format iso3" -- ";123?"
row any 0 "--json encode 123" -- '"raw": "d4119f9000"'
row any 1 "decode 00ff" -- "do not decode"
row any 0 "decode d43f5000 --width 5 --start ';' --end '?'" -- ";1?"
row any 0 "encode 1 --width 5 --start 11 --end 15" -- "d4 3f 50 00"
row any 2 "encode 1 --width 5 --start !" -- \
    "tolvex: --start \"!\": a character of the format ('0' to '?') or its value (0 to 15)"
row any 2 "encode 1 --width 9" -- "tolvex: --width: 9 is not in 4 to 7"

# ------------------------------------------------- ports, usage, help ---
row any 1 "--port COM99 read" -- "tolvex: open COM99:"
row linux 1 "--port /dev/tolvex-none info" -- "tolvex: open /dev/tolvex-none: No such file or directory" \
    "hint: \`tolvex list\` shows the devices present"
row linux 1 "--port HID:/dev/tolvex-none info" -- "tolvex: open HID:/dev/tolvex-none: No such device"
row linux 5 "info" -- "no device answers" "hint: \`tolvex list --probe\` shows every candidate"
row wine 0 "info" -- "port:         COM21"
row wine 0 "list --probe" -- "COM21  answers: model 3, firmware EMU-2.00"
row any 0 "list --json" -- '"command": "list"' '"devices": ['
row linux 1 "--port /dev/null info" -- "hint: /dev/null is not a serial port"
row linux 1 "--port COM3 info" -- "hint: COM names are Windows' own: on Linux serial ports are /dev/ttyUSB0"
row any 0 "list --probe --port PORT" -- "PORT  answers: model 3, firmware EMU-2.00"
row any 0 "--port PORT list --probe --json" -- '"answers": true'
with "fault silent"
row any 5 "list --probe --port PORT --json" -- '"exit_code": 5' '"answers": false'
row any 2 "list --port PORT" -- "tolvex: --port applies to list with --probe only"

# ---------------------------------------------------------- list --watch ---
# The devices present come first, each "arrived" and as `list` shows it, and
# Ctrl-C ends the watch with 0; with --json each is a document of one line.
# (Devices that come and go are the VM tests' part: none do here.)
mapfile -t present < <(run list 2>/dev/null | tr -d '\r' | grep -v '^no serial port' | sed 's/^/arrived  /')
row any 0 "list --watch" -@ "sleep 2" "sigint" -- "${present[@]}" -! "left"
row any 0 "list --watch --json" -@ "sleep 2" "sigint" -! "left"
tr -d '\r' <"$work/out" | python3 -c '
import json, sys
docs = [json.loads(line) for line in sys.stdin if line.strip()]
want = int(sys.argv[1])
assert len(docs) == want, f"{len(docs)} documents, {want} devices listed"
for d in docs:
    assert d["ok"] and d["command"] == "list" and d["event"] == "arrived", d
    assert d["device"]["kind"] in ("serial", "hid") and d["device"]["name"], d
' "${#present[@]}" || fail "list --watch --json: not one document a line for each device listed"
row any 2 "list --watch --probe" -- "tolvex: --probe and --watch cannot be given together"

# ------------------------------------------- timeouts, signals, usage ---
with "card-present off"
row any 3 "--port PORT --timeout 0.5 read" -- "tolvex: no card swiped within 0.5 s"
# Loosely bounded: the wait is about half a second, not a whole one or more.
[ "$row_seconds" -lt 5000000000 ] || fail "--timeout 0.5 read ran $((row_seconds / 1000000)) ms"
row any 2 "--timeout abc read" -- 'tolvex: --timeout: "abc" is not a number of seconds (0 or more, e.g. 0.5)'
with "card-present off"
row linux 143 "--port PORT read" -@ "trace recv 2: 1b 72" "sleep 0.2" "sigterm" -- \
    "terminated; the device was reset"
row any 2 "read --bogus" -- "tolvex: unknown option '--bogus' for read; see tolvex read --help"
row any 2 "frobnicate" -- "tolvex: unknown subcommand 'frobnicate'; see tolvex --help"
row any 2 "" -- "tolvex: give a subcommand; see tolvex --help"
row any 2 "--baud 0 info" -- "tolvex: --baud: 0 is not in 1 to 4000000"
row any 2 "clone --count 1001" -- "tolvex: --count: 1001 is not in 1 to 1000"
row any 2 "--timeout 1 decode 00" -- "tolvex: --timeout does not apply to decode; see tolvex decode --help"
row any 2 "encode 1 --port PORT" -- "tolvex: --port does not apply to encode; see tolvex encode --help"
row any 2 "--json serve" -- "tolvex: --json does not apply to serve"
row any 2 "dump" -- "tolvex: dump: FILE is missing; see tolvex dump --help"
row any 2 "write --track1" -- "tolvex: --track1: a value is missing; see tolvex write --help"
row any 0 "read --help" -- "--raw" "--iso" "--port NAME" "--timeout SECONDS" "--json" "Examples:" \
    "  tolvex read --iso --timeout 10" "Exit codes: 0 done; 1 device or protocol failure; 2 usage; 3 no card" \
    -! "REQUIRED" -! "Print this help"
row any 0 "--version" -- "tolvex 2.1.0 (library Tolvex v2.0, 2.1.0)"

# Every help page fits 80 columns.
for sub in "" list info read write erase dump restore clone decode encode set serve; do
    wide=$(run $sub --help 2>&1 | tr -d '\r' | awk 'length > 80')
    [ -z "$wide" ] || fail "tolvex $sub --help: lines over 80 columns: $wide"
done
wide=$("$emu" --help | awk 'length > 80')
[ -z "$wide" ] || fail "tolvex-emu --help: lines over 80 columns: $wide"
"$emu" --swipe-after -1 2>"$work/emu-usage" && fail "tolvex-emu --swipe-after -1 was taken"
grep -qF -- "tolvex-emu: --swipe-after: -1 is not in 0 to 3600000" "$work/emu-usage" ||
    fail "tolvex-emu --swipe-after -1: $(cat "$work/emu-usage")"

if [ $failures -gt 0 ]; then
    echo "$failures row(s) failed" >&2
    exit 1
fi
echo "all rows passed ($platform)"
