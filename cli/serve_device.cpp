#include "cli/serve_device.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "cli/commands.h"
#include "cli/json_number.h"
#include "cli/json_out.h"

// Every action is the command-line tool's own command (cli/commands.h): the
// page's JSON becomes the command's request, and the answer is the
// command's document.

namespace tolvex::serve {

namespace {

using cli::Error;
using cli::Json;
using cli::Kind;

// Checked as the number sent, before it becomes an int.
int integer(const Json& v, const char* what, int min, int max) {
    const cli::CheckedInteger n = cli::checked_integer(v, min, max);
    if (!n.ok)
        throw Error(Kind::usage, std::string(what) + ": " + n.why);
    return static_cast<int>(n.value);
}

bool flag(const Json& req, const char* key) {
    if (!req.contains(key))
        return false;
    if (!req[key].is_boolean())
        throw Error(Kind::usage, std::string(key) + ": true or false");
    return req[key].get<bool>();
}

// The page shows a read's account numbers masked until the user reveals
// them, and so gets each view masked by the card library's rule beside the
// whole one (the read's view, card/track_view.h): each track's text with
// every account number of the read masked (text_masked), its fields
// (iso_masked, aamva_masked) and, for a raw read, the raw bits that hold
// masked characters (raw_hidden, read order).
Json read_document(const cli::ReadRequest& r, const cli::ReadResult& res) {
    Json doc = cli::document(r, res);
    for (size_t i = 0; i < doc["tracks"].size(); ++i) {
        Json& t = doc["tracks"][i];
        const card::TrackView& v = res.read.tracks[i].view;
        if (res.read.tracks[i].has_raw) {
            Json hidden = Json::array();
            for (size_t bit = 0; bit < v.raw_hidden.size(); ++bit)
                if (v.raw_hidden[bit])
                    hidden.push_back(bit);
            t["raw_hidden"] = hidden;
        }
        if (v.aamva)
            t["aamva_masked"] = cli::aamva_json(v.aamva_masked);
        if (v.iso) {
            t["iso_masked"] = cli::iso_json(v.iso_masked);
            t["iso"]["pan_masked"] = v.iso_masked->pan;
        }
        t["text_masked"] = cli::json_text(v.text_masked_card);
    }
    return doc;
}

// A verify failure's message and mismatches, masked beside the whole ones
// (message_masked; expected_masked and read_masked of each mismatch).
void add_masked_error(Json& doc, const Error& e) {
    if (e.mismatches.empty())
        return;
    const Error masked = cli::masked_error(e);
    doc["error"]["message_masked"] = cli::json_text(masked.what());
    Json& list = doc["mismatches"];
    for (size_t i = 0; i < list.size() && i < masked.mismatches.size(); ++i) {
        list[i]["expected_masked"] = cli::json_text(masked.mismatches[i].expected);
        list[i]["read_masked"] = cli::json_text(masked.mismatches[i].read);
    }
}

std::string track_text(const Json& t, int track) {
    if (t.is_null())
        return {};
    if (!t.is_string())
        throw Error(Kind::usage, "track " + std::to_string(track) + ": a text");
    return t.get<std::string>();
}

} // namespace

// The link to one reader, opened on the first action that needs it and kept
// between actions. One action at a time runs on it, for one tab; the tabs
// that chose this reader take turns, and a tab on another reader has a link
// of its own, so two tabs drive two readers at once.
struct Slot : cli::Link {
    std::string name; // what to open: a tab's choice, else the tool's --port
    unsigned baud = 9600;
    cli::Device device;
    std::mutex busy;
    std::atomic<bool> cancel{false};
    mutable std::mutex state_mutex;
    std::string port;   // "" while no link is open
    std::string runner; // the tab whose action runs, while one does

    std::string port_name() const {
        std::lock_guard<std::mutex> lock(state_mutex);
        return port;
    }
    void set_port(const std::string& p) {
        std::lock_guard<std::mutex> lock(state_mutex);
        port = p;
    }
    bool run_by(const std::string& tab) const {
        std::lock_guard<std::mutex> lock(state_mutex);
        return runner == tab;
    }
    void set_runner(const std::string& tab) {
        std::lock_guard<std::mutex> lock(state_mutex);
        runner = tab;
    }

