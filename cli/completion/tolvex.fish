# fish completion for tolvex: subcommands, their options and the common
# ones, --port values from `tolvex list`.
set -l subcommands list info read write erase dump restore clone decode encode set doctor serve
set -l codec decode encode

function __tolvex_ports
    printf '%s\n' auto HID
    command tolvex list 2>/dev/null | awk 'NF && $0 !~ /^no serial port/ {print $1}'
end

complete -c tolvex -f
complete -c tolvex -n "not __fish_seen_subcommand_from $subcommands" -l version -d 'show the version and exit'
complete -c tolvex -s h -l help -d 'show the help and exit'
complete -c tolvex -n "not __fish_seen_subcommand_from $codec" -l port -x -a '(__tolvex_ports)' -d 'the device'
complete -c tolvex -n "not __fish_seen_subcommand_from $codec" -l baud -x -d 'serial baud rate'
complete -c tolvex -n "not __fish_seen_subcommand_from list info set doctor $codec" -l timeout -x -d 'seconds to wait for a swipe'
complete -c tolvex -n "not __fish_seen_subcommand_from serve" -l json -d 'one JSON document on standard output'
complete -c tolvex -l quiet -d 'no prompts or progress'
complete -c tolvex -n "not __fish_seen_subcommand_from $codec" -l trace -r -F -d 'write a trace to FILE'
complete -c tolvex -n "not __fish_seen_subcommand_from $codec" -l trace-data -d 'card data in the trace in full'

complete -c tolvex -n "not __fish_seen_subcommand_from $subcommands" -a list -d 'list serial ports and HID card readers'
complete -c tolvex -n "not __fish_seen_subcommand_from $subcommands" -a info -d "the device's model, firmware, coercivity"
complete -c tolvex -n "not __fish_seen_subcommand_from $subcommands" -a read -d "read a card's three tracks"
complete -c tolvex -n "not __fish_seen_subcommand_from $subcommands" -a write -d 'write tracks (text, or raw)'
complete -c tolvex -n "not __fish_seen_subcommand_from $subcommands" -a erase -d 'erase tracks'
complete -c tolvex -n "not __fish_seen_subcommand_from $subcommands" -a dump -d 'read a card into a card image'
complete -c tolvex -n "not __fish_seen_subcommand_from $subcommands" -a restore -d 'write a card image to a card'
complete -c tolvex -n "not __fish_seen_subcommand_from $subcommands" -a clone -d 'read a master card, then write copies'
complete -c tolvex -n "not __fish_seen_subcommand_from $subcommands" -a decode -d 'raw hex to text, offline'
complete -c tolvex -n "not __fish_seen_subcommand_from $subcommands" -a encode -d 'text to raw hex, offline'
complete -c tolvex -n "not __fish_seen_subcommand_from $subcommands" -a set -d 'device settings'
complete -c tolvex -n "not __fish_seen_subcommand_from $subcommands" -a doctor -d 'what stands between you and the reader'
complete -c tolvex -n "not __fish_seen_subcommand_from $subcommands" -a serve -d 'a local web page for the reader'

complete -c tolvex -n "__fish_seen_subcommand_from list" -l probe -d 'run the communication test on each'
complete -c tolvex -n "__fish_seen_subcommand_from list" -l watch -d 'report devices as they arrive and leave'
complete -c tolvex -n "__fish_seen_subcommand_from read" -l raw -d 'read the raw bits'
complete -c tolvex -n "__fish_seen_subcommand_from read" -l iso -d 'show the ISO fields'
complete -c tolvex -n "__fish_seen_subcommand_from read" -l show-private -d 'account and licence numbers in the clear'
complete -c tolvex -n "__fish_seen_subcommand_from read" -l show-pan -d 'the same as --show-private'
complete -c tolvex -n "__fish_seen_subcommand_from decode" -l auto -d 'find the format from the bits'
complete -c tolvex -n "__fish_seen_subcommand_from write" -l track1 -x -d 'track 1 text'
complete -c tolvex -n "__fish_seen_subcommand_from write" -l track2 -x -d 'track 2 text'
complete -c tolvex -n "__fish_seen_subcommand_from write" -l track3 -x -d 'track 3 text'
complete -c tolvex -n "__fish_seen_subcommand_from write" -l raw -d 'write raw bits'
complete -c tolvex -n "__fish_seen_subcommand_from write" -l hico -d 'high coercivity first'
complete -c tolvex -n "__fish_seen_subcommand_from write" -l loco -d 'low coercivity first'
complete -c tolvex -n "__fish_seen_subcommand_from write erase restore clone" -l verify -d 'read back and compare'
complete -c tolvex -n "__fish_seen_subcommand_from erase" -l tracks -x -d 'comma-separated tracks'
complete -c tolvex -n "__fish_seen_subcommand_from clone" -l count -x -d 'copies to write'
complete -c tolvex -n "__fish_seen_subcommand_from clone" -l to -x -a '(__tolvex_ports)' -d 'write the copies on this reader'
complete -c tolvex -n "__fish_seen_subcommand_from dump restore" -F
complete -c tolvex -n "__fish_seen_subcommand_from $codec" -l format -x -a 'iso1 iso2 iso3' -d 'the ISO format'
complete -c tolvex -n "__fish_seen_subcommand_from $codec" -l width -x -a '4 5 6 7' -d 'bits per character'
complete -c tolvex -n "__fish_seen_subcommand_from $codec" -l parity -x -a 'odd even none' -d 'parity'
complete -c tolvex -n "__fish_seen_subcommand_from $codec" -l start -x -d 'start sentinel'
complete -c tolvex -n "__fish_seen_subcommand_from $codec" -l end -x -d 'end sentinel'
complete -c tolvex -n "__fish_seen_subcommand_from set" -a 'hico loco bpi bpc leading-zero'
complete -c tolvex -n "__fish_seen_subcommand_from serve" -l listen -x -d 'address and port to serve on'
complete -c tolvex -n "__fish_seen_subcommand_from serve" -l no-browser -d 'open no browser'
complete -c tolvex -n "__fish_seen_subcommand_from serve" -l port-name -x -a '(__tolvex_ports)' -d 'the same as --port'
