// The device actions of `tolvex serve`: each is a command of the tool's
// table marked as a page action (cli/command.h), which reads the page's
// JSON request, runs it on the tab's reader and gives the JSON document
// that `tolvex --json` prints for the same command (its "command", "ok",
// "error" with the CLI's words, ...).
//
// Each tab of the page (the X-Tolvex-Tab header; requests without one are
// one tab of their own) chooses a reader ("connect"; until then --port's).
// Each reader has a link of its own: two tabs on two readers drive them at
// once. A reader runs one action at a time: a second one meanwhile, from the
// same tab or another, is answered "busy" (HTTP 409), never run on the
// reader at the same time. cancel() may come from any thread: the tab's
// action waiting for a swipe then resets the device and ends as
// "interrupted".
//
// Account numbers: documents carry what the device read (the page masks
// the number until the user reveals it); nothing here logs or keeps a
// document after answering it.
#pragma once

#include "cli/command.h"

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
    DeviceService(DeviceConfig config, cli::CommandTable commands);
    ~DeviceService();
    DeviceService(const DeviceService&) = delete;
    DeviceService& operator=(const DeviceService&) = delete;

    // Opens the configured port; the document of `info` (or its failure).
    ActionResult start();

    // `action` is the last part of the path (/api/read -> "read"); `body` the
    // request's JSON text; `tab` the tab's name ("" for none). Unknown
    // actions give 404.
    ActionResult run(const std::string& tab, const std::string& action, const std::string& body);

    // Whether `action` names one of run()'s actions: a page action of
    // `commands`, or "connect".
    static bool knows(const cli::CommandTable& commands, const std::string& action);

    // Ends the tab's swipe wait that is in progress (no effect otherwise).
    void cancel(const std::string& tab);
    // Ends every tab's (the server is stopping).
    void cancel_all();
    // The tab is gone: its action still running ends, and the link of a
    // reader no tab has chosen any more is closed.
    void release(const std::string& tab);

    // The port --port's reader is open on, "" when none.
    std::string port() const;

    struct Impl;

  private:
    Impl* impl_;
};

} // namespace tolvex::serve
