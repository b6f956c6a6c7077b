// The tool's commands, once for every front-end: the command line
// (main.cpp) and the web page's actions (serve_device.cpp). Each command has
// a request (what to do, already parsed), a run function over the operations
// (ops.h) that gives a result, and a document function that gives the JSON
// document `tolvex --json` prints and the page receives. The front-ends only
// turn their input into requests and the results into their output.
//
// Requests are checked here, so that every front-end refuses the same
// things with the same words before anything is sent to the device.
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
    uses_device = uses_port | uses_baud, // opens the device
    uses_swipe = uses_device | uses_timeout,
};

struct CommandInfo {
    const char* name;
    const char* summary;  // one line, lower case
    const char* examples; // lines "tolvex ...", each with a newline
    unsigned uses;        // Uses bits
    bool action;          // also an action of the web page (POST /api/NAME)
};

// Every subcommand, in the order help shows them.
extern const CommandInfo commands[];
extern const size_t command_count;
const CommandInfo* find_command(const std::string& name);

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
// format by name, or (width != 0) a format of its own. A sentinel is given
// as its character (";") or its value ("11").
struct FormatChoice {
    std::string name = "iso2";
    int width = 0;
    std::string parity = "odd";
    std::string start = "11";
    std::string end = "15";
};
image::Format chosen_format(const FormatChoice& c);

// ---- the commands ----

struct ListRequest {
    bool probe = false;
    std::string port; // with probe: only this port ("" all)
};
struct ListResult {
    std::vector<Candidate> devices;
};
ListResult run(const ListRequest& r, const Settings& s);
// With probe and no device answering it is still the list, marked as the
// failure it is (exit code 5).
Json document(const ListRequest& r, const ListResult& res);

struct InfoRequest {};
struct InfoResult {
    std::string port;
    Info info;
};
InfoResult run(const InfoRequest& r, Link& link);
Json document(const InfoRequest& r, const InfoResult& res);

struct ReadRequest {
    bool raw = false;
    bool iso = false;
    bool show_pan = false;
};
struct ReadResult {
    std::string port;
    CardRead read;
};
ReadResult run(const ReadRequest& r, Link& link, const Wait& wait);
Json document(const ReadRequest& r, const ReadResult& res);
// The lines `tolvex read` prints: each track's text (masked with iso and
// without show_pan, as its fields are), the format found from raw bits, the
// raw bytes, the fields.
std::string read_text(const ReadRequest& r, const ReadResult& res);

struct WriteRequest {
    std::string tracks[3]; // "" leaves the track; with raw, "hex:BYTES" is raw bits
    bool raw = false;
    bool verify = false;
    std::optional<bool> high; // switch coercivity first
};
struct WriteResult {
    std::string port;
};
WriteResult run(const WriteRequest& r, Link& link, const Wait& wait);
Json document(const WriteRequest& r, const WriteResult& res);

struct EraseRequest {
    int mask = 7; // 1 track 1, 2 track 2, 4 track 3
    bool verify = false;
};
// "1,2,3": --tracks as a mask; Kind::usage for anything else.
int parse_track_list(const std::string& list);
std::string track_list(int mask);
struct EraseResult {
    std::string port;
};
EraseResult run(const EraseRequest& r, Link& link, const Wait& wait);
Json document(const EraseRequest& r, const EraseResult& res);

struct DumpRequest {
    std::string file; // "-" for standard output; the front-end writes it
};
struct DumpResult {
    std::string port;
    image::CardImage image;
    std::string text; // the image file's text
};
DumpResult run(const DumpRequest& r, Link& link, const Wait& wait);
Json document(const DumpRequest& r, const DumpResult& res);

struct RestoreRequest {
    std::string file; // the name shown
    image::CardImage image;
    bool verify = false;
};
struct RestoreResult {
    std::string port;
};
RestoreResult run(const RestoreRequest& r, Link& link, const Wait& wait);
Json document(const RestoreRequest& r, const RestoreResult& res);

struct CloneRequest {
    int count = 1; // 1 to 1000
    bool verify = false;
    std::string to; // --to: the reader that writes the copies ("" the master's own)
};
struct CloneResult {
    std::string port;
    std::string to; // the port the copies were written on
};
// Reads the master on `link` and writes the copies on `to` (the same link
// when to is null). `copied` (may be empty) is called after each copy with
// its number.
CloneResult run(const CloneRequest& r, Link& link, Link* to, const Wait& wait,
                const std::function<void(int copy)>& copied);
Json document(const CloneRequest& r, const CloneResult& res);

struct DecodeRequest {
    std::string hex;
    FormatChoice format;
    bool auto_detect = false; // find the format from the bits instead
};
struct DecodeResult {
    Decoded decoded;
    // auto_detect: the readings, best first (the first one found); the
    // text is the best reading's.
    std::vector<DetectedTrack> readings;
};
DecodeResult run(const DecodeRequest& r);
Json document(const DecodeRequest& r, const DecodeResult& res);

struct EncodeRequest {
    std::string text;
    FormatChoice format;
};
struct EncodeResult {
    std::vector<uint8_t> raw;          // read order
    std::vector<uint8_t> device_order; // as MSR_Raw_Write takes it
};
EncodeResult run(const EncodeRequest& r);
Json document(const EncodeRequest& r, const EncodeResult& res);

struct SetRequest {
    std::string setting; // hico, loco, bpi, bpc, leading-zero
    std::vector<int> values;
};
// The request from `set SETTING VALUES...` as words (the command line).
SetRequest parse_set(const std::vector<std::string>& words);
// Kind::usage for an unknown setting or the wrong number of values.
void check_set(const SetRequest& r);
struct SetResult {
    std::string port;
};
SetResult run(const SetRequest& r, Link& link);
Json document(const SetRequest& r, const SetResult& res);
// "set bpi 75"
std::string set_text(const SetRequest& r);

} // namespace tolvex::cli