    void reopen() {
        device.close();
        set_port("");
        device.open(name, baud);
        set_port(device.port);
    }

    // A failed action that may have lost the link (the port failed, the
    // device went) closes it, so that the next one opens it afresh.
    cli::Device& open() override {
        if (device.link == nullptr)
            reopen();
        return device;
    }

    void lost() {
        device.close();
        set_port("");
    }
};

struct DeviceService::Impl {
    DeviceConfig config;
    mutable std::mutex mutex;
    // The readers' links, by the name they were asked for; each tab's choice
    // of reader (a tab that chose none has --port's).
    std::map<std::string, std::shared_ptr<Slot>> slots;
    std::map<std::string, std::string> tabs;

    // The link of the reader `name`: the one open for that name, or for the
    // port it resolved to ("auto" and "/dev/pts/3" may be one reader).
    std::shared_ptr<Slot> slot_for(const std::string& name) {
        auto it = slots.find(name);
        if (it != slots.end())
            return it->second;
        for (const auto& [asked, s] : slots)
            if (!s->port_name().empty() && s->port_name() == name)
                return s;
        auto s = std::make_shared<Slot>();
        s->name = name;
        s->baud = config.baud;
        slots.emplace(name, s);
        return s;
    }

    std::string choice(const std::string& tab) const {
        auto it = tabs.find(tab);
        return it != tabs.end() ? it->second : config.port;
    }

    // The link the tab's actions run on.
    std::shared_ptr<Slot> slot(const std::string& tab) {
        std::lock_guard<std::mutex> lock(mutex);
        if (tabs.size() < max_tabs || tabs.count(tab) != 0)
            tabs.emplace(tab, config.port);
        return slot_for(choice(tab));
    }

    // The tab chooses another reader.
    std::shared_ptr<Slot> choose(const std::string& tab, const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        if (tabs.size() < max_tabs || tabs.count(tab) != 0)
            tabs[tab] = name;
        std::shared_ptr<Slot> s = slot_for(name);
        close_unchosen();
        return s;
    }

    void release(const std::string& tab) {
        std::lock_guard<std::mutex> lock(mutex);
        tabs.erase(tab);
        // An action of the tab still running ends (the link's own wait
        // watches the flag).
        for (const auto& [asked, s] : slots)
            if (s->run_by(tab))
                s->cancel.store(true);
        close_unchosen();
    }

    // A reader no tab has chosen is closed, unless --port names it (the
    // page's first reader) or an action still runs on it (the link closes
    // with its last holder). Called with the mutex held.
    void close_unchosen() {
        for (auto it = slots.begin(); it != slots.end();) {
            bool chosen = it->first == config.port;
            for (const auto& [tab, name] : tabs)
                chosen = chosen || name == it->first;
            it = chosen ? std::next(it) : slots.erase(it);
        }
    }

    // The ports open on other links than `own`.
    std::vector<std::string> held_elsewhere(const Slot* own) {
        std::vector<std::string> out;
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& [asked, s] : slots)
            if (s.get() != own && !s->port_name().empty())
                out.push_back(s->port_name());
        return out;
    }

    // A page that makes tabs without end has no more than this many choices.
    static constexpr size_t max_tabs = 64;
};

namespace {

// A reader busy with another tab's action: answered "busy" (HTTP 409).
struct Busy : Error {
    explicit Busy(const std::string& reader)
        : Error(Kind::device, "the reader " + reader +
                                  " is busy with another tab's action; wait for it to end, or "
                                  "choose another reader") {}
};

cli::Wait wait_of(Slot& s, double timeout_s) {
    cli::Wait w;
    w.timeout_s = timeout_s;
    w.interrupted = [&s] { return s.cancel.load(); };
    return w;
}

struct Actions {
    Slot& slot;
    const DeviceConfig& config;
    DeviceService::Impl& service;
    const std::string& tab;

    cli::Wait wait() { return wait_of(slot, config.timeout_s); }

    Json info() {
        const cli::InfoRequest r;
        return cli::document(r, cli::run(r, slot));
    }

