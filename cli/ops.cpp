#include "cli/ops.h"

#include "cli/words.h"

#include "base/wipe.h"
#include "card/iso.h"
#include "card/raw_mask.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace tolvex::cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto watch_interval = std::chrono::milliseconds(10);
constexpr double progress_interval_s = 0.1;

// Runs `call`, one of the link's blocking waits for a swipe, while this
// side watches it: the progress about ten times a second, and an interrupt
// turned into tolvex_cancel, which ends the wait once the device was reset.
// The cancel is repeated until the wait ends, so that an interrupt that
// comes before the wait has begun is not lost.
int watched(tolvex_link* link, const std::string& what, const Wait& w,
            const std::function<int(int timeout_ms)>& call) {
    if (w.prompt)
        w.prompt(what);
    const int timeout_ms =
        w.timeout_s > 0 ? static_cast<int>(std::min(w.timeout_s * 1000.0, 2147483647.0)) : -1;
    if (!w.progress && !w.interrupted)
        return call(timeout_ms);
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread watcher([&] {
        const auto start = Clock::now();
        double next_progress = 0;
        std::unique_lock<std::mutex> lock(m);
        while (!done) {
            if (w.interrupted && w.interrupted())
                tolvex_cancel(link);
            const double waited = std::chrono::duration<double>(Clock::now() - start).count();
            if (w.progress && waited >= next_progress) {
                w.progress(waited);
                next_progress = waited + progress_interval_s;
            }
            cv.wait_for(lock, watch_interval);
        }
    });
    const int r = call(timeout_ms);
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_all();
    watcher.join();
    return r;
}

// The result of a wait as the tool's failure: a wait that ran out or was
// cancelled has reset the device already.
void check_wait(const std::string& what, int r, const Wait& w) {
    if (r == TOLVEX_TIMEOUT) {
        std::ostringstream s;
        s << "no card swiped within " << w.timeout_s << " s";
        throw Error(Kind::timeout, s.str());
    }
    if (r == TOLVEX_CANCELLED)
        throw Error(Kind::interrupted, "interrupted; the device was reset");
    if (r != MSR_OK)
        fail_result(what, r);
}

void check(const std::string& what, int r) {
    if (r != MSR_OK)
        fail_result(what, r);
}

std::vector<uint8_t> trimmed(std::vector<uint8_t> v) {
    while (!v.empty() && v.back() == 0)
        v.pop_back();
    return v;
}

} // namespace

const char* kind_name(Kind k) {
    switch (k) {
    case Kind::done:
        return "done";
    case Kind::device:
        return "device";
    case Kind::usage:
        return "usage";
    case Kind::timeout:
        return "timeout";
    case Kind::verify:
        return "verify";
    case Kind::no_device:
        return "no_device";
    case Kind::file:
        return "file";
    case Kind::interrupted:
        return "interrupted";
    case Kind::terminated:
        return "terminated";
    }
    return "device";
}

void fail_result(const std::string& what, int code) {
    Error e(Kind::device, what + ": " + describe_result(code));
    e.code = code;
    throw e;
}

// ---------------------------------------------------------------- link ---

Device::~Device() {
    close();
}

void Device::close() {
    tolvex_close(link);
    link = nullptr;
    port.clear();
}

void Device::open(const std::string& name, unsigned baud) {
    close();
    char error[256] = {0};
    tolvex_link* l = nullptr;
    // The library opens the device and checks that it answers; "auto"
    // probes every listed device for the one that does.
    const int r = tolvex_open(name.c_str(), baud, &l, error, sizeof error);
    if (r != MSR_OK) {
        const bool none = r == TOLVEX_NO_DEVICE || r == TOLVEX_SEVERAL_DEVICES;
        Error e(none ? Kind::no_device : Kind::device,
                error[0] != '\0' ? error : "cannot open " + name + ": " + describe_result(r));
        e.code = r;
        if (none && name == "auto")
            e.hint = "`tolvex list --probe` shows every candidate";
        if (r == TOLVEX_BUSY)
            e.hint = "another program has the device open: close it and try again";
        if (r == TOLVEX_OPEN_FAILED) {
            char text[256] = {0};
            const int os = tolvex_last_open_error(text, sizeof text);
            if (os != 0 && os != -1) {
                e.os_error = os;
                e.os_message = text;
            }
        }
        throw e;
    }
    char opened[TOLVEX_NAME_SIZE] = {0};
    hid = tolvex_link_device(l, opened, sizeof opened) == TOLVEX_DEVICE_HID;
    link = l;
    port = opened;
}

