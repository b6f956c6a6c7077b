# bash completion for tolvex: subcommands, their options and what follows
# them, as the tool's own command table lists them (`tolvex help
# --commands`); --port values from `tolvex list`, files for FILE arguments.
_tolvex_ports() {
    local tolvex=${COMP_WORDS[0]}
    printf '%s\n' auto HID
    "$tolvex" list 2>/dev/null | awk 'NF && $0 !~ /^no serial port/ {print $1}'
}

# _tolvex_offer CANDIDATES: the table's candidates, "@port", "@file" or words.
_tolvex_offer() {
    case $1 in
    @port) COMPREPLY=($(compgen -W "$(_tolvex_ports)" -- "$cur")) ;;
    @file) COMPREPLY=($(compgen -f -- "$cur")) ;;
    *) COMPREPLY=($(compgen -W "$1" -- "$cur")) ;;
    esac
}

_tolvex() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    [ "$COMP_CWORD" -gt 0 ] && prev=${COMP_WORDS[COMP_CWORD - 1]}
    local table
    table=$("${COMP_WORDS[0]}" help --commands 2>/dev/null) || return
    local subcommands
    subcommands=$(awk -F'\t' '$1 == "command" {print $2}' <<<"$table")

    # The subcommand: the first word that is one ("-" before it).
    local i sub=-
    for ((i = 1; i < COMP_CWORD; i++)); do
        if grep -qxF -- "${COMP_WORDS[i]}" <<<"$subcommands"; then
            sub=${COMP_WORDS[i]}
            break
        fi
    done

    # The word before: an option that takes a value, a flag, or a word.
    local kind= values=
    IFS=$'\t' read -r kind values < <(awk -F'\t' -v s="$sub" -v w="$prev" \
        '$1 == "option" && $2 == s && $3 == w {print $4 "\t" $5; exit}' <<<"$table")
    if [ "$kind" = value ]; then
        [ -z "$values" ] || _tolvex_offer "$values"
        return
    fi
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(awk -F'\t' -v s="$sub" \
            '$1 == "option" && $2 == s && $3 ~ /^--/ {print $3}' <<<"$table")" -- "$cur"))
    elif [ "$sub" = - ]; then
        COMPREPLY=($(compgen -W "$subcommands" -- "$cur"))
    else
        # After the subcommand or one of its flags: its argument's words.
        [ "$kind" = flag ] && prev=$sub
        values=$(awk -F'\t' -v s="$sub" -v w="$prev" \
            '$1 == "value" && $2 == s && $3 == w {print $4; exit}' <<<"$table")
        [ -z "$values" ] || _tolvex_offer "$values"
    fi
}
complete -F _tolvex tolvex
