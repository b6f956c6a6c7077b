// `tolvex list --watch`: one line (or, with --json, one JSON document on
// one line) for each reader or serial port as it arrives or leaves, the
// devices present first, until Ctrl-C. The watching itself is the
// library's (tolvex_watch_start); this only prints what it reports.
#pragma once

#include <atomic>
#include <string>

#include "tolvex.h"

namespace tolvex::cli {

// One listed device as `tolvex list` shows it: name, description, ids,
// serial number and hardware id, without a line end.
std::string device_line(const tolvex_device_info& d);

// Runs until `interrupted` is set; the exit code: 0 after Ctrl-C or
// SIGTERM, 1 when the system's device notices cannot be had.
int run_list_watch(bool json, const std::atomic<bool>& interrupted);

} // namespace tolvex::cli
