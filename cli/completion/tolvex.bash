# bash completion for tolvex: subcommands, their options and the common
# ones, --port values from `tolvex list`, files for FILE arguments.
_tolvex_ports() {
    local tolvex=${COMP_WORDS[0]}
    printf '%s\n' auto HID
    "$tolvex" list 2>/dev/null | awk 'NF && $0 !~ /^no serial port/ {print $1}'
}

_tolvex() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    [ "$COMP_CWORD" -gt 0 ] && prev=${COMP_WORDS[COMP_CWORD - 1]}
    local subcommands="list info read write erase dump restore clone decode encode set doctor serve"
    local device="--port --baud --json --quiet --trace --trace-data --help"
    local swipe="$device --timeout"
    local codec="--format --width --parity --start --end --json --quiet --help"

    case $prev in
    --port | --port-name | --to)
        COMPREPLY=($(compgen -W "$(_tolvex_ports)" -- "$cur"))
        return
        ;;
    --trace)
        COMPREPLY=($(compgen -f -- "$cur"))
        return
        ;;
    --format)
        COMPREPLY=($(compgen -W "iso1 iso2 iso3" -- "$cur"))
        return
        ;;
    --parity)
        COMPREPLY=($(compgen -W "odd even none" -- "$cur"))
        return
        ;;
    --baud | --timeout | --count | --width | --start | --end | --tracks | --listen | \
        --track1 | --track2 | --track3)
        return
        ;;
    esac

    # The subcommand: the first word that is one.
    local i sub=
    for ((i = 1; i < COMP_CWORD; i++)); do
        case " $subcommands " in
        *" ${COMP_WORDS[i]} "*)
            sub=${COMP_WORDS[i]}
            break
            ;;
        esac
    done

    local options
    case $sub in
    "") options="$swipe --version" ;;
    list) options="--probe --watch $device" ;;
    info) options="$device" ;;
    read) options="--raw --iso --show-private --show-pan $swipe" ;;
    write) options="--track1 --track2 --track3 --raw --verify --show-private --hico --loco $swipe" ;;
    erase) options="--tracks --verify --show-private $swipe" ;;
    dump) options="$swipe" ;;
    restore) options="--verify --show-private $swipe" ;;
    clone) options="--count --verify --to --show-private $swipe" ;;
    decode) options="$codec --auto" ;;
    encode) options="$codec" ;;
    set) options="$device" ;;
    doctor) options="$device" ;;
    serve) options="--listen --no-browser --port-name --port --baud --timeout --quiet --trace --trace-data --help" ;;
    esac

    if [ -z "$sub" ] && [[ $cur != -* ]]; then
        COMPREPLY=($(compgen -W "$subcommands" -- "$cur"))
    elif [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    elif [ "$sub" = set ] && [ "$prev" = set ]; then
        COMPREPLY=($(compgen -W "hico loco bpi bpc leading-zero" -- "$cur"))
    elif [ "$sub" = set ] && [ "$prev" = bpi ]; then
        COMPREPLY=($(compgen -W "75 210" -- "$cur"))
    elif [ "$sub" = dump ] || [ "$sub" = restore ]; then
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -F _tolvex tolvex
