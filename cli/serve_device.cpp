#include "cli/serve_device.h"

#include <map>
#include <memory>
#include <vector>

#include "cli/json_out.h"

// Every action is the command-line tool's own command (cli/command.h): the
// command reads the page's JSON as its request, and the answer is the
// command's document.

namespace tolvex::serve {

namespace {

using cli::Error;
using cli::Json;
using cli::Kind;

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
    cli::CommandTable commands;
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
    std::vector<std::string> held_elsewhere(const Slot* own) const {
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

// The tab's reader as the commands' page actions see it.
struct TabPage : cli::Page {
    TabPage(Slot& s, const DeviceConfig& c, DeviceService::Impl& service)
        : slot(s), config(c), service(service) {}
    Slot& slot;
    const DeviceConfig& config;
    DeviceService::Impl& service;

    const cli::Settings& settings() const override { return config; }
    cli::Link& link() override { return slot; }
    cli::Wait wait() override { return wait_of(slot, config.timeout_s); }
    std::string own_port() const override { return slot.port_name(); }
    std::vector<std::string> held_elsewhere() const override {
        return service.held_elsewhere(&slot);
    }
};

// "connect": the tab chooses a reader (--port's until then) and gets the
// document of `info` on it.
Json connect(TabPage& page, const std::string& tab, const cli::CommandEntry& info,
             const Json& req) {
    Slot& slot = page.slot;
    const Json p = req.value("port", Json(slot.name));
    if (!p.is_string() || p.get<std::string>().empty())
        throw Error(Kind::usage, "port: a port name, or auto");
    const std::shared_ptr<Slot> chosen = page.service.choose(tab, p.get<std::string>());
    if (chosen.get() == &slot) {
        slot.reopen();
        return info.make()->act(page, Json::object());
    }
    // Another reader: its own link, its own turn.
    std::unique_lock<std::mutex> lock(chosen->busy, std::try_to_lock);
    if (!lock.owns_lock())
        throw Busy(chosen->name);
    chosen->reopen();
    TabPage other(*chosen, page.config, page.service);
    return info.make()->act(other, Json::object());
}

} // namespace

DeviceService::DeviceService(DeviceConfig config, cli::CommandTable commands) : impl_(new Impl) {
    impl_->config = config;
    impl_->commands = commands;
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
bool DeviceService::knows(const cli::CommandTable& commands, const std::string& action) {
    const cli::CommandEntry* c = commands.find(action);
    return action == "connect" || (c != nullptr && c->page);
}

ActionResult DeviceService::run(const std::string& tab, const std::string& action,
                                const std::string& body) {
    if (!knows(impl_->commands, action))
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
        TabPage page(*slot, impl_->config, *impl_);
        const cli::CommandEntry& entry = *impl_->commands.find(command);
        return {200, cli::dump(action == "connect" ? connect(page, tab, entry, req)
                                                   : entry.make()->act(page, req))};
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