std::vector<Candidate> list_devices(bool probe, unsigned baud) {
    std::vector<tolvex_device_entry> entries(16);
    int n = tolvex_list_device_entries(entries.data(), static_cast<int>(entries.size()));
    if (n > static_cast<int>(entries.size())) {
        entries.resize(static_cast<size_t>(n) + 8);
        n = tolvex_list_device_entries(entries.data(), static_cast<int>(entries.size()));
    }
    if (n < 0)
        fail_result("list", n);
    entries.resize(std::min<size_t>(static_cast<size_t>(n), entries.size()));
    std::vector<Candidate> out;
    for (const tolvex_device_entry& e : entries) {
        Candidate c;
        c.info = e.info;
        c.id = e.id;
        if (probe)
            probe_device(c, baud);
        out.push_back(c);
    }
    return out;
}

void probe_device(Candidate& c, unsigned baud) {
    c.probed = true;
    tolvex_probe_info p;
    std::memset(&p, 0, sizeof p);
    tolvex_probe(c.info.name, baud, &p);
    c.answers = p.answers != 0;
    if (c.answers) {
        c.model = p.model;
        c.firmware = p.firmware;
    } else {
        c.problem = p.problem;
    }
}

// ------------------------------------------------------ info, settings ---

std::string library_version_text() {
    char buf[MSR_VERSION_BUFFER_SIZE] = {0};
    MSR_GetDLL_Ver(buf);
    return buf;
}

std::string library_version_number() {
    const unsigned v = tolvex_version();
    return std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xFF) + "." +
           std::to_string(v & 0xFF);
}

static std::string coercivity_word(unsigned char co) {
    return co == 'H' ? "high" : co == 'L' ? "low" : "";
}

std::string read_coercivity(tolvex_link* link) {
    unsigned char co = 0;
    return tolvex_get_co_status(link, &co) == MSR_OK ? coercivity_word(co) : "";
}

Info read_info(tolvex_link* link) {
    Info info;
    info.library = library_version_text();
    info.library_version = library_version_number();
    unsigned char model = 0, co = 0;
    unsigned char firmware[MSR_FIRMWARE_BUFFER_SIZE] = {0};
    check("device model", tolvex_get_device_model(link, &model));
    check("firmware version", tolvex_get_firmware_version(link, firmware));
    check("coercivity status", tolvex_get_co_status(link, &co));
    check("leading zeros",
          tolvex_check_leading_zero(link, &info.leading_zero_13, &info.leading_zero_2));
    info.model = std::string(1, static_cast<char>(model));
    // The firmware text as it comes, up to its first NUL.
    info.firmware = std::string(reinterpret_cast<const char*>(firmware),
                                strnlen(reinterpret_cast<const char*>(firmware), 8));
    info.coercivity = coercivity_word(co).empty() ? "unknown" : coercivity_word(co);
    return info;
}

void set_coercivity(tolvex_link* link, bool high) {
    check(high ? "set hico" : "set loco", high ? tolvex_set_hico(link) : tolvex_set_loco(link));
}

void set_bpi(tolvex_link* link, int bpi) {
    check("set bpi", tolvex_select_bpi(link, bpi));
}

void set_bpc(tolvex_link* link, int t1, int t2, int t3) {
    check("set bpc", tolvex_set_bpc(link, t1, t2, t3));
}

void set_leading_zero(tolvex_link* link, int t13, int t2) {
    check("set leading-zero", tolvex_set_leading_zero(link, t13, t2));
}

// ------------------------------------------------------------- reading ---

