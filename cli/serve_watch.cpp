#include "cli/serve_watch.h"

#include "cli/ops.h"

#include <algorithm>

namespace tolvex::serve {

namespace {

// Events kept for a page that was away a moment; one further behind gets
// the present devices only.
constexpr size_t kKeptEvents = 64;

cli::Json device_document(const tolvex_device_info& info, const char* id) {
    cli::Candidate c;
    c.info = info;
    cli::Json j = cli::device_json(c);
    j["id"] = cli::json_text(id);
    return j;
}

} // namespace

DeviceBoard::~DeviceBoard() {
    stop();
}

bool DeviceBoard::start() {
    if (tolvex_watch_start(&DeviceBoard::on_event, this) != 1)
        return false;
    std::lock_guard<std::mutex> lock(mu_);
    watching_ = true;
    return true;
}

void DeviceBoard::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!watching_)
            return;
        watching_ = false;
    }
    tolvex_watch_stop();
    changed_.notify_all();
}

void TOLVEX_CALL DeviceBoard::on_event(void* context, int event, const tolvex_device_info* info) {
    DeviceBoard* b = static_cast<DeviceBoard*>(context);
    // The info is the first member of the listing's entry (tolvex.h).
    const char* id = reinterpret_cast<const tolvex_device_entry*>(info)->id;
    try {
        const cli::Json device = device_document(*info, id);
        std::lock_guard<std::mutex> lock(b->mu_);
        auto at = std::find_if(b->present_.begin(), b->present_.end(),
                               [&](const auto& p) { return p.first == id; });
        if (event == TOLVEX_ARRIVED) {
            if (at == b->present_.end())
                b->present_.emplace_back(id, device);
            else
                at->second = device;
        } else if (at != b->present_.end()) {
            b->present_.erase(at);
        }
        b->events_.push_back({++b->seq_, event == TOLVEX_ARRIVED ? "arrived" : "left", device});
        while (b->events_.size() > kKeptEvents)
            b->events_.pop_front();
    } catch (...) {
        // a document that cannot be made is one event fewer, not a crash
    }
    b->changed_.notify_all();
}

std::string DeviceBoard::answer(const std::string& body, std::chrono::milliseconds wait) {
    std::uint64_t after = 0;
    const cli::Json request = cli::Json::parse(body.empty() ? "{}" : body, nullptr, false);
    if (request.is_object() && request.contains("after") && request["after"].is_number_unsigned())
        after = request["after"].get<std::uint64_t>();
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait_for(lock, wait, [&] { return !watching_ || seq_ > after; });
    cli::Json doc;
    doc["ok"] = true;
    doc["command"] = "devices";
    doc["watching"] = watching_;
    doc["seq"] = seq_;
    doc["devices"] = cli::Json::array();
    for (const auto& p : present_)
        doc["devices"].push_back(p.second);
    // The events after the page's last, none for a page that has none yet
    // (its list is `devices`).
    doc["events"] = cli::Json::array();
    for (const Event& e : events_)
        if (after != 0 && e.seq > after)
            doc["events"].push_back({{"seq", e.seq}, {"event", e.event}, {"device", e.device}});
    return doc.dump(-1, ' ', false, cli::Json::error_handler_t::replace);
}

} // namespace tolvex::serve
