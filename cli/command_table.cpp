// The table of the tool's commands: a new command is an entry here and its
// own file in cli/cmd/ (with its maker), its doc and its tests.
#include "cli/command.h"

namespace tolvex::cli {

// Each command's maker, in its own file (cli/cmd/NAME.cpp).
std::unique_ptr<Command> make_list();
std::unique_ptr<Command> make_info();
std::unique_ptr<Command> make_read();
std::unique_ptr<Command> make_write();
std::unique_ptr<Command> make_erase();
std::unique_ptr<Command> make_dump();
std::unique_ptr<Command> make_restore();
std::unique_ptr<Command> make_clone();
std::unique_ptr<Command> make_decode();
std::unique_ptr<Command> make_encode();
std::unique_ptr<Command> make_set();
std::unique_ptr<Command> make_doctor();
std::unique_ptr<Command> make_serve();

namespace {

const CommandEntry entries[] = {
    {"list", "list serial ports and HID card readers",
     "tolvex list\n"
     "tolvex list --probe\n"
     "tolvex list --probe --port /dev/ttyUSB0\n"
     "tolvex list --watch --json\n",
     uses_device | uses_json, true, make_list},
    {"info", "the device's model, firmware, coercivity and leading zeros",
     "tolvex info\n"
     "tolvex --port COM3 --json info\n",
     uses_device | uses_json, true, make_info},
    {"read", "read a card's three tracks",
     "tolvex read\n"
     "tolvex read --iso --timeout 10\n"
     "tolvex read --raw --json\n",
     uses_swipe | uses_json, true, make_read},
    {"write", "write tracks (text, or raw)",
     "tolvex write --track2 ';4000001234567899=2912101?' --verify\n"
     "tolvex write --raw --track3 hex:d4119f9000\n",
     uses_swipe | uses_json, true, make_write},
    {"erase", "erase tracks",
     "tolvex erase\n"
     "tolvex erase --tracks 1,3 --verify\n",
     uses_swipe | uses_json, true, make_erase},
    {"dump", "read a card into a card image (docs/card-image.md)",
     "tolvex dump card.json\n"
     "tolvex dump - | less\n",
     uses_swipe | uses_json, true, make_dump},
    {"restore", "write a card image to a card", "tolvex restore card.json --verify\n",
     uses_swipe | uses_json, true, make_restore},
    {"clone", "read a master card, then write copies of it", "tolvex clone --count 3 --verify\n",
     uses_swipe | uses_json, false, make_clone},
    {"decode", "raw hex (read order) to text, offline",
     "tolvex decode d4119f9000 --format iso3\n"
     "tolvex decode d43f5000 --width 5 --start ';' --end '?'\n"
     "tolvex decode --auto 00000000000037e180441c89b9ca0f6a92620c2108408b0000\n",
     uses_json, false, make_decode},
    {"encode", "text to raw hex, offline",
     "tolvex encode 123\n"
     "tolvex encode HELLO --format iso1 --json\n",
     uses_json, false, make_encode},
    {"set", "device settings: hico | loco | bpi 75|210 | bpc T1 T2 T3 | leading-zero T13 T2",
     "tolvex set hico\n"
     "tolvex set bpi 210\n"
     "tolvex set bpc 7 5 5\n",
     uses_device | uses_json, true, make_set},
    {"doctor", "what stands between you and the reader, and how to fix it",
     "tolvex doctor\n"
     "tolvex doctor --port /dev/ttyUSB0 --baud 19200\n"
     "tolvex doctor --json\n",
     uses_device | uses_json, false, make_doctor},
    {"serve", "a local web page to read, write, verify, erase and back up cards",
     "tolvex serve\n"
     "tolvex --port /dev/ttyUSB0 --timeout 60 serve --no-browser\n",
     uses_swipe, false, make_serve},
};

} // namespace

CommandTable command_table() {
    return {entries, sizeof entries / sizeof entries[0]};
}

} // namespace tolvex::cli
