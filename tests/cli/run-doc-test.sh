#!/bin/bash
# run-doc-test.sh TOLVEX TOLVEX_EMU TOLVEX_1 TOLVEX_EMU_1 COMPLETIONS
#
# The manual pages and the shell completions against the programs: every
# subcommand and option that `tolvex ... --help` and `tolvex-emu --help`
# list must be in the built pages (TOLVEX_1, TOLVEX_EMU_1, as scdoc made
# them), and the completion, loaded into a bash of its own, must offer every
# subcommand, every option of each and the --port values. Then the same
# against the tool's command table (`tolvex help --commands`, which the
# completions read): the page has every command and option of the table,
# and the completions of COMPLETIONS (tolvex.bash, _tolvex, tolvex.fish),
# each run in its own shell (bash; zsh's completion system in an
# interactive zsh on a pseudo-terminal; fish's `complete -C`), offer exactly
# the table's subcommands, each one's options, and what follows an option
# or a word.
set -uo pipefail

if [ $# -ne 5 ]; then
    echo "usage: run-doc-test.sh TOLVEX TOLVEX_EMU TOLVEX_1 TOLVEX_EMU_1 COMPLETIONS" >&2
    exit 2
fi
tolvex=$1 emu=$2 page=$3 emu_page=$4 completions=$5
completion=$completions/tolvex.bash
here=$(cd "$(dirname "$0")" && pwd)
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

# ---- against the command table ----

table=$("$tolvex" help --commands) || fail "tolvex help --commands fails"
# field N [AWK CONDITION]: the field of the table's lines that hold.
field() { awk -F'\t' -v n="$1" "${2:-1} {print \$n}" <<<"$table"; }
table_subcommands=$(field 2 '$1 == "command"')
[ "$table_subcommands" = "$subcommands" ] ||
    fail "the table's subcommands ($(echo $table_subcommands)) are not help's ($(echo $subcommands))"
for s in $table_subcommands; do
    grep -q "^\\\\fB$s\\\\fR" "$page" || fail "tolvex(1) has no entry for the table's $s"
done
while IFS=$'\t' read -r s o; do
    in_page "$page" "$o" || fail "tolvex(1) does not mention $o of the table's ${s/#-/tolvex}"
done < <(awk -F'\t' '$1 == "option" && $3 ~ /^--/ {print $2 "\t" $3}' <<<"$table")

# candidates SHELL LINE: what SHELL's completion offers for LINE (its last
# word as typed, "" after a space), sorted, one a line. The completions bind
# to the name tolvex: the tool under test comes first on PATH.
bin=$(cd "$(dirname "$tolvex")" && pwd)
candidates() {
    local shell=$1 line=$2 words out
    case $shell in
    bash)
        read -ra words <<<"$line"
        [ "${line% }" = "$line" ] || words+=("")
        PATH=$bin:$PATH bash --norc --noprofile -c '
            source "$1"; shift
            COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
            _tolvex
            printf "%s\n" "${COMPREPLY[@]}"' complete "$completion" "${words[@]}"
        ;;
    zsh)
        out=$(mktemp "$work/zsh.XXXXXX")
        PATH=$bin:$PATH timeout 30 zsh -f "$here/zsh-complete.zsh" "$completions" "$line" "$out" ||
            echo "(zsh failed)"
        cat "$out"
        ;;
    fish)
        PATH=$bin:$PATH timeout 30 fish --no-config -c 'source $argv[1]; complete -C $argv[2]' \
            "$completions/tolvex.fish" "$line" | cut -f1
        ;;
    esac | grep -v '^$' | sort -u
}
# offers_exactly SHELL WANT LINE: the candidates for LINE are the words WANT.
offers_exactly() {
    local got want
    got=$(candidates "$1" "$3")
    want=$(tr ' ' '\n' <<<"$2" | grep -v '^$' | sort -u)
    [ "$got" = "$want" ] || fail "$1 completes \"$3\" with ($(echo $got)), the table with ($(echo $want))"
}
# offers_all SHELL WANT LINE: every word of WANT is among them.
offers_all() {
    local got w
    got=$(candidates "$1" "$3")
    for w in $2; do
        grep -qxF -- "$w" <<<"$got" || fail "$1 completes \"$3\" without $w ($(echo $got))"
    done
}

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvex-doc.XXXXXX")
trap 'rm -rf "$work"' EXIT
touch "$work/card.json"
for shell in bash zsh fish; do
    if ! command -v "$shell" >/dev/null; then
        fail "$shell is not installed (scripts/install-packages.sh tests)"
        continue
    fi
    offers_exactly "$shell" "$table_subcommands" "tolvex "
    for s in - $table_subcommands; do
        prefix="tolvex ${s/#-/}"
        offers_exactly "$shell" "$(field 3 "\$1 == \"option\" && \$2 == \"$s\" && \$3 ~ /^--/")" \
            "${prefix% } --"
    done
    # What follows an option or a word: the table's words, the ports, files.
    while IFS=$'\t' read -r kind s word values; do
        prefix="tolvex ${s/#-/}"
        [ "$kind" = value ] && [ "$word" = "$s" ] && word=
        line="${prefix% } ${word:+$word }"
        case $values in
        @port) offers_all "$shell" "auto HID" "$line" ;;
        @file)
            # bash and fish offer the path, zsh the name in the folder.
            candidates "$shell" "$line$work/" | grep -q 'card\.json$' ||
                fail "$shell completes \"$line$work/\" without the file card.json"
            ;;
        *) offers_exactly "$shell" "$values" "$line" ;;
        esac
    done < <(awk -F'\t' '$1 == "option" && $5 != "" {print $1 "\t" $2 "\t" $3 "\t" $5}
                          $1 == "value" {print $1 "\t" $2 "\t" $3 "\t" $4}' <<<"$table")
done

if [ $failures -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "the manual pages and the bash, zsh and fish completions cover the command table"