    // Every reader present, marked when a tab has it open ("this tab",
    // "another tab"); a port open here that the system does not list (a
    // pseudo-terminal, a port named by hand) is one of them.
    Json list() {
        const cli::ListRequest r;
        Json doc = cli::document(r, cli::run(r, config));
        const std::vector<std::string> held = service.held_elsewhere(&slot);
        const std::string own = slot.port_name();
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
            cli::Candidate c{};
            c.info.kind = name.compare(0, 3, "HID") == 0 ? TOLVEX_DEVICE_HID : TOLVEX_DEVICE_SERIAL;
            std::snprintf(c.info.name, sizeof c.info.name, "%s", name.c_str());
            std::snprintf(c.info.path, sizeof c.info.path, "%s", name.c_str());
            c.info.vendor_id = -1;
            c.info.product_id = -1;
            Json d = cli::device_json(c);
            d["in_use"] = in_use(name);
            doc["devices"].push_back(d);
        }
        return doc;
    }

    Json read(const Json& req) {
        cli::ReadRequest r;
        r.raw = flag(req, "raw");
        // The account numbers whole (as `read --iso --show-pan`), and the
        // masked views the page shows until the user reveals them.
        r.iso = true;
        r.show_pan = true;
        return read_document(r, cli::run(r, slot, wait()));
    }

    Json write(const Json& req) {
        const Json t = req.value("tracks", Json::array());
        if (!t.is_array() || t.size() > 3)
            throw Error(Kind::usage, "tracks: up to three track texts");
        cli::WriteRequest r;
        for (size_t i = 0; i < t.size(); ++i) {
            const int n = static_cast<int>(i + 1);
            if (!image::utf8_to_bytes(track_text(t[i], n), r.tracks[i]))
                throw Error(Kind::usage, "track " + std::to_string(n) + ": not a track text");
        }
        r.verify = flag(req, "verify");
        return cli::document(r, cli::run(r, slot, wait()));
    }

    Json erase(const Json& req) {
        const Json t = req.value("tracks", Json::array({1, 2, 3}));
        if (!t.is_array())
            throw Error(Kind::usage, "tracks: a list of 1, 2 and 3");
        cli::EraseRequest r;
        r.mask = 0;
        for (const Json& n : t) {
            const int v = integer(n, "tracks", 1, 3);
            r.mask |= 1 << (v - 1);
        }
        if (r.mask == 0)
            throw Error(Kind::usage, "tracks: choose at least one track");
        r.verify = flag(req, "verify");
        return cli::document(r, cli::run(r, slot, wait()));
    }

    // {"setting": "hico" | "loco" | "bpi" | "bpc" | "leading-zero",
    //  "values": [...]}, as `tolvex set SETTING VALUES...`.
    Json set(const Json& req) {
        cli::SetRequest r;
        r.setting = req.value("setting", std::string());
        const Json values = req.value("values", Json::array());
        if (!values.is_array())
            throw Error(Kind::usage, "values: a list of whole numbers");
        // Each setting's own range; bpi's two values are checked by the
        // command.
        const int low = r.setting == "bpi" ? 75 : r.setting == "bpc" ? 5 : 0;
        const int high = r.setting == "bpi" ? 210 : r.setting == "bpc" ? 8 : 255;
        for (const Json& x : values)
            r.values.push_back(integer(x, r.setting.c_str(), low, high));
        return cli::document(r, cli::run(r, slot));
    }

    // As `tolvex dump -`: the card image goes back to the page, which
    // offers it as a download.
    Json dump() {
        cli::DumpRequest r;
        r.file = "-";
        return cli::document(r, cli::run(r, slot, wait()));
    }

    // {"file": NAME, "text": the card image file's text, "verify": bool}: the
    // text as the file holds it, so that a refusal names its line.
    Json restore(const Json& req) {
        cli::RestoreRequest r;
        r.file = req.value("file", std::string("card image"));
        const Json text = req.value("text", Json());
        if (!text.is_string())
            throw Error(Kind::usage, "no card image was sent");
        std::string error;
        if (!image::parse(text.get<std::string>(), r.image, error, r.file))
            throw Error(Kind::usage, error);
        r.verify = flag(req, "verify");
        return cli::document(r, cli::run(r, slot, wait()));
    }

