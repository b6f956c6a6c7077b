#!/bin/bash
# run-doc-test.sh TOLVEX TOLVEX_EMU TOLVEX_1 TOLVEX_EMU_1 BASH_COMPLETION
#
# The manual pages and the bash completion against the programs: every
# subcommand and option that `tolvex ... --help` and `tolvex-emu --help`
# list must be in the built pages (TOLVEX_1, TOLVEX_EMU_1, as scdoc made
# them), and the completion, loaded into a bash of its own, must offer every
# subcommand, every option of each and the --port values.
set -uo pipefail

if [ $# -ne 5 ]; then
    echo "usage: run-doc-test.sh TOLVEX TOLVEX_EMU TOLVEX_1 TOLVEX_EMU_1 BASH_COMPLETION" >&2
    exit 2
fi
tolvex=$1 emu=$2 page=$3 emu_page=$4 completion=$5
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# options_of COMMAND...: the long options its help lists, one a line.
options_of() {
    "$@" --help | grep -oE '^  (-h,)?--[a-z0-9-]+' | sed 's/^  //; s/^-h,//'
}
# in_page PAGE WORD: the page shows WORD in bold (scdoc's *WORD*).
in_page() {
    grep -qF -- "\\fB$2\\fR" "$1"
}

subcommands=$("$tolvex" --help | sed -n '/^Subcommands:/,/^$/p' | grep -oE '^  [a-z-]+' | tr -d ' ')
[ -n "$subcommands" ] || fail "tolvex --help lists no subcommand"

for o in $(options_of "$tolvex"); do
    in_page "$page" "$o" || fail "tolvex(1) does not mention $o"
done
for s in $subcommands; do
    grep -q "^\\\\fB$s\\\\fR" "$page" || fail "tolvex(1) has no entry for the subcommand $s"
    for o in $(options_of "$tolvex" "$s"); do
        in_page "$page" "$o" || fail "tolvex(1) does not mention $o of $s"
    done
done
for o in $(options_of "$emu"); do
    in_page "$emu_page" "$o" || fail "tolvex-emu(1) does not mention $o"
done

# The completion in a shell of its own: `complete -p` shows it bound, and
# _tolvex's answers for a word line hold what the help lists.
complete_words() {
    # complete_words WORD...: what the completion offers for the last word.
    bash --norc --noprofile -c '
        source "$1"; shift
        complete -p tolvex >/dev/null || exit 3
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
        _tolvex
        printf "%s\n" "${COMPREPLY[@]}"' complete "$completion" "$@"
}
offers() {
    # offers WHAT WANT WORD...: WANT is among the answers for WORD...
    local what=$1 want=$2 got
    shift 2
    got=$(complete_words "$@")
    grep -qxF -- "$want" <<<"$got" || fail "completion of \"$*\" lacks $want ($what)"
}
grep -qF "complete -F _tolvex tolvex" <<<"$(bash --norc --noprofile -c \
    'source "$1" && complete -p tolvex' complete "$completion")" || fail "the completion does not bind tolvex"
for s in $subcommands; do
    offers subcommand "$s" "$tolvex" ""
    for o in $(options_of "$tolvex" "$s"); do
        offers "option of $s" "$o" "$tolvex" "$s" "--"
    done
done
for o in $(options_of "$tolvex"); do
    offers option "$o" "$tolvex" "--"
done
offers "--port value" auto "$tolvex" read --port ""
offers "--port value" HID "$tolvex" --port ""
offers "set value" bpc "$tolvex" set ""
grep -qxF -- --timeout <<<"$(complete_words "$tolvex" decode --)" &&
    fail "the completion offers --timeout for decode, which refuses it"

if [ $failures -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "the manual pages and the completion cover every subcommand and option"
