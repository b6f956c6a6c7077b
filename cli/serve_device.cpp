#include "cli/serve_device.h"

#include "cli/json_number.h"
#include "cli/json_out.h"
#include "cli/ops.h"

#include <optional>

// Every action is the command-line tool's own operation (cli/ops.h) and its
// document (cli/json_out.h, or the same small document that cli/main.cpp
// prints for the command).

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

std::string track_text(const Json& t, int track) {
    if (t.is_null())
        return {};
    if (!t.is_string())
        throw Error(Kind::usage, "track " + std::to_string(track) + ": a text");
    return t.get<std::string>();
}

} // namespace

struct DeviceService::Impl {
    DeviceConfig config;
    std::mutex busy;
    std::atomic<bool> cancel{false};
    mutable std::mutex port_mutex;
    std::string port; // "" while no link is open

    std::string port_name() const {
        std::lock_guard<std::mutex> lock(port_mutex);
        return port;
    }
    void set_port(const std::string& p) {
        std::lock_guard<std::mutex> lock(port_mutex);
        port = p;
    }

    cli::Wait wait() {
        cli::Wait w;
        w.timeout_s = config.timeout_s;
        w.interrupted = [this] { return cancel.load(); };
        return w;
    }

    void open(const std::string& name) {
        cli::close_device();
        set_port("");
        set_port(cli::open_device(name, config.baud).port);
    }

    // The link stays open between actions; a failed action that may have
    // lost it (the port failed, the device went) closes it, so that the
    // next one opens it afresh.
    std::string ensure_open() {
        if (port_name().empty())
            open(config.port);
        return port_name();
    }

    Json info() {
        const std::string p = ensure_open();
        return cli::info_json(p, cli::read_info());
    }

    Json read(const Json& req) {
        const bool raw = flag(req, "raw");
        const std::string p = ensure_open();
        // The page masks the account number until the user reveals it, so
        // it is given whole here (as `read --iso --show-pan`).
        return cli::read_json("read", p, cli::read_card(raw, wait()), true, true);
    }

    Json write(const Json& req) {
        const Json t = req.value("tracks", Json::array());
        if (!t.is_array() || t.size() > 3)
            throw Error(Kind::usage, "tracks: up to three track texts");
        std::string texts[3];
        bool any = false;
        for (size_t i = 0; i < t.size(); ++i) {
            const int n = static_cast<int>(i + 1);
            std::string bytes, why;
            if (!image::utf8_to_bytes(track_text(t[i], n), bytes))
                throw Error(Kind::usage, "track " + std::to_string(n) + ": not a track text");
            // Checked before anything is sent, as the page checks it while
            // the user types.
            if (!bytes.empty() && !image::text_fits(image::iso_format(n), bytes, why))
                throw Error(Kind::usage, "track " + std::to_string(n) + ": " + why);
            texts[i] = bytes;
            any = any || !bytes.empty();
        }
        if (!any)
            throw Error(Kind::usage, "write: give at least one track's text");
        const bool verify = flag(req, "verify");
        const std::string p = ensure_open();
        cli::write_text(texts, wait());
        if (verify)
            cli::check_verified(cli::compare_text(texts, cli::read_card(false, wait())));
        return {{"ok", true}, {"command", "write"}, {"port", p}, {"verified", verify}};
    }

    Json erase(const Json& req) {
        const Json t = req.value("tracks", Json::array({1, 2, 3}));
        if (!t.is_array())
            throw Error(Kind::usage, "tracks: a list of 1, 2 and 3");
        int mask = 0;
        std::string list;
        for (const Json& n : t) {
            const int v = integer(n, "tracks", 1, 3);
            if (!(mask & (1 << (v - 1))))
                list += (list.empty() ? "" : ",") + std::to_string(v);
            mask |= 1 << (v - 1);
        }
        if (mask == 0)
            throw Error(Kind::usage, "tracks: choose at least one track");
        const bool verify = flag(req, "verify");
        const std::string p = ensure_open();
        cli::erase_tracks(mask, wait());
        if (verify)
            cli::check_verified(cli::compare_blank(mask, cli::read_card(false, wait())));
        return {{"ok", true},
                {"command", "erase"},
                {"port", p},
                {"tracks", list},
                {"verified", verify}};
    }

    // {"setting": "hico" | "loco" | "bpi" | "bpc" | "leading-zero",
    //  "values": [...]}, as `tolvex set SETTING VALUES...`.
    Json set(const Json& req) {
        const std::string what = req.value("setting", std::string());
        const Json values = req.value("values", Json::array());
        const size_t wanted = what == "hico" || what == "loco" ? 0
                              : what == "bpi"                  ? 1
                              : what == "bpc"                  ? 3
                              : what == "leading-zero"         ? 2
                                                               : 9;
        if (wanted == 9)
            throw Error(Kind::usage,
                        "set takes hico, loco, bpi, bpc or leading-zero, not \"" + what + "\"");
        if (!values.is_array() || values.size() != wanted)
            throw Error(Kind::usage, "set " + what + ": " + std::to_string(wanted) + " value" +
                                         (wanted == 1 ? "" : "s"));
        // Each setting's own range; bpi's two values are checked by set_bpi.
        const int low = what == "bpi" ? 75 : what == "bpc" ? 5 : 0;
        const int high = what == "bpi" ? 210 : what == "bpc" ? 8 : 255;
        std::vector<int> v;
        for (const Json& x : values)
            v.push_back(integer(x, what.c_str(), low, high));
        const std::string p = ensure_open();
        if (what == "hico" || what == "loco")
            cli::set_coercivity(what == "hico");
        else if (what == "bpi")
            cli::set_bpi(v[0]);
        else if (what == "bpc")
            cli::set_bpc(v[0], v[1], v[2]);
        else
            cli::set_leading_zero(v[0], v[1]);
        Json j{{"ok", true}, {"command", "set"}, {"port", p}, {"setting", what}};
        j["values"] = v;
        return j;
    }

