// The link objects of the C API (tolvex_open and the calls on a link), and
// what a host does around the commands, written once: the name grammar
// ("auto", "HID", "HID:<path>", stable ids, serial names), probing and the
// choice of the one device that answers, the wait for a swipe with its reset
// when the wait ends without a card, cancelling it from another thread, and
// verifying a write or erase by reading the card back (kept on the link
// for one fetch, then wiped).
//
// Every call on a link holds the link's call lock for its whole run, so
// calls on one link follow each other; tolvex_cancel takes only the small
// lock of the wait state and never waits for the call.
#define TOLVEX_BUILDING 1
#include "tolvex.h"

#include "api/device_list.h"
#include "api/link_object.h"
#include "api/open_record.h"
#include "api/reopen.h"
#include "base/open_error.h"
#include "codec/track_codec.h"
#include "protocol/protocol.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

using tolvex::link_object::Call;
using Clock = std::chrono::steady_clock;
namespace p = tolvex::protocol;

namespace {

// How often a wait looks for the device's answer. The thread sleeps in
// between, woken at once by a cancel.
constexpr auto poll_step = std::chrono::milliseconds(5);

void put_text(char* out, int size, const char* text) {
    if (out == nullptr || size <= 0)
        return;
    std::snprintf(out, static_cast<size_t>(size), "%s", text);
}

// The words of a result for the messages here: "-2 MSR_ERR_RECEIVE: the
// device did not answer in time".
void describe(int code, char* out, size_t size) {
    std::snprintf(out, size, "%d %s: %s", code, tolvex_result_name(code), tolvex_result_text(code));
}

int result_of(const tolvex::Status& s) {
    using tolvex::StatusCode;
    switch (s.code) {
    case StatusCode::ok:
        return MSR_OK;
    case StatusCode::bad_argument:
        return MSR_ERR_ARGUMENT;
    case StatusCode::busy:
        return TOLVEX_BUSY;
    case StatusCode::no_device:
        return TOLVEX_NO_DEVICE;
    default:
        return TOLVEX_OPEN_FAILED;
    }
}

bool same_prefix(const char* name, const char* prefix) {
    return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// Opens `name` on the link, without the communication test: MSR_OK or the
// result, and the reason in error.
int open_named(tolvex_link& l, const char* name, unsigned baud, char* error, int error_size) {
    tolvex::OpenTarget target;
    int kind = tolvex::transport_serial;
    tolvex_device_entry listed;
    if (std::strcmp(name, "HID") == 0) {
        kind = tolvex::transport_hid;
    } else if (same_prefix(name, "HID:")) {
        kind = tolvex::transport_hid;
        target.name = name + 4;
    } else if (tolvex::is_listed_id(name)) {
        bool found = false;
        try {
            found = tolvex::find_device(name, &listed);
        } catch (...) {
            found = false;
        }
        if (!found) {
            char text[TOLVEX_NAME_SIZE + 64];
            std::snprintf(text, sizeof text, "open %s: no device listed has this id", name);
            put_text(error, error_size, text);
            return TOLVEX_NO_DEVICE;
        }
        if (listed.info.kind == TOLVEX_DEVICE_HID) {
            kind = tolvex::transport_hid;
            target.name = listed.info.path;
        } else {
            target.name = listed.info.name;
            target.baud_rate = baud;
        }
    } else {
        target.name = name;
        target.baud_rate = baud;
    }
    const tolvex::Status s = tolvex::link_object::open(l, kind, target);
    if (!s.ok()) {
        tolvex::link_object::open_error(l, error, error_size);
        return result_of(s);
    }
    if (kind == tolvex::transport_hid)
        std::snprintf(l.device, sizeof l.device, "HID%s%s", target.name != nullptr ? ":" : "",
                      target.name != nullptr ? target.name : "");
    else
        std::snprintf(l.device, sizeof l.device, "%s", target.name);
    l.baud = baud;
    return MSR_OK;
}

// Opens and asks for the communication test; the link stays open only when
// the device answers.
int open_answering(tolvex_link& l, const char* name, unsigned baud, char* error, int error_size) {
    const int opened = open_named(l, name, baud, error, error_size);
    if (opened != MSR_OK)
        return opened;
    const int r = p::comm_test(tolvex::link_object::channel(l));
    if (r != MSR_OK) {
        tolvex::link_object::close(l);
        char words[160], text[TOLVEX_NAME_SIZE + 200];
        describe(r, words, sizeof words);
        std::snprintf(text, sizeof text, "no answer from the device on %s: %s", name, words);
        put_text(error, error_size, text);
        return r;
    }
    put_text(error, error_size, "");
    return MSR_OK;
}

int probe_on(tolvex_link& l, const char* name, unsigned baud, tolvex_probe_info* out) {
    tolvex_probe_info info;
    std::memset(&info, 0, sizeof info);
    int r = MSR_ERR_ARGUMENT;
    if (name == nullptr || std::strcmp(name, "auto") == 0)
        put_text(info.problem, sizeof info.problem, "probe: a device's name is needed");
    else
        r = open_answering(l, name, baud, info.problem, sizeof info.problem);
    if (r == MSR_OK) {
        info.answers = 1;
        tolvex::Channel& c = tolvex::link_object::channel(l);
        unsigned char model = 0;
        if (p::get_device_model(c, &model) == MSR_OK)
            info.model[0] = static_cast<char>(model);
        unsigned char firmware[MSR_FIRMWARE_BUFFER_SIZE] = {0};
        if (p::get_firmware_version(c, firmware) == MSR_OK)
            std::memcpy(info.firmware, firmware, sizeof info.firmware);
        tolvex::link_object::close(l);
    }
    info.result = r;
    if (out != nullptr)
        *out = info;
    return r;
}

// "auto": every listed device probed; the one that answers is opened.
int open_auto(tolvex_link& l, unsigned baud, char* error, int error_size) {
    constexpr int most = 64;
    tolvex_device_entry* entries = new (std::nothrow) tolvex_device_entry[most];
    if (entries == nullptr) {
        put_text(error, error_size, "auto: out of memory");
        return TOLVEX_OPEN_FAILED;
    }
    int n = 0;
    try {
        n = tolvex::list_devices(nullptr, entries, most);
    } catch (...) {
        n = 0;
    }
    if (n > most)
        n = most;
    int answering = 0;
    const tolvex_device_entry* chosen = nullptr;
    char tried[512] = "";
    char answered[512] = "";
    char held[512] = ""; // devices that another link or program holds
    for (int i = 0; i < n; ++i) {
        const char* name = entries[i].info.name;
        const size_t t = std::strlen(tried);
        std::snprintf(tried + t, sizeof tried - t, "%s%s", t != 0 ? ", " : "", name);
        const int probed = probe_on(l, name, baud, nullptr);
        if (probed == TOLVEX_BUSY) {
            const size_t h = std::strlen(held);
            std::snprintf(held + h, sizeof held - h, "%s%s", h != 0 ? ", " : "", name);
        }
        if (probed == MSR_OK) {
            const size_t a = std::strlen(answered);
            std::snprintf(answered + a, sizeof answered - a, "%s%s", a != 0 ? ", " : "", name);
            ++answering;
            chosen = &entries[i];
        }
    }
    int r = MSR_OK;
    char text[1100];
    if (answering == 0 && held[0] != '\0') {
        r = TOLVEX_BUSY;
        std::snprintf(text, sizeof text, "no free device answers (in use: %s)", held);
    } else if (answering == 0) {
        r = TOLVEX_NO_DEVICE;
        if (n == 0)
            std::snprintf(text, sizeof text,
                          "no device found: no serial port or HID reader is present");
        else
            std::snprintf(text, sizeof text, "no device answers (tried %s)", tried);
    } else if (answering > 1) {
        r = TOLVEX_SEVERAL_DEVICES;
        std::snprintf(text, sizeof text, "several devices answer (%s): choose one", answered);
    } else {
        r = open_answering(l, chosen->info.name, baud, text, sizeof text);
    }
    delete[] entries;
    put_text(error, error_size, r == MSR_OK ? "" : text);
    return r;
}

// The device stops waiting for the card.
void reset_device(tolvex_link& l) {
    if (p::send_only(tolvex::link_object::channel(l), p::cmd_reset) == MSR_OK)
        tolvex::link_object::reset_sent(l);
}

// Polls `poll` until it gives a result, the time runs out or the wait is
// cancelled; the last two reset the device.
template <class Poll> int wait_for(tolvex_link& l, int timeout_ms, Poll poll) {
    const bool limited = timeout_ms >= 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(limited ? timeout_ms : 0);
    for (;;) {
        const int r = poll();
        if (r == MSR_PENDING_UNAVAILABLE)
            return TOLVEX_LINK_LOST;
        if (r != MSR_NO_REPLY_YET)
            return r;
        const auto now = Clock::now();
        int ended = MSR_OK;
        if (tolvex::link_object::cancel_requested(l))
            ended = TOLVEX_CANCELLED;
        else if (limited && now >= deadline)
            ended = TOLVEX_TIMEOUT;
        if (ended != MSR_OK) {
            reset_device(l);
            return ended;
        }
        auto until = now + poll_step;
        if (limited && deadline < until)
            until = deadline;
        tolvex::link_object::sleep_until(l, until);
    }
}

int read_text(tolvex_link& l, int timeout_ms, char* t1, char* t2, char* t3) {
    tolvex::Channel& c = tolvex::link_object::channel(l);
    if (t1 == nullptr || t2 == nullptr || t3 == nullptr)
        return MSR_ERR_ARGUMENT;
    if (tolvex::link_object::cancel_requested(l))
        return TOLVEX_CANCELLED;
    const int sent = p::send_only(c, p::cmd_read);
    if (sent != MSR_OK)
        return sent;
    return wait_for(l, timeout_ms, [&] { return p::get_read_data(c, t1, t2, t3); });
}

int read_raw(tolvex_link& l, int timeout_ms, uint8_t* r1, uint8_t* r2, uint8_t* r3) {
    tolvex::Channel& c = tolvex::link_object::channel(l);
    if (r1 == nullptr || r2 == nullptr || r3 == nullptr)
        return MSR_ERR_ARGUMENT;
    if (tolvex::link_object::cancel_requested(l))
        return TOLVEX_CANCELLED;
    const int sent = p::send_only(c, p::cmd_raw_read);
    if (sent != MSR_OK)
        return sent;
    return wait_for(l, timeout_ms, [&] { return p::get_raw_read_data(c, r1, r2, r3); });
}

int wait_status(tolvex_link& l, int timeout_ms) {
    tolvex::Channel& c = tolvex::link_object::channel(l);
    return wait_for(l, timeout_ms, [&] { return p::get_write_erase_status(c); });
}

// Track i's start sentinel in a text read: "%" on track 1, ";" on 2 and 3.
char start_sentinel(int i) {
    return i == 0 ? '%' : ';';
}

// A written text against the track read: the sentinels are the device's,
// added where the text has none.
bool text_matches(const char* written, const char* read, int i) {
    size_t n = std::strlen(written);
    const char* data = written;
    if (n > 0 && data[0] == start_sentinel(i)) {
        ++data;
        --n;
    }
    if (n > 0 && data[n - 1] == '?')
        --n;
    const size_t m = std::strlen(read);
    return m == n + 2 && read[0] == start_sentinel(i) && read[m - 1] == '?' &&
           std::memcmp(read + 1, data, n) == 0;
}

uint8_t reversed(uint8_t b) {
    uint8_t r = 0;
    for (int k = 0; k < 8; ++k)
        if (b & (1u << k))
            r = static_cast<uint8_t>(r | (0x80u >> k));
    return r;
}

// A raw track written (count, then bytes least significant bit first)
// against the raw read (bytes in the order read); trailing zero bytes do
// not count on either side.
bool raw_matches(const uint8_t* written, const uint8_t* read) {
    size_t n = written[0], m = read[0];
    while (n > 0 && written[n] == 0)
        --n;
    while (m > 0 && read[m] == 0)
        --m;
    if (n != m)
        return false;
    for (size_t k = 1; k <= n; ++k)
        if (reversed(written[k]) != read[k])
            return false;
    return true;
}

// A verify's end. The card read back stays on the link for one fetch
// (tolvex_last_read_back), matched or not.
int verified(const tolvex_link& l) {
    return l.mismatch != 0 ? TOLVEX_VERIFY_MISMATCH : MSR_OK;
}

} // namespace

extern "C" {

int TOLVEX_CALL tolvex_decode_track(char* text, const unsigned char* raw, int width, int parity,
                                    int start_sentinel, int end_sentinel) {
    return tolvex::codec::decode_track_reentrant(text, raw, width, parity, start_sentinel,
                                                 end_sentinel);
}
int TOLVEX_CALL tolvex_encode_track(const char* text, unsigned char* raw, int width, int parity,
                                    int start_sentinel, int end_sentinel) {
    return tolvex::codec::encode_track_reentrant(text, raw, width, parity, start_sentinel,
                                                 end_sentinel);
}

} // extern "C"

namespace {

// tolvex_open and tolvex_open_unchecked: the new link, or the reason, which
// this thread's tolvex_last_open_error gives too. The code is the OS error
// of the step that failed where the open of the device failed, -1 for any
// other failure.
int open_link(const char* name, unsigned baud, tolvex_link** link, bool check, char* error,
              int error_size, int* os_error = nullptr) {
    char text[1100] = "";
    int r = MSR_OK;
    int code = -1;
    tolvex_link* l = nullptr;
    if (link == nullptr || name == nullptr) {
        std::snprintf(text, sizeof text, "open: no name or no place for the link");
        r = MSR_ERR_ARGUMENT;
    } else if ((l = tolvex::link_object::make()) == nullptr) {
        std::snprintf(text, sizeof text, "open: out of memory");
        r = TOLVEX_OPEN_FAILED;
    } else if (std::strcmp(name, "auto") == 0) {
        // "auto" probes every device: it must know which one answers.
        r = open_auto(*l, baud, text, sizeof text);
    } else {
        r = check ? open_answering(*l, name, baud, text, sizeof text)
                  : open_named(*l, name, baud, text, sizeof text);
        // A refusal of the device's own open carries its OS error; a
        // device that opened and then did not answer has none (its open
        // succeeded: 0 here).
        const int os = tolvex::link_object::open_error(*l, nullptr, 0);
        if (os != 0)
            code = os;
    }
    if (link != nullptr)
        *link = nullptr;
    put_text(error, error_size, text);
    tolvex::open_record::link_opened(r == MSR_OK ? 0 : code, text);
    if (os_error != nullptr)
        *os_error = r == MSR_OK ? 0 : code;
    if (r != MSR_OK) {
        tolvex::link_object::destroy(l);
        return r;
    }
    tolvex::reopen::remember(*l);
    *link = l;
    return MSR_OK;
}

// What a write, a raw write and an erase share, under the call lock for
// the whole run: the last read-back and mismatches go, a cancel asked for
// before the command stops it, the command is sent and its status awaited;
// with `verify`, `check` then reads the card back and compares.
template <typename Send, typename Check>
int send_and_verify(tolvex_link& link, int timeout_ms, int verify, Send send, Check check) {
    Call call(link, true);
    tolvex::link_object::forget_read_back(link);
    link.mismatch = 0;
    if (tolvex::link_object::cancel_requested(link))
        return TOLVEX_CANCELLED;
    const int sent = send(tolvex::link_object::channel(link));
    if (sent != MSR_OK)
        return sent;
    const int r = wait_status(link, timeout_ms);
    if (r != MSR_OK || verify == 0)
        return r;
    return check();
}

// The read of a verify into the link's read-back of `kind`, kept only when
// the read succeeds.
int read_back(tolvex_link& link, int timeout_ms, tolvex_link::ReadBack kind) {
    int read;
    if (kind == tolvex_link::ReadBack::raw) {
        unsigned char(&b)[3][MSR_RAW_TRACK_SIZE] = link.read_back_raw;
        read = read_raw(link, timeout_ms, b[0], b[1], b[2]);
    } else {
        char(&t)[3][MSR_TRACK_TEXT_SIZE] = link.read_back_text;
        read = read_text(link, timeout_ms, t[0], t[1], t[2]);
    }
    if (read != MSR_OK) {
        tolvex::link_object::forget_read_back(link);
        return read;
    }
    link.read_back = kind;
    return MSR_OK;
}

} // namespace

extern "C" {

int TOLVEX_CALL tolvex_open(const char* name, unsigned int baud_rate, tolvex_link** link,
                            char* error, int error_size) {
    return open_link(name, baud_rate, link, true, error, error_size);
}

int TOLVEX_CALL tolvex_open_unchecked(const char* name, unsigned int baud_rate, tolvex_link** link,
                                      char* error, int error_size) {
    return open_link(name, baud_rate, link, false, error, error_size);
}

int TOLVEX_CALL tolvex_open_ex(const char* name, unsigned int baud_rate, int flags,
                               tolvex_link** link, char* error, int error_size, int* os_error) {
    if (flags != 0 && flags != TOLVEX_OPEN_UNCHECKED) {
        if (link != nullptr)
            *link = nullptr;
        if (os_error != nullptr)
            *os_error = -1;
        put_text(error, error_size, "open: unknown flags");
        return MSR_ERR_ARGUMENT;
    }
    return open_link(name, baud_rate, link, flags == 0, error, error_size, os_error);
}

void TOLVEX_CALL tolvex_close(tolvex_link* link) {
    if (link == nullptr)
        return;
    tolvex::link_object::cancel(*link);
    {
        Call call(*link);
        tolvex::link_object::close(*link);
    }
    tolvex::link_object::destroy(link);
}

int TOLVEX_CALL tolvex_link_device(tolvex_link* link, char* name, int name_size) {
    if (link == nullptr)
        return MSR_ERR_ARGUMENT;
    Call call(*link);
    put_text(name, name_size, link->device);
    return std::strncmp(link->device, "HID", 3) == 0 ? TOLVEX_DEVICE_HID : TOLVEX_DEVICE_SERIAL;
}

int TOLVEX_CALL tolvex_link_last_open_error(tolvex_link* link, char* text, int text_size) {
    if (link == nullptr)
        return MSR_ERR_ARGUMENT;
    Call call(*link);
    return tolvex::link_object::open_error(*link, text, text_size);
}

int TOLVEX_CALL tolvex_probe(const char* name, unsigned int baud_rate, tolvex_probe_info* out) {
    tolvex_link* l = tolvex::link_object::make();
    if (l == nullptr)
        return TOLVEX_OPEN_FAILED;
    const int r = probe_on(*l, name, baud_rate, out);
    tolvex::link_object::destroy(l);
    return r;
}

int TOLVEX_CALL tolvex_read(tolvex_link* link, int timeout_ms, char* track1, char* track2,
                            char* track3) {
    if (link == nullptr)
        return MSR_ERR_ARGUMENT;
    Call call(*link, true);
    tolvex::link_object::forget_read_back(*link);
    return read_text(*link, timeout_ms, track1, track2, track3);
}

int TOLVEX_CALL tolvex_read_raw(tolvex_link* link, int timeout_ms, unsigned char* raw1,
                                unsigned char* raw2, unsigned char* raw3) {
    if (link == nullptr)
        return MSR_ERR_ARGUMENT;
    Call call(*link, true);
    tolvex::link_object::forget_read_back(*link);
    return read_raw(*link, timeout_ms, raw1, raw2, raw3);
}

int TOLVEX_CALL tolvex_write(tolvex_link* link, const char* track1, const char* track2,
                             const char* track3, int timeout_ms, int verify) {
    if (link == nullptr)
        return MSR_ERR_ARGUMENT;
    return send_and_verify(
        *link, timeout_ms, verify,
        [&](tolvex::Channel& channel) { return p::write_tracks(channel, track1, track2, track3); },
        [&] {
            char(&t)[3][MSR_TRACK_TEXT_SIZE] = link->read_back_text;
            const int read = read_back(*link, timeout_ms, tolvex_link::ReadBack::text);
            if (read != MSR_OK)
                return read;
            const char* const written[3] = {track1, track2, track3};
            for (int i = 0; i < 3; ++i)
                if (written[i][0] != '\0' && !text_matches(written[i], t[i], i))
                    link->mismatch |= 1 << i;
            return verified(*link);
        });
}

int TOLVEX_CALL tolvex_write_raw(tolvex_link* link, unsigned char* raw1, unsigned char* raw2,
                                 unsigned char* raw3, int timeout_ms, int verify) {
    if (link == nullptr)
        return MSR_ERR_ARGUMENT;
    return send_and_verify(
        *link, timeout_ms, verify,
        [&](tolvex::Channel& channel) { return p::raw_write_tracks(channel, raw1, raw2, raw3); },
        [&] {
            unsigned char(&b)[3][MSR_RAW_TRACK_SIZE] = link->read_back_raw;
            const int read = read_back(*link, timeout_ms, tolvex_link::ReadBack::raw);
            if (read != MSR_OK)
                return read;
            const unsigned char* const written[3] = {raw1, raw2, raw3};
            for (int i = 0; i < 3; ++i)
                if (written[i][0] != 0 && !raw_matches(written[i], b[i]))
                    link->mismatch |= 1 << i;
            return verified(*link);
        });
}

int TOLVEX_CALL tolvex_erase(tolvex_link* link, int tracks, int timeout_ms, int verify) {
    if (link == nullptr || tracks < 1 || tracks > 7)
        return MSR_ERR_ARGUMENT;
    return send_and_verify(
        *link, timeout_ms, verify,
        [&](tolvex::Channel& channel) { return p::send_only(channel, p::cmd_erase, tracks); },
        [&] {
            char(&t)[3][MSR_TRACK_TEXT_SIZE] = link->read_back_text;
            const int read = read_back(*link, timeout_ms, tolvex_link::ReadBack::text);
            if (read != MSR_OK)
                return read;
            for (int i = 0; i < 3; ++i)
                if ((tracks & (1 << i)) != 0 && t[i][0] != '\0')
                    link->mismatch |= 1 << i;
            return verified(*link);
        });
}

int TOLVEX_CALL tolvex_last_mismatch(tolvex_link* link) {
    if (link == nullptr)
        return MSR_ERR_ARGUMENT;
    Call call(*link);
    return link->mismatch;
}

} // extern "C"

namespace {

// The read-back's hand-over: once, then wiped.
template <class T, size_t N>
int hand_over(tolvex_link* link, tolvex_link::ReadBack kind, T (tolvex_link::*kept)[3][N], T* out1,
              T* out2, T* out3) {
    if (link == nullptr || out1 == nullptr || out2 == nullptr || out3 == nullptr)
        return MSR_ERR_ARGUMENT;
    Call call(*link);
    if (link->read_back != kind)
        return MSR_ERR_RECEIVE;
    T* const out[3] = {out1, out2, out3};
    for (int i = 0; i < 3; ++i)
        std::memcpy(out[i], (link->*kept)[i], N);
    tolvex::link_object::forget_read_back(*link);
    return MSR_OK;
}

} // namespace

extern "C" {

int TOLVEX_CALL tolvex_last_read_back(tolvex_link* link, char* track1, char* track2, char* track3) {
    return hand_over(link, tolvex_link::ReadBack::text, &tolvex_link::read_back_text, track1,
                     track2, track3);
}

int TOLVEX_CALL tolvex_last_raw_read_back(tolvex_link* link, unsigned char* raw1,
                                          unsigned char* raw2, unsigned char* raw3) {
    return hand_over(link, tolvex_link::ReadBack::raw, &tolvex_link::read_back_raw, raw1, raw2,
                     raw3);
}

void TOLVEX_CALL tolvex_cancel(tolvex_link* link) {
    if (link != nullptr)
        tolvex::link_object::cancel(*link);
}

// The single-shot commands and the polling pairs: the protocol on the
// link's channel, under the link's call lock.
#define TOLVEX_ON_LINK(call_expr)                                                                  \
    if (link == nullptr)                                                                           \
        return MSR_ERR_ARGUMENT;                                                                   \
    Call call(*link);                                                                              \
    tolvex::link_object::forget_read_back(*link);                                                  \
    tolvex::Channel& c = tolvex::link_object::channel(*link);                                      \
    return call_expr

int TOLVEX_CALL tolvex_reset(tolvex_link* link) {
    TOLVEX_ON_LINK(p::send_only(c, p::cmd_reset));
}
int TOLVEX_CALL tolvex_all_led_off(tolvex_link* link) {
    TOLVEX_ON_LINK(p::send_only(c, p::cmd_all_led_off));
}
int TOLVEX_CALL tolvex_all_led_on(tolvex_link* link) {
    TOLVEX_ON_LINK(p::send_only(c, p::cmd_all_led_on));
}
int TOLVEX_CALL tolvex_green_led_on(tolvex_link* link) {
    TOLVEX_ON_LINK(p::send_only(c, p::cmd_green_led_on));
}
int TOLVEX_CALL tolvex_yellow_led_on(tolvex_link* link) {
    TOLVEX_ON_LINK(p::send_only(c, p::cmd_yellow_led_on));
}
int TOLVEX_CALL tolvex_red_led_on(tolvex_link* link) {
    TOLVEX_ON_LINK(p::send_only(c, p::cmd_red_led_on));
}
int TOLVEX_CALL tolvex_sensor_test(tolvex_link* link) {
    TOLVEX_ON_LINK(p::send_only(c, p::cmd_sensor_test));
}
int TOLVEX_CALL tolvex_comm_test(tolvex_link* link) {
    TOLVEX_ON_LINK(p::comm_test(c));
}
int TOLVEX_CALL tolvex_ram_test(tolvex_link* link) {
    TOLVEX_ON_LINK(p::ram_test(c));
}
int TOLVEX_CALL tolvex_set_leading_zero(tolvex_link* link, int track13, int track2) {
    TOLVEX_ON_LINK(p::set_leading_zero(c, track13, track2));
}
int TOLVEX_CALL tolvex_check_leading_zero(tolvex_link* link, int* track13, int* track2) {
    TOLVEX_ON_LINK(p::check_leading_zero(c, track13, track2));
}
int TOLVEX_CALL tolvex_select_bpi(tolvex_link* link, int bpi) {
    TOLVEX_ON_LINK(p::select_bpi(c, bpi));
}
int TOLVEX_CALL tolvex_set_bpc(tolvex_link* link, int track1, int track2, int track3) {
    TOLVEX_ON_LINK(p::set_bpc(c, track1, track2, track3));
}
int TOLVEX_CALL tolvex_set_hico(tolvex_link* link) {
    TOLVEX_ON_LINK(p::set_hico(c));
}
int TOLVEX_CALL tolvex_set_loco(tolvex_link* link) {
    TOLVEX_ON_LINK(p::set_loco(c));
}
int TOLVEX_CALL tolvex_get_co_status(tolvex_link* link, unsigned char* status) {
    TOLVEX_ON_LINK(p::get_co_status(c, status));
}
int TOLVEX_CALL tolvex_get_device_model(tolvex_link* link, unsigned char* model) {
    TOLVEX_ON_LINK(p::get_device_model(c, model));
}
int TOLVEX_CALL tolvex_get_firmware_version(tolvex_link* link, unsigned char* version) {
    TOLVEX_ON_LINK(p::get_firmware_version(c, version));
}

int TOLVEX_CALL tolvex_begin_read(tolvex_link* link) {
    TOLVEX_ON_LINK(p::send_only(c, p::cmd_read));
}
int TOLVEX_CALL tolvex_begin_raw_read(tolvex_link* link) {
    TOLVEX_ON_LINK(p::send_only(c, p::cmd_raw_read));
}
int TOLVEX_CALL tolvex_begin_write(tolvex_link* link, const char* track1, const char* track2,
                                   const char* track3) {
    TOLVEX_ON_LINK(p::write_tracks(c, track1, track2, track3));
}
int TOLVEX_CALL tolvex_begin_raw_write(tolvex_link* link, unsigned char* raw1, unsigned char* raw2,
                                       unsigned char* raw3) {
    TOLVEX_ON_LINK(p::raw_write_tracks(c, raw1, raw2, raw3));
}
int TOLVEX_CALL tolvex_begin_erase(tolvex_link* link, int tracks) {
    TOLVEX_ON_LINK(p::send_only(c, p::cmd_erase, tracks));
}
int TOLVEX_CALL tolvex_poll_read(tolvex_link* link, char* track1, char* track2, char* track3) {
    TOLVEX_ON_LINK(p::get_read_data(c, track1, track2, track3));
}
int TOLVEX_CALL tolvex_poll_raw_read(tolvex_link* link, unsigned char* raw1, unsigned char* raw2,
                                     unsigned char* raw3) {
    TOLVEX_ON_LINK(p::get_raw_read_data(c, raw1, raw2, raw3));
}
int TOLVEX_CALL tolvex_poll_write_status(tolvex_link* link) {
    TOLVEX_ON_LINK(p::get_write_erase_status(c));
}

#undef TOLVEX_ON_LINK

int TOLVEX_CALL tolvex_link_trace_file(tolvex_link* link, const char* path, int flags) {
    if (link == nullptr)
        return MSR_ERR_ARGUMENT;
    Call call(*link);
    return tolvex::link_object::trace_file(*link, path, flags) ? MSR_OK : TOLVEX_OPEN_FAILED;
}

int TOLVEX_CALL tolvex_link_trace_callback(tolvex_link* link, tolvex_trace_fn fn, void* context,
                                           int flags) {
    if (link == nullptr)
        return MSR_ERR_ARGUMENT;
    Call call(*link);
    tolvex::link_object::trace_callback(*link, fn, context, flags);
    return MSR_OK;
}

} // extern "C"

// For tolvex_reopen (api/reopen.cpp): the open of one name, on a link that exists.
int tolvex::open_on_link(tolvex_link& link, const char* name, unsigned baud, char* error,
                         int error_size) {
    return open_answering(link, name, baud, error, error_size);
}