    Json connect(const Json& req) {
        const Json p = req.value("port", Json(slot.name));
        if (!p.is_string() || p.get<std::string>().empty())
            throw Error(Kind::usage, "port: a port name, or auto");
        const std::shared_ptr<Slot> chosen = service.choose(tab, p.get<std::string>());
        if (chosen.get() == &slot) {
            slot.reopen();
            return info();
        }
        // Another reader: its own link, its own turn.
        std::unique_lock<std::mutex> lock(chosen->busy, std::try_to_lock);
        if (!lock.owns_lock())
            throw Busy(chosen->name);
        chosen->reopen();
        const cli::InfoRequest r;
        return cli::document(r, cli::run(r, *chosen));
    }

    Json action(const std::string& name, const Json& req) {
        if (name == "info")
            return info();
        if (name == "list")
            return list();
        if (name == "connect")
            return connect(req);
        if (name == "read")
            return read(req);
        if (name == "write")
            return write(req);
        if (name == "erase")
            return erase(req);
        if (name == "set")
            return set(req);
        if (name == "dump")
            return dump();
        return restore(req);
    }
};

} // namespace

DeviceService::DeviceService(DeviceConfig config) : impl_(new Impl) {
    impl_->config = config;
}

DeviceService::~DeviceService() {
    delete impl_;
}

std::string DeviceService::port() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->slots.find(impl_->config.port);
    return it != impl_->slots.end() ? it->second->port_name() : std::string();
}

void DeviceService::cancel(const std::string& tab) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (auto& [asked, s] : impl_->slots)
        if (s->run_by(tab))
            s->cancel.store(true);
}

void DeviceService::cancel_all() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (auto& [asked, s] : impl_->slots)
        s->cancel.store(true);
}

void DeviceService::release(const std::string& tab) {
    impl_->release(tab);
}

ActionResult DeviceService::start() {
    return run("", "connect", "{}");
}

// The page's actions are the commands marked so in the tool's table, and
// "connect" (which answers as "info" does: with the device it opened).
bool DeviceService::knows(const std::string& action) {
    const cli::CommandInfo* c = cli::find_command(action);
    return action == "connect" || (c != nullptr && c->action);
}

ActionResult DeviceService::run(const std::string& tab, const std::string& action,
                                const std::string& body) {
    if (!knows(action))
        return {404, cli::dump(cli::error_json(action, Error(Kind::usage, "no such action")))};
    const std::string command = action == "connect" ? "info" : action;

    const std::shared_ptr<Slot> slot = impl_->slot(tab);
    std::unique_lock<std::mutex> lock(slot->busy, std::try_to_lock);
    if (!lock.owns_lock()) {
        const Error e = slot->run_by(tab) ? Error(Kind::device, "the device is busy with another "
                                                                "action; wait for it to end or "
                                                                "cancel it")
                                          : Busy(slot->name);
        Json j = cli::error_json(command, e);
        j["error"]["kind"] = "busy";
        return {409, cli::dump(j)};
    }
    slot->set_runner(tab);
    struct Done {
        Slot& s;
        ~Done() { s.set_runner(""); }
    } done{*slot};
    slot->cancel.store(false);
    try {
        Json req;
        try {
            req = body.empty() ? Json::object() : Json::parse(body);
        } catch (const Json::exception&) {
            throw Error(Kind::usage, "the request is not a JSON document");
        }
        if (!req.is_object())
            throw Error(Kind::usage, "the request is not a JSON object");
        return {200, cli::dump(Actions{*slot, impl_->config, *impl_, tab}.action(action, req))};
    } catch (const Busy& e) {
        Json j = cli::error_json(command, e);
        j["error"]["kind"] = "busy";
        return {409, cli::dump(j)};
    } catch (const Error& e) {
        // A failure of the link itself may have left it unusable: the next
        // action opens it again. A card that was not swiped, a usage error
        // or a verify mismatch leave it as it is.
        if (e.kind == Kind::device || e.kind == Kind::no_device)
            slot->lost();
        if (e.code && *e.code == TOLVEX_BUSY) {
            // Another program has the reader (the page's own tabs share its
            // link).
            Json j = cli::error_json(command, e);
            j["error"]["kind"] = "busy";
            return {409, cli::dump(j)};
        }
        Json doc = cli::error_json(command, e);
        add_masked_error(doc, e);
        return {200, cli::dump(doc)};
    } catch (const Json::exception&) {
        return {200, cli::dump(cli::error_json(command, Error(Kind::usage, "a value of the request "
                                                                           "has the wrong type")))};
    }
}

} // namespace tolvex::serve
