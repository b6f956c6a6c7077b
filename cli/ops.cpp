#include "cli/ops.h"

#include "cli/words.h"

#include "base/wipe.h"
#include "card/format_detect.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace tolvex::cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto poll_interval = std::chrono::milliseconds(10);
constexpr double progress_interval_s = 0.1;

unsigned link_baud = 9600; // of the link open_device opened

// Stops what the device waits for. The library drops output still queued
// when it closes the port and before it sends the next command, so the
// reset is given the time its two bytes take at the link's baud rate, with
// room for the other end to take them, before anything else happens.
void reset_device() {
    if (MSR_Reset() != MSR_OK)
        return;
    const unsigned bits = 2 * 10; // two bytes, start and stop bits
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + bits * 1000 / link_baud));
}

// Polls `poll` (a retrieval export) until it gives a result, the wait runs
// out or is interrupted. A pending count that cannot be read is a failure
// of the link.
template <class Poll> int wait_for_reply(const std::string& what, const Wait& w, Poll poll) {
    if (w.prompt)
        w.prompt(what);
    const auto start = Clock::now();
    double next_progress = 0;
    for (;;) {
        const int r = poll();
        if (r == MSR_PENDING_UNAVAILABLE) {
            Error e(Kind::device, "the link cannot tell whether a reply waits (the port failed)");
            e.code = r;
            throw e;
        }
        if (r != MSR_NO_REPLY_YET)
            return r;
        const double waited = std::chrono::duration<double>(Clock::now() - start).count();
        if (w.interrupted && w.interrupted()) {
            reset_device(); // the device stops waiting for the swipe
            throw Error(Kind::interrupted, "interrupted; the device was reset");
        }
        if (w.timeout_s > 0 && waited >= w.timeout_s) {
            reset_device();
            std::ostringstream s;
            s << "no card swiped within " << w.timeout_s << " s";
            throw Error(Kind::timeout, s.str());
        }
        if (w.progress && waited >= next_progress) {
            w.progress(waited);
            next_progress = waited + progress_interval_s;
        }
        std::this_thread::sleep_for(poll_interval);
    }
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

// Opens one named device, without the communication test.
void open_one(const std::string& port, unsigned baud) {
    const bool hid_path = port.compare(0, 4, "HID:") == 0;
    const int ok = hid_path ? tolvex_open_hid(port.c_str()) : MSR_InitComm(port.c_str(), baud);
    if (ok == 1)
        return;
    char text[256];
    const int os = tolvex_last_open_error(text, sizeof text);
    Error e(Kind::device, text[0] != '\0' ? text : "cannot open " + port);
    if (os != 0 && os != -1) {
        e.os_error = os;
        e.os_message = text;
    }
    throw e;
}

std::string comm_test_problem(int r) {
    return describe_result(r);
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

Opened open_device(const std::string& port, unsigned baud) {
    link_baud = baud > 0 ? baud : 9600;
    if (port != "auto") {
        open_one(port, baud);
        const int r = MSR_CommTest();
        if (r != MSR_OK) {
            MSR_ExitComm();
            Error e(Kind::device,
                    "no answer from the device on " + port + ": " + describe_result(r));
            e.code = r;
            throw e;
        }
        return Opened{port, port.compare(0, 3, "HID") == 0};
    }
    const std::vector<Candidate> all = list_devices(true, baud);
    std::vector<const Candidate*> answering;
    std::string tried;
    for (const Candidate& c : all) {
        tried += std::string(tried.empty() ? "" : ", ") + c.info.name;
        if (c.answers)
            answering.push_back(&c);
    }
    if (answering.size() != 1) {
        std::string message;
        if (answering.empty()) {
            message = all.empty() ? "no device found: no serial port or HID reader is present"
                                  : "no device answers (tried " + tried + ")";
        } else {
            message = "several devices answer (";
            for (size_t i = 0; i < answering.size(); ++i)
                message += std::string(i ? ", " : "") + answering[i]->info.name;
            message += "): choose one with --port";
        }
        Error e(Kind::no_device, message);
        e.hint = "`tolvex list --probe` shows every candidate";
        throw e;
    }
    return open_device(answering[0]->info.name, baud);
}

void close_device() {
    MSR_ExitComm();
}

std::vector<Candidate> list_devices(bool probe, unsigned baud) {
    std::vector<tolvex_device_info> infos(16);
    int n = tolvex_list_devices(infos.data(), static_cast<int>(infos.size()));
    if (n > static_cast<int>(infos.size())) {
        infos.resize(static_cast<size_t>(n) + 8);
        n = tolvex_list_devices(infos.data(), static_cast<int>(infos.size()));
    }
    if (n < 0)
        fail_result("list", n);
    infos.resize(std::min<size_t>(static_cast<size_t>(n), infos.size()));
    std::vector<Candidate> out;
    for (const tolvex_device_info& info : infos) {
        Candidate c;
        c.info = info;
        if (probe)
            probe_device(c, baud);
        out.push_back(c);
    }
    return out;
}

void probe_device(Candidate& c, unsigned baud) {
    c.probed = true;
    try {
        open_one(c.info.name, baud);
        const int r = MSR_CommTest();
        if (r == MSR_OK) {
            c.answers = true;
            unsigned char model = 0;
            unsigned char firmware[MSR_FIRMWARE_BUFFER_SIZE] = {0};
            if (MSR_Get_Device_Model(&model) == MSR_OK)
                c.model = std::string(1, static_cast<char>(model));
            if (MSR_Get_Firmware_Version(firmware) == MSR_OK)
                c.firmware = reinterpret_cast<const char*>(firmware);
        } else {
            c.problem = comm_test_problem(r);
        }
        MSR_ExitComm();
    } catch (const Error& e) {
        c.problem = e.what();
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

std::string read_coercivity() {
    unsigned char co = 0;
    return MSR_Get_CoStatus(&co) == MSR_OK ? coercivity_word(co) : "";
}

Info read_info() {
    Info info;
    info.library = library_version_text();
    info.library_version = library_version_number();
    unsigned char model = 0, co = 0;
    unsigned char firmware[MSR_FIRMWARE_BUFFER_SIZE] = {0};
    check("device model", MSR_Get_Device_Model(&model));
    check("firmware version", MSR_Get_Firmware_Version(firmware));
    check("coercivity status", MSR_Get_CoStatus(&co));
    check("leading zeros", MSR_Check_Leading_Zero(&info.leading_zero_13, &info.leading_zero_2));
    info.model = std::string(1, static_cast<char>(model));
    // The firmware text as it comes, up to its first NUL.
    info.firmware = std::string(reinterpret_cast<const char*>(firmware),
                                strnlen(reinterpret_cast<const char*>(firmware), 8));
    info.coercivity = coercivity_word(co).empty() ? "unknown" : coercivity_word(co);
    return info;
}

void set_coercivity(bool high) {
    check(high ? "set hico" : "set loco", high ? MSR_Set_HiCo() : MSR_Set_LoCo());
}

void set_bpi(int bpi) {
    if (bpi != 75 && bpi != 210)
        throw Error(Kind::usage,
                    "bpi is 75 or 210 (bits per inch of track 2), not " + std::to_string(bpi));
    check("set bpi", MSR_Select_BPI(bpi));
}

void set_bpc(int t1, int t2, int t3) {
    for (int v : {t1, t2, t3})
        if (v < 5 || v > 8)
            throw Error(Kind::usage,
                        "bits per character are 5 to 8 for each track, not " + std::to_string(v));
    check("set bpc", MSR_Set_BPC(t1, t2, t3));
}

void set_leading_zero(int t13, int t2) {
    for (int v : {t13, t2})
        if (v < 0 || v > 255)
            throw Error(Kind::usage,
                        "leading zeros are 0 to 255 for each value, not " + std::to_string(v));
    check("set leading-zero", MSR_Set_Leading_Zero(t13, t2));
}

// ------------------------------------------------------------- reading ---

CardRead read_card(bool raw, const Wait& wait) {
    CardRead out;
    out.raw = raw;
    check("read", raw ? MSR_Raw_Read() : MSR_Read());
    if (!raw) {
        char t[3][MSR_TRACK_TEXT_SIZE] = {{0}};
        const Wiped t_wiped(t); // the tracks, once in `out`
        const int r =
            wait_for_reply("a card", wait, [&] { return MSR_Get_Read_Data(t[0], t[1], t[2]); });
        check("read", r);
        for (int i = 0; i < 3; ++i) {
            out.tracks[i].track = i + 1;
            out.tracks[i].text = t[i];
            out.tracks[i].blank = out.tracks[i].text.empty();
        }
        return out;
    }
    unsigned char b[3][MSR_RAW_TRACK_SIZE] = {{0}};
    const Wiped b_wiped(b); // the tracks, once in `out`
    const int r =
        wait_for_reply("a card", wait, [&] { return MSR_Get_RawRead_Data(b[0], b[1], b[2]); });
    check("raw read", r);
    for (int i = 0; i < 3; ++i) {
        TrackRead& t = out.tracks[i];
        t.track = i + 1;
        t.has_raw = true;
        t.raw.assign(b[i] + 1, b[i] + 1 + b[i][0]);
        const Decoded d = decode(t.raw, image::iso_format(i + 1));
        t.decode_result = d.result;
        t.text = d.text;
        t.blank = d.result == MSR_DECODE_NO_DATA;
        if (d.result <= 0)
            t.detected = detect_track(t.raw);
    }
    return out;
}

bool DetectedTrack::clean() const {
    return found &&
           (failed & (card::check_parity | card::check_end_sentinel | card::check_lrc)) == 0;
}

std::vector<DetectedTrack> detect_readings(const std::vector<uint8_t>& raw) {
    card::DetectResult r;
    card::detect_format(raw.data(), raw.size(), r);
    std::vector<DetectedTrack> out;
    for (int i = 0; i < r.count; ++i) {
        const card::DetectCandidate& c = r.candidates[i];
        DetectedTrack d;
        d.found = c.score >= card::detect_threshold && c.width != 8;
        d.format = image::Format{c.width, c.parity, c.start_sentinel, c.end_sentinel};
        d.backward = c.direction == card::Direction::backward;
        d.start_bit = c.start_bit;
        d.score = c.score;
        d.passed = c.passed;
        d.failed = c.failed;
        d.parity_errors = c.parity_errors;
        char words[128];
        card::describe(c, words, sizeof words);
        d.description = words;
        d.text = c.text;
        out.push_back(d);
    }
    return out;
}

std::optional<DetectedTrack> detect_track(const std::vector<uint8_t>& raw) {
    std::vector<DetectedTrack> r = detect_readings(raw);
    if (r.empty())
        return std::nullopt;
    return r.front();
}

// ------------------------------------------------------------- writing ---

void write_text(const std::string texts[3], const Wait& wait) {
    check("write", MSR_Write(texts[0].c_str(), texts[1].c_str(), texts[2].c_str()));
    check("write",
          wait_for_reply("the card to write", wait, [] { return MSR_Get_Write_Erase_Status(); }));
}

void write_raw(const std::vector<uint8_t> tracks[3], const Wait& wait) {
    // Room for the longest stream and the encoder's own 128-byte minimum.
    unsigned char b[3][1 + image::max_raw_bytes + 1] = {{0}};
    const Wiped b_wiped(b); // the tracks, once sent
    for (int i = 0; i < 3; ++i) {
        if (tracks[i].size() > image::max_raw_bytes)
            throw Error(Kind::usage, "track " + std::to_string(i + 1) + ": more than " +
                                         std::to_string(image::max_raw_bytes) + " raw bytes");
        // Width 8 turns hex in read order into bytes in the device's order.
        const std::string hex = image::to_hex(tracks[i]);
        if (MSR_EncodeTrack(hex.c_str(), b[i], 8, 0, 0, 0) < 0)
            throw Error(Kind::usage, "track " + std::to_string(i + 1) + " cannot be encoded");
    }
    const int r = MSR_Raw_Write(b[0], b[1], b[2]);
    if (r == MSR_ERR_ARGUMENT)
        throw Error(Kind::usage, "raw write: the three tracks hold more than " +
                                     std::to_string(MSR_RAW_WRITE_MAX) +
                                     " bytes together (after trailing zero bytes)");
    check("raw write", r);
    check("raw write",
          wait_for_reply("the card to write", wait, [] { return MSR_Get_Write_Erase_Status(); }));
}

std::vector<uint8_t> encode_text(const std::string& text, const image::Format& f) {
    std::string why;
    if (!image::text_fits(f, text, why))
        throw Error(Kind::usage, "\"" + text + "\": " + why);
    const std::string data = image::without_sentinels(f, text);
    unsigned char b[MSR_ENCODED_TRACK_SIZE] = {0};
    const Wiped b_wiped(b); // the track, once returned
    const int r =
        MSR_EncodeTrack(data.c_str(), b, f.width, f.parity, f.start_sentinel, f.end_sentinel);
    if (r < 0)
        throw Error(Kind::usage, "\"" + text + "\" does not fit a track");
    return reverse_bits(std::vector<uint8_t>(b + 1, b + 1 + b[0]));
}

void erase_tracks(int mask, const Wait& wait) {
    if (mask < 1 || mask > 7)
        throw Error(Kind::usage, "erase: choose tracks 1, 2 and/or 3");
    check("erase", MSR_Erase(mask));
    check("erase",
          wait_for_reply("the card to erase", wait, [] { return MSR_Get_Write_Erase_Status(); }));
}

std::vector<Mismatch> compare_text(const std::string expected[3], const CardRead& read) {
    std::vector<Mismatch> out;
    for (int i = 0; i < 3; ++i) {
        if (expected[i].empty())
            continue;
        const std::string want = image::with_sentinels(image::iso_format(i + 1), expected[i]);
        if (read.tracks[i].text != want)
            out.push_back({i + 1, want, read.tracks[i].text});
    }
    return out;
}

std::vector<Mismatch> compare_raw(const std::vector<uint8_t> expected[3], const CardRead& read) {
    std::vector<Mismatch> out;
    for (int i = 0; i < 3; ++i) {
        if (expected[i].empty())
            continue;
        const std::vector<uint8_t> want = trimmed(expected[i]);
        const std::vector<uint8_t> got = trimmed(read.tracks[i].raw);
        if (want != got)
            out.push_back({i + 1, image::to_hex(want), image::to_hex(got), true});
    }
    return out;
}

std::vector<Mismatch> compare_blank(int mask, const CardRead& read) {
    std::vector<Mismatch> out;
    for (int i = 0; i < 3; ++i)
        if ((mask & (1 << i)) != 0 && !read.tracks[i].blank)
            out.push_back(
                {i + 1, "",
                 read.tracks[i].text.empty() ? "(unreadable data)" : read.tracks[i].text});
    return out;
}

std::string verify_message(const std::vector<Mismatch>& mismatches) {
    std::string message = "verify failed:";
    for (const Mismatch& m : mismatches)
        message += " track " + std::to_string(m.track) + " reads \"" + m.read + "\", expected \"" +
                   m.expected + "\";";
    message.pop_back();
    return message;
}

void check_verified(const std::vector<Mismatch>& mismatches) {
    if (mismatches.empty())
        return;
    Error e(Kind::verify, verify_message(mismatches));
    e.mismatches = mismatches;
    throw e;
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
        } else if (t.has_raw && t.detected && t.detected->clean()) {
            // The format the bits show, so that the image says how to read
            // them; the text with it when an image can hold it. The raw
            // bits stay as read (a backward swipe included): restore writes
            // them back the same way.
            const image::Format& f = t.detected->format;
            const int limit = image::char_limit(f);
            if (f.start_sentinel < limit && f.end_sentinel < limit &&
                f.start_sentinel != f.end_sentinel) {
                out.has_format = true;
                out.format = f;
                std::string why;
                if (image::text_fits(f, t.detected->text, why)) {
                    out.has_text = true;
                    out.text = t.detected->text;
                }
            }
            if (!img.description.empty())
                img.description += "; ";
            img.description += "track " + std::to_string(i + 1) + ": " + t.detected->description;
        }
    }
    if (coercivity == "high")
        img.coercivity = image::Coercivity::high;
    else if (coercivity == "low")
        img.coercivity = image::Coercivity::low;
    return img;
}

void restore_image(const image::CardImage& img, bool verify, const Wait& wait) {
    if (img.coercivity != image::Coercivity::not_given)
        set_coercivity(img.coercivity == image::Coercivity::high);
    bool raw = false;
    for (int i = 0; i < 3; ++i)
        raw = raw || img.tracks[i].has_raw || img.format_of(i) != image::iso_format(i + 1);
    if (!raw) {
        std::string texts[3];
        for (int i = 0; i < 3; ++i)
            texts[i] = img.tracks[i].text;
        write_text(texts, wait);
        if (verify)
            check_verified(compare_text(texts, read_card(false, wait)));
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
    write_raw(tracks, wait);
    if (verify)
        check_verified(compare_raw(tracks, read_card(true, wait)));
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
    d.result = MSR_DecodeTrack(text, b, f.width, f.parity, f.start_sentinel, f.end_sentinel);
    if (d.result > 0)
        d.text = text;
    return d;
}

} // namespace tolvex::cli
