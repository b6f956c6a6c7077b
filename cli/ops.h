// The operations of the command-line tool, built only on the library's
// exports (tolvex.h): choosing and opening the device, reading, writing and
// verifying, erasing, card images, the device's settings, and the offline
// codec. Nothing here prints: results come back as values and failures as
// an Error, whose kind is the tool's exit code, so that any front-end (the
// command line, a local web page) shows them its own way.
//
// Each operation acts on the link it is given (a Device's): two Devices
// drive two readers at once.
#pragma once

#include "card/card_image.h"
#include "card/track_view.h"
#include "tolvex.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvex::cli {

// The tool's exit codes; a failure's kind is one of them.
enum class Kind {
    done = 0,
    device = 1,        // device or protocol failure, open failed
    usage = 2,         // bad arguments, bad card image
    timeout = 3,       // no card swiped within the timeout
    verify = 4,        // what was read back is not what was written
    no_device = 5,     // no device found (auto: none or several answer)
    file = 6,          // a file cannot be read or written (the OS's reason given)
    interrupted = 130, // Ctrl-C (SIGINT)
    terminated = 143,  // SIGTERM: 128 + 15, as shells report it
};
const char* kind_name(Kind k); // "device", "usage", ...

struct Mismatch {
    int track; // 1 to 3
    std::string expected;
    std::string read; // with a raw write, expected and read are raw bytes in hex
    // The same masked as `read --iso` masks a track (texts by
    // card::masked_text, raw bytes "**" where they hold a masked
    // character's bits), made with them: they are card data.
    std::string expected_masked;
    std::string read_masked;
};

struct Error : std::runtime_error {
    Error(Kind k, const std::string& message) : std::runtime_error(message), kind(k) {}
    Kind kind;
    std::optional<int> code;     // the library's result code, when one is involved
    std::optional<int> os_error; // for a failed open: tolvex_last_open_error's code
    std::string os_message;      // and its text
    std::string hint;            // advice, "" when none
    std::vector<Mismatch> mismatches;
};

// Throws a device failure "WHAT: CODE NAME: words".
[[noreturn]] void fail_result(const std::string& what, int code);

// How a wait for a swipe goes. The library waits; beside it, progress (may
// be empty) gets the seconds waited so far, about ten times a second, from
// another thread; interrupted (may be empty) is asked every few
// milliseconds, and when it says true the wait is cancelled: the library
// resets the device and Kind::interrupted is thrown. timeout_s 0 waits
// without limit; when it runs out the device is reset too and
// Kind::timeout thrown ("no card swiped within 30 s").
struct Wait {
    double timeout_s = 30;
    std::function<void(double seconds)> progress;
    std::function<bool()> interrupted;
    // Called once before each wait for a swipe, with what to swipe ("a
    // card", "the card to write", "blank card 2 of 3").
    std::function<void(const std::string& what)> prompt;
};

// ---- the link ----