namespace {

CardRead card_read(bool raw, const char texts[3][MSR_TRACK_TEXT_SIZE],
                   const unsigned char bytes[3][MSR_RAW_TRACK_SIZE]) {
    CardRead out;
    out.raw = raw;
    card::TrackSource sources[3];
    for (int i = 0; i < 3; ++i) {
        TrackRead& t = out.tracks[i];
        t.track = i + 1;
        if (!raw) {
            t.text = texts[i];
            t.blank = t.text.empty();
        } else {
            t.has_raw = true;
            t.raw.assign(bytes[i] + 1, bytes[i] + 1 + bytes[i][0]);
            const Decoded d = decode(t.raw, image::iso_format(i + 1));
            t.decode_result = d.result;
            t.text = d.text;
            t.blank = d.result == MSR_DECODE_NO_DATA;
        }
        sources[i] = {t.track, t.text, t.has_raw ? &t.raw : nullptr, t.decode_result};
    }
    // The card library's one pass over the tracks: every output formats
    // what it made.
    card::CardView view = card::view_card(sources);
    for (int i = 0; i < 3; ++i)
        out.tracks[i].view = std::move(view.tracks[i]);
    return out;
}

} // namespace

CardRead read_card(tolvex_link* link, bool raw, const Wait& wait) {
    char t[3][MSR_TRACK_TEXT_SIZE] = {{0}};
    unsigned char b[3][MSR_RAW_TRACK_SIZE] = {{0}};
    const Wiped t_wiped(t), b_wiped(b); // the tracks, once taken
    const int r = watched(link, "a card", wait, [&](int timeout_ms) {
        return raw ? tolvex_read_raw(link, timeout_ms, b[0], b[1], b[2])
                   : tolvex_read(link, timeout_ms, t[0], t[1], t[2]);
    });
    check_wait(raw ? "raw read" : "read", r, wait);
    return card_read(raw, t, b);
}

// ------------------------------------------------------------- writing ---

namespace {

// A verify that found tracks differing, as the tool's failure: each track
// of the library's mismatch mask with what was written (`expected`, as
// the message shows it; for a raw write the bytes, `expected_raw`) and what
// was read back, each whole and masked.
[[noreturn]] void verify_failed(tolvex_link* link, const std::string expected[3],
                                const std::vector<uint8_t>* expected_raw) {
    const bool raw = expected_raw != nullptr;
    const int mask = tolvex_last_mismatch(link);
    // What the card read back, as the library kept it for this one fetch.
    char t[3][MSR_TRACK_TEXT_SIZE] = {{0}};
    unsigned char b[3][MSR_RAW_TRACK_SIZE] = {{0}};
    const Wiped t_wiped(t), b_wiped(b);
    const bool have = raw ? tolvex_last_raw_read_back(link, b[0], b[1], b[2]) == MSR_OK
                          : tolvex_last_read_back(link, t[0], t[1], t[2]) == MSR_OK;
    auto masked_raw = [](int track, const std::vector<uint8_t>& bytes) {
        return card::masked_hex(bytes, card::hidden_raw_bits(track, bytes));
    };
    std::vector<Mismatch> mismatches;
    for (int i = 0; i < 3; ++i) {
        if (mask <= 0 || (mask & (1 << i)) == 0)
            continue;
        Mismatch m{i + 1, expected[i], "", "", ""};
        if (raw) {
            const std::vector<uint8_t> written = trimmed(expected_raw[i]);
            m.expected = image::to_hex(written);
            m.expected_masked = masked_raw(m.track, written);
            if (have) {
                const std::vector<uint8_t> read =
                    trimmed(std::vector<uint8_t>(b[i] + 1, b[i] + 1 + b[i][0]));
                m.read = image::to_hex(read);
                m.read_masked = masked_raw(m.track, read);
            }
        } else {
            if (have)
                m.read = t[i][0] != '\0' || !expected[i].empty() ? std::string(t[i])
                                                                 : "(unreadable data)";
            m.expected_masked = card::masked_text(m.track, m.expected);
            m.read_masked = card::masked_text(m.track, m.read);
        }
        mismatches.push_back(m);
    }
    Error e(Kind::verify, verify_message(mismatches));
    e.code = TOLVEX_VERIFY_MISMATCH;
    e.mismatches = mismatches;
    throw e;
}

// A verify that matched leaves the card read back on the link until it is
// taken: taken here, and wiped, so that no copy stays behind in the
// library (nothing to take without a verify).
void drop_read_back(tolvex_link* link, bool raw) {
    char t[3][MSR_TRACK_TEXT_SIZE];
    unsigned char b[3][MSR_RAW_TRACK_SIZE];
    const Wiped t_wiped(t), b_wiped(b);
    if (raw)
        tolvex_last_raw_read_back(link, b[0], b[1], b[2]);
    else
        tolvex_last_read_back(link, t[0], t[1], t[2]);
}

void check_written(tolvex_link* link, const std::string& what, int r, const Wait& wait,
                   const std::string expected[3],
                   const std::vector<uint8_t>* expected_raw = nullptr) {
    if (r == TOLVEX_VERIFY_MISMATCH)
        verify_failed(link, expected, expected_raw);
    if (r == MSR_OK)
        drop_read_back(link, expected_raw != nullptr);
    check_wait(what, r, wait);
}

const char* swipe_to(const char* what, bool verify) {
    return verify ? "the card to write, then again to verify" : what;
}

} // namespace