    // As `tolvex dump -`: the card image goes back to the page, which
    // offers it as a download.
    Json dump() {
        ensure_open();
        unsigned char co = 0;
        const std::string coercivity = MSR_Get_CoStatus(&co) == MSR_OK ? (co == 'H'   ? "high"
                                                                          : co == 'L' ? "low"
                                                                                      : "")
                                                                       : "";
        const image::CardImage img = cli::image_from_read(cli::read_card(true, wait()), coercivity);
        return {{"ok", true},
                {"command", "dump"},
                {"file", "-"},
                {"image", Json::parse(image::to_json(img))}};
    }

    // {"file": NAME, "text": the card image file's text, "verify": bool}: the
    // text as the file holds it, so that a refusal names its line.
    Json restore(const Json& req) {
        const std::string file = req.value("file", std::string("card image"));
        const Json text = req.value("text", Json());
        if (!text.is_string())
            throw Error(Kind::usage, "no card image was sent");
        image::CardImage img;
        std::string error;
        if (!image::parse(text.get<std::string>(), img, error, file))
            throw Error(Kind::usage, error);
        const bool verify = flag(req, "verify");
        const std::string p = ensure_open();
        cli::restore_image(img, verify, wait());
        return {{"ok", true},
                {"command", "restore"},
                {"file", file},
                {"port", p},
                {"verified", verify}};
    }

    Json connect(const Json& req) {
        const Json p = req.value("port", Json(config.port));
        if (!p.is_string() || p.get<std::string>().empty())
            throw Error(Kind::usage, "port: a port name, or auto");
        config.port = p.get<std::string>();
        open(config.port);
        return info();
    }
};

DeviceService::DeviceService(DeviceConfig config) : impl_(new Impl) {
    impl_->config = config;
}

DeviceService::~DeviceService() {
    cli::close_device();
    delete impl_;
}

std::string DeviceService::port() const {
    return impl_->port_name();
}

void DeviceService::cancel() {
    impl_->cancel.store(true);
}

ActionResult DeviceService::start() {
    return run("connect", "{}");
}

bool DeviceService::knows(const std::string& action) {
    static const char* const known[] = {"info",  "list", "connect", "read",   "write",
                                        "erase", "set",  "dump",    "restore"};
    bool found = false;
    for (const char* k : known)
        found = found || action == k;
    return found;
}

ActionResult DeviceService::run(const std::string& action, const std::string& body) {
    if (!knows(action))
        return {404, cli::dump(cli::error_json(action, Error(Kind::usage, "no such action")))};
    // "connect" answers as "info" does: with the device it opened.
    const std::string command = action == "connect" ? "info" : action;

    std::unique_lock<std::mutex> lock(impl_->busy, std::try_to_lock);
    if (!lock.owns_lock()) {
        Json j = cli::error_json(
            command, Error(Kind::device, "the device is busy with another action; wait for it "
                                         "to end or cancel it"));
        j["error"]["kind"] = "busy";
        return {409, cli::dump(j)};
    }
    impl_->cancel.store(false);
    try {
        Json req;
        try {
            req = body.empty() ? Json::object() : Json::parse(body);
        } catch (const Json::exception&) {
            throw Error(Kind::usage, "the request is not a JSON document");
        }
        if (!req.is_object())
            throw Error(Kind::usage, "the request is not a JSON object");
        Json doc;
        if (action == "info")
            doc = impl_->info();
        else if (action == "list")
            doc = cli::list_json(cli::list_devices(false, impl_->config.baud));
        else if (action == "connect")
            doc = impl_->connect(req);
        else if (action == "read")
            doc = impl_->read(req);
        else if (action == "write")
            doc = impl_->write(req);
        else if (action == "erase")
            doc = impl_->erase(req);
        else if (action == "set")
            doc = impl_->set(req);
        else if (action == "dump")
            doc = impl_->dump();
        else
            doc = impl_->restore(req);
        return {200, cli::dump(doc)};
    } catch (const Error& e) {
        // A failure of the link itself may have left it unusable: the next
        // action opens it again. A card that was not swiped, a usage error
        // or a verify mismatch leave it as it is.
        if (e.kind == Kind::device || e.kind == Kind::no_device) {
            cli::close_device();
            impl_->set_port("");
        }
        return {200, cli::dump(cli::error_json(command, e))};
    } catch (const Json::exception&) {
        return {200, cli::dump(cli::error_json(command, Error(Kind::usage, "a value of the request "
                                                                           "has the wrong type")))};
    }
}

} // namespace tolvex::serve