// One link of the tool's own (tolvex_open; not the default link of the
// MSR_* exports), closed with the object. Two of them drive two readers.
struct Device {
    Device() = default;
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Opens the device and checks that it answers (the communication
    // test): "auto" (the library tries every listed device; exactly one
    // must answer), "HID" (the last reader present), "HID:<path>" (that
    // reader), a stable id as `tolvex list` shows it, or a serial port name.
    // A link open before is closed first. Throws Kind::device for an open
    // that fails or a device that does not answer, Kind::no_device when
    // auto finds none or several.
    void open(const std::string& name, unsigned baud);
    void close();

    tolvex_link* link = nullptr;
    std::string port; // the name opened ("/dev/pts/3", "COM3", "HID:/dev/hidraw2")
    bool hid = false;
};

struct Candidate {
    tolvex_device_info info;
    std::string id; // the stable id --port takes ("hid-sn:A1B2C3", a by-id path), "" unknown
    bool probed = false;
    bool answers = false;
    std::string model; // when it answers
    std::string firmware;
    std::string problem; // why it does not answer
};

// Every device the library lists; with probe, each is asked by the library
// (tolvex_probe) for the communication test, model and firmware.
std::vector<Candidate> list_devices(bool probe, unsigned baud);
// The library's probe of the candidate; the answer goes into c.
void probe_device(Candidate& c, unsigned baud);

// ---- device information and settings ----

struct Info {
    std::string library;         // MSR_GetDLL_Ver
    std::string library_version; // tolvex_version as "2.0.0"
    std::string model;           // one character
    std::string firmware;        // as the device gives it
    std::string coercivity;      // "high", "low", or "unknown" (the raw byte)
    int leading_zero_13 = 0;
    int leading_zero_2 = 0;
};
std::string library_version_text();   // MSR_GetDLL_Ver
std::string library_version_number(); // tolvex_version as "2.0.0"
// The device's coercivity (MSR_Get_CoStatus): "high", "low", "" when it
// cannot tell.
std::string read_coercivity(tolvex_link* link);
Info read_info(tolvex_link* link);

// Each sends the setting as it is given: its values are checked where the
// command reads them (`tolvex set`, cli/cmd/set.cpp), once.
void set_coercivity(tolvex_link* link, bool high);
void set_bpi(tolvex_link* link, int track2_bpi);                     // 75 or 210
void set_bpc(tolvex_link* link, int track1, int track2, int track3); // 5 to 8 each
void set_leading_zero(tolvex_link* link, int track13, int track2);   // 0 to 255

// ---- reading ----

// A reading of raw bits that do not decode in the track's own format
// (card/track_view.h): the best one is found when its score reaches the
// threshold.
using DetectedTrack = card::Reading;

struct TrackRead {
    int track = 0;
    std::string text; // start through end sentinel, "" when blank or unreadable
    bool blank = true;
    bool has_raw = false;
    std::vector<uint8_t> raw; // read order
    int decode_result = 0;    // MSR_DecodeTrack's result on raw
    // What the track means, made by the card library once for every
    // output: the text to show (the ISO decode's, else a clean detected
    // reading's), its fields and masked forms, and what detection makes of
    // raw bits that do not decode in the track's ISO format.
    card::TrackView view;
};
struct CardRead {
    bool raw = false;
    TrackRead tracks[3];
};

// A text read (tolvex_read) or, with raw, a raw read (tolvex_read_raw)
// whose tracks are decoded in their ISO layouts.
CardRead read_card(tolvex_link* link, bool raw, const Wait& wait);

// ---- writing and erasing ----

// The three texts as given (empty: leave the track as it is). With verify
// the library reads the card back and compares (a second swipe): Kind::verify
// listing the tracks that differ.
void write_text(tolvex_link* link, const std::string texts[3], bool verify, const Wait& wait);
// Three tracks in read order (empty: leave the track as it is), written
// raw: each is turned into the device's bit order by MSR_EncodeTrack.
void write_raw(tolvex_link* link, const std::vector<uint8_t> tracks[3], bool verify,
               const Wait& wait);
// The raw bits of a text in a format, read order (MSR_EncodeTrack).
std::vector<uint8_t> encode_text(const std::string& text, const image::Format& f);
// Bit mask: 1 track 1, 2 track 2, 4 track 3 (1 to 7, as `tolvex erase`
// reads it). With verify the tracks of the mask must read back blank.
void erase_tracks(tolvex_link* link, int mask, bool verify, const Wait& wait);
// "verify failed: track 2 reads "...", expected "..."", the tool's words for
// the mismatches a verify found.
std::string verify_message(const std::vector<Mismatch>& mismatches);

// ---- card images ----

// A card image from a raw read: raw bits and decoded text of each track,
// and the coercivity when known ("high"/"low").
image::CardImage image_from_read(const CardRead& read, const std::string& coercivity);
// Writes an image: raw where it has raw tracks, else its texts encoded in
// their formats (a plain text write when every track is in its ISO layout).
// The image's coercivity is set first. With verify, reads back and
// compares. Blank tracks are left as they are on the card.
void restore_image(tolvex_link* link, const image::CardImage& img, bool verify, const Wait& wait);
// Reads a card image file: Kind::file with the system's reason when it
// cannot be read, Kind::usage with the reader's message when it is refused.
image::CardImage load_image(const std::string& path);

// ---- offline codec ----

// Each byte's bits in the opposite order: read order to the order raw
// writes take, and back.
std::vector<uint8_t> reverse_bits(const std::vector<uint8_t>& bytes);

struct Decoded {
    int result = 0;   // MSR_DecodeTrack's
    std::string text; // "" unless result > 0
};
Decoded decode(const std::vector<uint8_t>& raw_read_order, const image::Format& f);

} // namespace tolvex::cli