void write_text(tolvex_link* link, const std::string texts[3], bool verify, const Wait& wait) {
    const int r = watched(link, swipe_to("the card to write", verify), wait, [&](int timeout_ms) {
        return tolvex_write(link, texts[0].c_str(), texts[1].c_str(), texts[2].c_str(), timeout_ms,
                            verify ? 1 : 0);
    });
    std::string expected[3];
    for (int i = 0; i < 3; ++i)
        if (!texts[i].empty())
            expected[i] = image::with_sentinels(image::iso_format(i + 1), texts[i]);
    check_written(link, "write", r, wait, expected);
}

void write_raw(tolvex_link* link, const std::vector<uint8_t> tracks[3], bool verify,
               const Wait& wait) {
    // Room for the longest stream and the encoder's own 128-byte minimum.
    unsigned char b[3][1 + image::max_raw_bytes + 1] = {{0}};
    const Wiped b_wiped(b); // the tracks, once sent
    for (int i = 0; i < 3; ++i) {
        if (tracks[i].size() > image::max_raw_bytes)
            throw Error(Kind::usage, "track " + std::to_string(i + 1) + ": more than " +
                                         std::to_string(image::max_raw_bytes) + " raw bytes");
        // Width 8 turns hex in read order into bytes in the device's order.
        const std::string hex = image::to_hex(tracks[i]);
        if (tolvex_encode_track(hex.c_str(), b[i], 8, 0, 0, 0) < 0)
            throw Error(Kind::usage, "track " + std::to_string(i + 1) + " cannot be encoded");
    }
    const int r = watched(link, swipe_to("the card to write", verify), wait, [&](int timeout_ms) {
        return tolvex_write_raw(link, b[0], b[1], b[2], timeout_ms, verify ? 1 : 0);
    });
    if (r == MSR_ERR_ARGUMENT)
        throw Error(Kind::usage, "raw write: the three tracks hold more than " +
                                     std::to_string(MSR_RAW_WRITE_MAX) +
                                     " bytes together (after trailing zero bytes)");
    const std::string texts[3];
    check_written(link, "raw write", r, wait, texts, tracks);
}

std::vector<uint8_t> encode_text(const std::string& text, const image::Format& f) {
    std::string why;
    if (!image::text_fits(f, text, why))
        throw Error(Kind::usage, "\"" + text + "\": " + why);
    const std::string data = image::without_sentinels(f, text);
    unsigned char b[MSR_ENCODED_TRACK_SIZE] = {0};
    const Wiped b_wiped(b); // the track, once returned
    const int r =
        tolvex_encode_track(data.c_str(), b, f.width, f.parity, f.start_sentinel, f.end_sentinel);
    if (r < 0)
        throw Error(Kind::usage, "\"" + text + "\" does not fit a track");
    return reverse_bits(std::vector<uint8_t>(b + 1, b + 1 + b[0]));
}

void erase_tracks(tolvex_link* link, int mask, bool verify, const Wait& wait) {
    const int r = watched(link, swipe_to("the card to erase", verify), wait, [&](int timeout_ms) {
        return tolvex_erase(link, mask, timeout_ms, verify ? 1 : 0);
    });
    const std::string blank[3];
    check_written(link, "erase", r, wait, blank);
}

std::string verify_message(const std::vector<Mismatch>& mismatches) {
    std::string message = "verify failed:";
    for (const Mismatch& m : mismatches)
        message += " track " + std::to_string(m.track) + " reads \"" + m.read + "\", expected \"" +
                   m.expected + "\";";
    message.pop_back();
    return message;
}

// --------------------------------------------------------- card images ---

