# zsh-complete.zsh COMPLETION_DIR LINE OUT: the candidates zsh's own
# completion system offers for LINE typed at an interactive zsh (with
# COMPLETION_DIR first on fpath), appended to OUT one a line: every word the
# completion functions hand to compadd that matches what LINE has typed.
zmodload zsh/zpty
zpty tolvex_z zsh -f -i
zpty -w tolvex_z "PROMPT=; fpath=(${(q)1} \$fpath); autoload -U compinit; compinit -u -D"
zpty -w tolvex_z 'compadd () { local -a hits; builtin compadd -O hits "$@"; (( $#hits )) && print -rl -- $hits >> '${(q)3}'; builtin compadd "$@" }'
zpty -w tolvex_z "zstyle ':completion:*' list-prompt ''; zstyle ':completion:*' menu no"
# Each marker is typed in two pieces, so that only its output matches. The
# line is typed once the shell reads lines in its editor (typed sooner, the
# shell may take it before the editor starts); Ctrl-U clears it again, so
# that nothing of it runs.
zpty -w tolvex_z "print -r -- READY'-'TO-COMPLETE"
zpty -r -m tolvex_z out '*READY-TO-COMPLETE*'
zpty -wn tolvex_z "$2"$'\t'$'\x15'
zpty -w tolvex_z "print -r -- COMPLETION'-'DONE"
zpty -r -m tolvex_z out '*COMPLETION-DONE*'
zpty -d tolvex_z
