// What the tool's commands share, for every front-end: the command line
// (main.cpp) and the web page's actions (serve_device.cpp). The commands
// themselves are the table of command.h, each in its own file (cli/cmd/).
//
// The checks here are the ones several commands make, so that every
// command refuses the same things with the same words before anything is
// sent to the device.
#pragma once

#include "cli/json_out.h"
#include "cli/ops.h"

#include <optional>
#include <string>
#include <vector>

namespace tolvex::cli {

// The settings every command shares (the command line's common options).
struct Settings {
    std::string port = "auto"; // as --port: auto, COM3, /dev/ttyUSB0, HID, HID:<path>
    unsigned baud = 9600;
    double timeout_s = 30; // swipe wait in seconds; 0 waits without limit
    bool json = false;
    bool quiet = false;
    std::string trace; // trace file, "" for none
    bool trace_data = false;
};

// The common options, as bits: which of them a command takes.
enum Uses : unsigned {
    uses_port = 1,
    uses_baud = 2,
    uses_timeout = 4,
    uses_json = 8,
    uses_trace = 16,                                  // --trace and --trace-data
    uses_device = uses_port | uses_baud | uses_trace, // opens the device
    uses_swipe = uses_device | uses_timeout,
};

// The device link a command runs on. The command line opens it for one
// command; the web page keeps one open between actions for each reader it
// drives. open() opens it when it is not open and gives the open Device.
class Link {
  public:
    virtual ~Link() = default;
    virtual Device& open() = 0;
};

// Checks a track text against its format before anything is sent: every
// character between the optional sentinels one of the format's, and the
// whole within a track's length. Kind::usage naming the track, the
// character and its position (1 for the first character as given).
void check_track_text(int track, const image::Format& f, const std::string& text);

// Bits per character, parity and sentinels for decode and encode: an ISO
// format by name, or (width != 0) a format of its own, its width 4 to 7 as
// --width checks it. A sentinel is given as its character (";") or its
// value ("11").
struct FormatChoice {
    std::string name = "iso2";
    int width = 0;
    std::string parity = "odd";
    std::string start = "11";
    std::string end = "15";
};
image::Format chosen_format(const FormatChoice& c);

// A device named by hand that the system does not list (a pseudo-terminal,
// a port the listing misses), as a listed one would show.
Candidate unlisted_candidate(const std::string& name);

} // namespace tolvex::cli