image::CardImage image_from_read(const CardRead& read, const std::string& coercivity) {
    image::CardImage img;
    for (int i = 0; i < 3; ++i) {
        const TrackRead& t = read.tracks[i];
        image::Track& out = img.tracks[i];
        out.format = image::iso_format(i + 1);
        if (t.has_raw && !trimmed(t.raw).empty()) {
            out.has_raw = true;
            out.raw = t.raw;
        }
        if (!t.text.empty()) {
            out.has_text = true;
            out.text = t.text;
        } else if (t.has_raw && t.view.detected && t.view.detected->clean()) {
            // The format the bits show, so that the image says how to read
            // them; the text with it when an image can hold it. The raw
            // bits stay as read (a backward swipe included): restore writes
            // them back the same way.
            const image::Format& f = t.view.detected->format;
            const int limit = image::char_limit(f);
            if (f.start_sentinel < limit && f.end_sentinel < limit &&
                f.start_sentinel != f.end_sentinel) {
                out.has_format = true;
                out.format = f;
                std::string why;
                if (image::text_fits(f, t.view.detected->text, why)) {
                    out.has_text = true;
                    out.text = t.view.detected->text;
                }
            }
            if (!img.description.empty())
                img.description += "; ";
            img.description +=
                "track " + std::to_string(i + 1) + ": " + t.view.detected->description;
        }
    }
    if (coercivity == "high")
        img.coercivity = image::Coercivity::high;
    else if (coercivity == "low")
        img.coercivity = image::Coercivity::low;
    return img;
}

void restore_image(tolvex_link* link, const image::CardImage& img, bool verify, const Wait& wait) {
    if (img.coercivity != image::Coercivity::not_given)
        set_coercivity(link, img.coercivity == image::Coercivity::high);
    bool raw = false;
    for (int i = 0; i < 3; ++i)
        raw = raw || img.tracks[i].has_raw || img.format_of(i) != image::iso_format(i + 1);
    if (!raw) {
        std::string texts[3];
        for (int i = 0; i < 3; ++i)
            texts[i] = img.tracks[i].text;
        write_text(link, texts, verify, wait);
        return;
    }
    std::vector<uint8_t> tracks[3];
    for (int i = 0; i < 3; ++i) {
        const image::Track& t = img.tracks[i];
        if (t.has_raw)
            tracks[i] = t.raw;
        else if (t.has_text)
            tracks[i] = encode_text(t.text, img.format_of(i));
    }
    write_raw(link, tracks, verify, wait);
}

image::CardImage load_image(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        throw Error(Kind::file, "cannot read " + path + ": " + std::strerror(errno));
    // One byte past the largest image the reader takes is enough for it to
    // refuse the file: /dev/zero or a huge file is not read to its end.
    std::string text;
    char chunk[4096];
    size_t n = 0;
    while (text.size() <= image::max_document_bytes &&
           (n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        text.append(chunk, n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed)
        throw Error(Kind::file, "cannot read " + path);
    image::CardImage img;
    std::string error;
    if (!image::parse(text, img, error, path))
        throw Error(Kind::usage, error);
    return img;
}

// -------------------------------------------------------- offline codec ---

std::vector<uint8_t> reverse_bits(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> out(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        uint8_t r = 0;
        for (int k = 0; k < 8; ++k)
            if (bytes[i] & (1u << k))
                r |= static_cast<uint8_t>(0x80u >> k);
        out[i] = r;
    }
    return out;
}

Decoded decode(const std::vector<uint8_t>& raw, const image::Format& f) {
    if (raw.size() > image::max_raw_bytes)
        throw Error(Kind::usage, "more than " + std::to_string(image::max_raw_bytes) + " bytes");
    unsigned char b[MSR_RAW_TRACK_SIZE] = {0};
    const Wiped b_wiped(b); // the track, once decoded
    b[0] = static_cast<unsigned char>(raw.size());
    if (!raw.empty())
        std::memcpy(b + 1, raw.data(), raw.size());
    char text[MSR_DECODED_TEXT_SIZE] = {0};
    const Wiped text_wiped(text);
    Decoded d;
    d.result = tolvex_decode_track(text, b, f.width, f.parity, f.start_sentinel, f.end_sentinel);
    if (d.result > 0)
        d.text = text;
    return d;
}

} // namespace tolvex::cli
