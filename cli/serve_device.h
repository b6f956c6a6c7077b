// The device actions of `tolvex serve`: each takes the page's JSON request,
// makes it the request of the tool's command (cli/commands.h), runs it and
// gives the JSON document that `tolvex --json` prints for the same command
// (its "command", "ok", "error" with the CLI's words, ...).
//
// One action runs at a time (the library holds one link per process); a
// second one meanwhile is answered "busy" (HTTP 409). cancel() may come
// from any thread: an action waiting for a swipe then resets the device
// and ends as "interrupted".
//
// Account numbers: documents carry what the device read (the page masks
// the number until the user reveals it); nothing here logs or keeps a
// document after answering it.
#pragma once

#include "cli/commands.h"

#include <atomic>
#include <mutex>
#include <string>

namespace tolvex::serve {

// The tool's settings: port (as --port), baud, timeout_s (the swipe wait; 0
// waits until cancelled).
using DeviceConfig = cli::Settings;

struct ActionResult {
    int http_status = 200;
    std::string body; // a JSON document
};

class DeviceService {
  public:
    explicit DeviceService(DeviceConfig config);
    ~DeviceService();
    DeviceService(const DeviceService&) = delete;
    DeviceService& operator=(const DeviceService&) = delete;

    // Opens the configured port; the document of `info` (or its failure).
    ActionResult start();

    // `action` is the last part of the path (/api/read -> "read"); `body` the
    // request's JSON text. Unknown actions give 404.
    ActionResult run(const std::string& action, const std::string& body);

    // Whether `action` names one of run()'s actions.
    static bool knows(const std::string& action);

    // Ends a swipe wait that is in progress (no effect otherwise).
    void cancel();

    // The port the link is open on, "" when none.
    std::string port() const;

  private:
    struct Impl;
    Impl* impl_;
};

} // namespace tolvex::serve
