// `tolvex doctor`: for each serial port and HID reader present (or the one
// --port names), what stands between the user and the reader, and how to
// fix it, one sentence each: access (the node's owner, group and mode, the
// user's groups, the udev rule installed and matching), another program
// holding the port, port grabbers running, no answer at the baud rate (and
// whether another common rate answers), the library found against the
// tool's version. The OS facts come through doctor_os.h, trial opens
// through the library (a Prober, faked in the tests).
#pragma once

#include "cli/doctor_os.h"
#include "cli/json_out.h"

#include <string>
#include <vector>

namespace tolvex::cli::doctor {

// One trial open and communication test, through the library.
struct Trial {
    bool opened = false;
    int os_error = 0; // tolvex_last_open_error's code when not opened
    std::string open_text;
    bool answers = false;
    std::string model, firmware;
};

class Prober {
  public:
    virtual ~Prober() = default;
    virtual Trial probe(const std::string& name, unsigned baud) = 0;
    // Every serial port and HID reader the library lists: (name, is HID).
    virtual std::vector<std::pair<std::string, bool>> devices() = 0;
    virtual std::string library_text() = 0;    // "Tolvex v2.0"
    virtual std::string library_version() = 0; // "2.0.0"
};

// The library's own (the exports).
Prober& library_prober();

struct Finding {
    std::string kind; // permission, rule, held, grabber, baud, no_answer, missing, library
    std::string sentence;
};

struct DeviceReport {
    std::string name;
    bool hid = false;
    bool ready = false;
    unsigned baud = 0; // the rate it answered at (serial)
    std::string model, firmware;
    std::vector<Finding> findings;
};

struct Report {
    std::string library_text, library_version, library_file, tool_version;
    std::vector<Finding> general; // library, grabbers, no device at all
    std::vector<DeviceReport> devices;
    bool ready() const;
};

struct Request {
    std::string port = "auto"; // auto: every device present
    unsigned baud = 9600;
    std::string tool_version;
};

Report run(const Request& r, Os& os, Prober& prober);
std::string text(const Report& r);
Json document(const Report& r);

} // namespace tolvex::cli::doctor
