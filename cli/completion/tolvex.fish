# fish completion for tolvex: subcommands, their options and what follows
# them, as the tool's own command table lists them (`tolvex help
# --commands`); --port values from `tolvex list`, files for FILE arguments.

function __tolvex_ports
    printf '%s\n' auto HID
    command $argv[1] list 2>/dev/null | awk 'NF && $0 !~ /^no serial port/ {print $1}'
end

# __tolvex_offer TOLVEX CANDIDATES: the table's candidates, "@port", "@file" or words.
function __tolvex_offer
    switch "$argv[2]"
        case @port
            __tolvex_ports $argv[1]
        case @file
            __fish_complete_path (commandline -ct)
        case '?*'
            string split ' ' -- $argv[2]
    end
end

function __tolvex_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l table (command $tokens[1] help --commands 2>/dev/null)
    or return
    set -l subcommands
    for line in $table
        set -l f (string split \t -- $line)
        test "$f[1]" = command; and set -a subcommands $f[2]
    end
    # The subcommand: the first word that is one ("-" before it).
    set -l sub -
    for t in $tokens[2..-1]
        if contains -- $t $subcommands
            set sub $t
            break
        end
    end
    # The word before: an option that takes a value, a flag, or a word.
    set -l prev $tokens[-1]
    set -l kind
    for line in $table
        set -l f (string split \t -- $line)
        if test "$f[1] $f[2] $f[3]" = "option $sub $prev"
            set kind $f[4]
            if test $kind = value
                __tolvex_offer $tokens[1] "$f[5]"
                return
            end
        end
    end
    if string match -q -- '-*' "$current"
        for line in $table
            set -l f (string split \t -- $line)
            if test "$f[1] $f[2]" = "option $sub"; and string match -q -- '--*' $f[3]
                printf '%s\t%s\n' $f[3] $f[7]
            end
        end
    else if test $sub = -
        for line in $table
            set -l f (string split \t -- $line)
            test "$f[1]" = command; and printf '%s\t%s\n' $f[2] $f[3]
        end
    else
        # After the subcommand or one of its flags: its argument's words.
        test "$kind" = flag; and set prev $sub
        for line in $table
            set -l f (string split \t -- $line)
            if test "$f[1] $f[2] $f[3]" = "value $sub $prev"
                __tolvex_offer $tokens[1] "$f[4]"
            end
        end
    end
end

complete -c tolvex -f -a '(__tolvex_complete)'
