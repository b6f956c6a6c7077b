// `tolvex list`: the serial ports and HID readers the library lists, each
// probed with --probe; --watch follows them as they arrive and leave. On the
// page: every reader present, marked when a tab has it open.
#include "cli/command.h"
#include "cli/watch.h"

#include <algorithm>
#include <cstdio>

#include <CLI/CLI.hpp>

namespace tolvex::cli {

namespace {

struct ListRequest {
    bool probe = false;
    std::string port; // with probe: only this port ("" all)
};

std::vector<Candidate> find_devices(const ListRequest& r, const Settings& s) {
    if (r.port.empty() || r.port == "auto")
        return list_devices(r.probe, s.baud);
    // One named port: the listed entry when it is one, else the name alone
    // (a pseudo-terminal, a port the system does not list).
    Candidate c;
    bool listed = false;
    for (const Candidate& d : list_devices(false, s.baud))
        if (r.port == d.info.name) {
            c = d;
            listed = true;
        }
    if (!listed)
        c = unlisted_candidate(r.port);
    probe_device(c, s.baud);
    return {c};
}

// With probe and no device answering it is still the list, marked as the
// failure it is (exit code 5).
Json document(const ListRequest& r, const std::vector<Candidate>& devices) {
    Json j = list_json(devices);
    int answering = 0;
    for (const Candidate& d : devices)
        answering += d.answers ? 1 : 0;
    if (r.probe && answering == 0) {
        const Json err = error_json("list", Error(Kind::no_device, "no device answers"));
        j["ok"] = false;
        j["exit_code"] = err["exit_code"];
        j["error"] = err["error"];
    }
    return j;
}

std::string text(const std::vector<Candidate>& devices) {
    std::string s;
    for (const Candidate& d : devices) {
        std::string line = device_line(d.info);
        // The name that stays the reader's when the devices come in another order.
        if (!d.id.empty() && d.id != d.info.name)
            line += "  id " + d.id;
        if (d.probed)
            line += d.answers ? "  answers: model " + d.model + ", firmware " + d.firmware
                              : "  no answer: " + d.problem;
        s += line + "\n";
    }
    if (devices.empty())
        s += "no serial port or HID reader found\n";
    return s;
}

class List : public Command {
  public:
    void add_options(CLI::App& sub) override {
        sub.add_flag("--probe", request_.probe,
                     "open each and run the communication test (only the one --port "
                     "names, when given)");
        sub.add_flag("--watch", watch_,
                     "show each device present, then each reader or serial port that arrives "
                     "or leaves, a line each, until Ctrl-C")
            ->excludes("--probe");
    }

    void check(const Console& c) const override {
        if (request_.probe)
            return;
        for (const char* o : {"--port", "--baud"})
            if (c.given(o))
                throw Error(Kind::usage, std::string(o) + " applies to list with --probe only "
                                                          "(list shows every port)");
    }

    int run(Console& c) override {
        if (watch_)
            return run_list_watch(c.settings().json, c.interrupted());
        request_.port = c.settings().port;
        const std::vector<Candidate> devices = find_devices(request_, c.settings());
        const Json doc = document(request_, devices);
        c.show(text(devices), doc);
        if (!doc["ok"].get<bool>()) {
            std::fprintf(stderr, "tolvex: %s\n",
                         doc["error"]["message"].get<std::string>().c_str());
            return doc["exit_code"].get<int>();
        }
        return 0;
    }

    // Every reader present, marked when a tab has it open ("this tab",
    // "another tab"); a port open here that the system does not list (a
    // pseudo-terminal, a port named by hand) is one of them.
    Json act(Page& page, const Json&) override {
        const ListRequest r;
        Json doc = document(r, find_devices(r, page.settings()));
        const std::vector<std::string> held = page.held_elsewhere();
        const std::string own = page.own_port();
        auto in_use = [&](const std::string& name) {
            return name == own                                               ? "this tab"
                   : std::find(held.begin(), held.end(), name) != held.end() ? "another tab"
                                                                             : "";
        };
        std::vector<std::string> open = held;
        if (!own.empty())
            open.push_back(own);
        for (Json& d : doc["devices"]) {
            const std::string name = d.value("name", std::string());
            d["in_use"] = in_use(name);
            open.erase(std::remove(open.begin(), open.end(), name), open.end());
        }
        for (const std::string& name : open) {
            Json d = device_json(unlisted_candidate(name));
            d["in_use"] = in_use(name);
            doc["devices"].push_back(d);
        }
        return doc;
    }

  private:
    ListRequest request_;
    bool watch_ = false;
};

} // namespace

std::unique_ptr<Command> make_list() {
    return std::make_unique<List>();
}

} // namespace tolvex::cli
