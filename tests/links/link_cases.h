// What each thread of the many-links tests does on its link: the card
// table (tests/cards) through the polling pairs of a link and the blocking
// reads, then cards that carry the link's number, verified on writing and
// read back, so that a reply that reached the wrong link shows. Failures
// are collected per reader for the main thread to report.
#pragma once

#include "tests/cards/card_table.h"
#include "tests/support/read_buffers.h"
#include "tolvex.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvex::test {

constexpr int unique_rounds = 10;

inline std::string card_image() {
    std::string json = "card {\"format\":1,\"tracks\":[";
    for (int t = 0; t < 3; ++t)
        json += std::string(t ? "," : "") + "{\"text\":\"" + kCardText[t] + "\"}";
    return json + "]}";
}

// One reader as a thread sees it: its control line and its link.
struct Reader {
    std::string name; // what tolvex_open opens
    std::function<std::string(const std::string&)> control;
    tolvex_link* link = nullptr;
    std::vector<std::string> faults; // what went wrong, for the main thread
    std::mutex faults_mutex;

    void fault(const std::string& what) {
        std::lock_guard<std::mutex> lock(faults_mutex);
        faults.push_back(name + ": " + what);
    }
    bool ctl(const std::string& line) {
        const std::string answer = control(line);
        if (answer != "ok")
            fault(line + " -> " + answer);
        return answer == "ok";
    }
};

// Polls until the result comes (bounded at 5 s).
template <class F> int poll(F f) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::seconds(5);
    int r = f();
    while (r == MSR_NO_REPLY_YET && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        r = f();
    }
    return r;
}

inline std::string decode(const unsigned char* raw, int t) {
    char text[MSR_DECODED_TEXT_SIZE];
    const image::Format f = iso_format_of(t);
    const int n =
        tolvex_decode_track(text, raw, f.width, f.parity, f.start_sentinel, f.end_sentinel);
    return n > 0 ? std::string(text) : "(" + std::to_string(n) + ")";
}

// One case of the card table on the reader's link; false with a fault
// recorded when it fails.
inline bool run_case(Reader& r, const CardCase& c) {
    tolvex_link* l = r.link;
    if (!r.ctl("power-on") || !r.ctl(card_image()))
        return false;
    if (!c.wait_for_swipe && !r.ctl("card-present on"))
        return false;
    char t[3][MSR_TRACK_TEXT_SIZE];
    unsigned char raw[3][MSR_RAW_TRACK_SIZE];
    int started = MSR_OK;
    switch (c.op) {
    case Op::read:
        started = tolvex_begin_read(l);
        break;
    case Op::raw_read:
        started = tolvex_begin_raw_read(l);
        break;
    case Op::write:
        started = tolvex_begin_write(l, c.data[0], c.data[1], c.data[2]);
        break;
    case Op::raw_write: {
        unsigned char enc[3][MSR_ENCODED_TRACK_SIZE];
        for (int i = 0; i < 3; ++i) {
            const image::Format f = iso_format_of(i);
            if (tolvex_encode_track(c.data[i], enc[i], f.width, f.parity, f.start_sentinel,
                                    f.end_sentinel) <= 0)
                started = -100 - i;
        }
        if (started == MSR_OK)
            started = tolvex_begin_raw_write(l, enc[0], enc[1], enc[2]);
        break;
    }
    case Op::erase:
        started = tolvex_begin_erase(l, c.erase_mask);
        break;
    }
    if (started != MSR_OK) {
        r.fault(std::string(c.name) + ": start gave " + std::to_string(started));
        return false;
    }
    const auto finish = [&] {
        switch (c.op) {
        case Op::read:
            return tolvex_poll_read(l, t[0], t[1], t[2]);
        case Op::raw_read:
            return tolvex_poll_raw_read(l, raw[0], raw[1], raw[2]);
        default:
            return tolvex_poll_write_status(l);
        }
    };
    if (c.wait_for_swipe) {
        const auto begun = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - begun < std::chrono::milliseconds(30)) {
            if (finish() != MSR_NO_REPLY_YET) {
                r.fault(std::string(c.name) + ": a reply before the swipe");
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!r.ctl("swipe"))
            return false;
    }
    const int done = poll(finish);
    if (done != MSR_OK) {
        r.fault(std::string(c.name) + ": gave " + std::to_string(done));
        return false;
    }
    // Read the card back both ways: as text, and raw decoded.
    if (!r.ctl("card-present on"))
        return false;
    const int read = tolvex_read(l, 5000, t[0], t[1], t[2]);
    const int raw_read = tolvex_read_raw(l, 5000, raw[0], raw[1], raw[2]);
    if (read != MSR_OK || raw_read != MSR_OK) {
        r.fault(std::string(c.name) + ": reading back gave " + std::to_string(read) + ", " +
                std::to_string(raw_read));
        return false;
    }
    bool ok = true;
    for (int i = 0; i < 3; ++i) {
        const std::string want = expected_text(c, i);
        if (t[i] != want || (want.empty() ? raw[i][0] != 0 : decode(raw[i], i) != want)) {
            r.fault(std::string(c.name) + ": track " + std::to_string(i + 1) + " reads \"" + t[i] +
                    "\" / \"" + decode(raw[i], i) + "\", expected \"" + want + "\"");
            ok = false;
        }
    }
    return ok;
}

// Cards that carry the reader's number and the round: a reply from another
// reader cannot pass the verify or the read.
inline bool run_unique(Reader& r, int number, int round) {
    if (!r.ctl("card-present on"))
        return false;
    const std::string t1 = "LINK " + std::to_string(number) + "^ROUND " + std::to_string(round);
    const std::string t2 = std::to_string(number) + "=" + std::to_string(1000 + round);
    const int w = tolvex_write(r.link, t1.c_str(), t2.c_str(), "", 5000, 1);
    if (w != MSR_OK) {
        r.fault("unique write " + std::to_string(round) + " gave " + std::to_string(w) +
                ", mismatch " + std::to_string(tolvex_last_mismatch(r.link)));
        return false;
    }
    char t[3][MSR_TRACK_TEXT_SIZE];
    const int read = tolvex_read(r.link, 5000, t[0], t[1], t[2]);
    if (read != MSR_OK || std::string(t[0]) != "%" + t1 + "?" ||
        std::string(t[1]) != ";" + t2 + "?") {
        r.fault("unique read " + std::to_string(round) + ": " + std::to_string(read) + " \"" +
                t[0] + "\" \"" + t[1] + "\"");
        return false;
    }
    return true;
}

} // namespace tolvex::test
