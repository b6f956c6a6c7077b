// The C interface of the card library (include/tolvex_card.h) over the C++
// code of card/: argument checks, and copying between its plain structs and
// the C++ types. No state: every call stands alone.
#define TOLVEX_CARD_BUILDING 1
#include "tolvex_card.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/wipe.h"
#include "card/aamva.h"
#include "card/card_image.h"
#include "card/format_detect.h"
#include "card/iso.h"

namespace {

using namespace tolvex;

// Copies `s` and its NUL into out[size]; false (nothing written) when it
// does not fit.
bool put(const std::string& s, char* out, int size) {
    if (out == nullptr || size < 0 || s.size() + 1 > static_cast<size_t>(size))
        return false;
    std::memcpy(out, s.c_str(), s.size() + 1);
    return true;
}

// memcpy that takes the empty (and perhaps null) data of an empty string
// or vector.
void copy(void* to, const void* from, size_t n) {
    if (n > 0)
        std::memcpy(to, from, n);
}

// A message: as much as fits, always terminated.
void put_message(const std::string& s, char* out, int size) {
    if (out == nullptr || size <= 0)
        return;
    const size_t n = std::min(s.size(), static_cast<size_t>(size) - 1);
    std::memcpy(out, s.data(), n);
    out[n] = '\0';
}

// A NUL-terminated text of at most `max` bytes, or false.
bool bounded(const char* text, size_t max, std::string& out) {
    if (text == nullptr)
        return false;
    size_t n = 0;
    while (text[n] != '\0')
        if (++n > max)
            return false;
    out.assign(text, n);
    return true;
}

bool valid(const tolvex_card_format& f) {
    if (f.width < 4 || f.width > 7 || f.parity < 0 || f.parity > 2)
        return false;
    const int limit = image::char_limit(image::Format{f.width, f.parity, 0, 0});
    return f.start_sentinel >= 0 && f.start_sentinel < limit && f.end_sentinel >= 0 &&
           f.end_sentinel < limit && f.start_sentinel != f.end_sentinel;
}

image::Format from_c(const tolvex_card_format& f) {
    return image::Format{f.width, f.parity, f.start_sentinel, f.end_sentinel};
}

tolvex_card_format to_c(const image::Format& f) {
    return tolvex_card_format{f.width, f.parity, f.start_sentinel, f.end_sentinel};
}

// Copies an optional field; the sizes of the struct hold every field the
// parser accepts.
template <size_t N> void put_field(const std::optional<std::string>& v, int& has, char (&out)[N]) {
    has = v.has_value() ? 1 : 0;
    put(v.value_or(""), out, static_cast<int>(N));
}

constexpr size_t max_iso_text = TOLVEX_CARD_TEXT_SIZE - 1;

} // namespace

extern "C" {

unsigned int TOLVEX_CALL tolvex_card_version(void) {
    return TOLVEX_VERSION_NUMBER;
}

int TOLVEX_CALL tolvex_card_iso_format(int track, tolvex_card_format* format) {
    if (format == nullptr || track < 1 || track > 3)
        return TOLVEX_CARD_ARGUMENT;
    *format = to_c(image::iso_format(track));
    return TOLVEX_CARD_OK;
}

int TOLVEX_CALL tolvex_card_format_by_name(const char* name, tolvex_card_format* format) {
    if (name == nullptr || format == nullptr)
        return TOLVEX_CARD_ARGUMENT;
    image::Format f;
    if (!image::iso_by_name(name, f))
        return TOLVEX_CARD_REFUSED;
    *format = to_c(f);
    return TOLVEX_CARD_OK;
}

int TOLVEX_CALL tolvex_card_format_name(const tolvex_card_format* format, int track, char* name,
                                        int name_size) {
    if (format == nullptr || track < 1 || track > 3 || name == nullptr || name_size < 0)
        return TOLVEX_CARD_ARGUMENT;
    return put(image::iso_name(from_c(*format), track), name, name_size) ? TOLVEX_CARD_OK
                                                                         : TOLVEX_CARD_SMALL_BUFFER;
}

int TOLVEX_CALL tolvex_card_text_check(const tolvex_card_format* format, const char* text,
                                       int length, char* why, int why_size) {
    if (format == nullptr || !valid(*format) || (text == nullptr && length != 0) || length < 0 ||
        why_size < 0)
        return TOLVEX_CARD_ARGUMENT;
    std::string reason;
    if (image::text_fits(from_c(*format), std::string(text == nullptr ? "" : text, length), reason))
        return TOLVEX_CARD_OK;
    put_message(reason, why, why_size);
    return TOLVEX_CARD_REFUSED;
}

int TOLVEX_CALL tolvex_card_iso_fields(int track, const char* text, int lrc, int flags,
                                       tolvex_card_iso* fields) {
    std::string t;
    if (track < 1 || track > 3 || fields == nullptr || lrc < -1 || lrc > 1 ||
        !bounded(text, max_iso_text, t))
        return TOLVEX_CARD_ARGUMENT;
    const std::optional<card::IsoFields> f =
        card::parse_iso(track, t, (flags & TOLVEX_CARD_SHOW_PAN) != 0);
    if (!f)
        return 0;
    tolvex_card_iso out{};
    put(f->layout, out.layout, sizeof out.layout);
    put(f->pan, out.pan, sizeof out.pan);
    out.pan_length = f->pan_length;
    out.luhn_ok = f->luhn_ok ? 1 : 0;
    out.lrc_ok = lrc;
    put_field(f->name, out.has_name, out.name);
    put_field(f->expiry, out.has_expiry, out.expiry);
    put_field(f->service_code, out.has_service_code, out.service_code);
    put_field(f->format_code, out.has_format_code, out.format_code);
    put(f->discretionary, out.discretionary, sizeof out.discretionary);
    *fields = out;
    return 1;
}

int TOLVEX_CALL tolvex_card_masked_text(int track, const char* text, char* masked,
                                        int masked_size) {
    std::string t;
    if (track < 1 || track > 3 || masked == nullptr || masked_size < 0 ||
        !bounded(text, max_iso_text, t))
        return TOLVEX_CARD_ARGUMENT;
    return put(card::masked_text(track, t), masked, masked_size) ? TOLVEX_CARD_OK
                                                                 : TOLVEX_CARD_SMALL_BUFFER;
}

int TOLVEX_CALL tolvex_card_mask_pan(const char* pan, char* masked, int masked_size) {
    std::string p;
    if (masked == nullptr || masked_size < 0 || !bounded(pan, max_iso_text, p))
        return TOLVEX_CARD_ARGUMENT;
    return put(card::mask_pan(p), masked, masked_size) ? TOLVEX_CARD_OK : TOLVEX_CARD_SMALL_BUFFER;
}

int TOLVEX_CALL tolvex_card_luhn_ok(const char* digits) {
    std::string d;
    return bounded(digits, max_iso_text, d) && card::luhn_ok(d) ? 1 : 0;
}

int TOLVEX_CALL tolvex_card_image_read(const char* json, int length, const char* source,
                                       tolvex_card_image* image, char* message, int message_size) {
    if ((json == nullptr && length != 0) || length < 0 || image == nullptr || message_size < 0)
        return TOLVEX_CARD_ARGUMENT;
    static_assert(image::max_description_bytes + 1 == TOLVEX_CARD_DESCRIPTION_SIZE,
                  "a description and its NUL fill the struct's buffer");
    image::CardImage img;
    std::string error;
    const std::string name = source == nullptr ? "card image" : source;
    if (!image::parse(std::string(json == nullptr ? "" : json, length), img, error, name)) {
        put_message(error, message, message_size);
        return TOLVEX_CARD_REFUSED;
    }
    // Large (about 2 KB): built in place, field by field.
    std::memset(image, 0, sizeof *image);
    for (int i = 0; i < 3; ++i) {
        const image::Track& t = img.tracks[i];
        tolvex_card_track& out = image->tracks[i];
        out.has_text = t.has_text ? 1 : 0;
        out.text_length = static_cast<int>(t.text.size());
        copy(out.text, t.text.data(), t.text.size()); // at most 121, checked by parse
        out.has_raw = t.has_raw ? 1 : 0;
        out.raw_length = static_cast<int>(t.raw.size());
        copy(out.raw, t.raw.data(), t.raw.size()); // at most 255, checked by parse
        out.has_format = t.has_format ? 1 : 0;
        out.format = to_c(img.format_of(i));
    }
    image->coercivity = img.coercivity == image::Coercivity::high  ? TOLVEX_CARD_COERCIVITY_HIGH
                        : img.coercivity == image::Coercivity::low ? TOLVEX_CARD_COERCIVITY_LOW
                                                                   : 0;
    copy(image->description, img.description.data(), img.description.size());
    return TOLVEX_CARD_OK;
}

int TOLVEX_CALL tolvex_card_image_write(const tolvex_card_image* image, char* json, int json_size,
                                        int* length) {
    if (image == nullptr || json_size < 0 || (json == nullptr && json_size != 0) ||
        image->coercivity < 0 || image->coercivity > 2)
        return TOLVEX_CARD_ARGUMENT;
    image::CardImage img;
    for (int i = 0; i < 3; ++i) {
        const tolvex_card_track& t = image->tracks[i];
        if (t.text_length < 0 || t.text_length >= TOLVEX_CARD_TRACK_TEXT_SIZE || t.raw_length < 0 ||
            t.raw_length > TOLVEX_CARD_RAW_MAX || (t.has_format && !valid(t.format)))
            return TOLVEX_CARD_ARGUMENT;
        image::Track& out = img.tracks[i];
        out.has_text = t.has_text != 0 && t.text_length > 0;
        if (out.has_text)
            out.text.assign(t.text, t.text_length);
        out.has_raw = t.has_raw != 0 && t.raw_length > 0;
        if (out.has_raw)
            out.raw.assign(t.raw, t.raw + t.raw_length);
        out.has_format = t.has_format != 0;
        out.format = out.has_format ? from_c(t.format) : image::iso_format(i + 1);
        std::string why;
        if (out.has_text && !image::text_fits(out.format, out.text, why))
            return TOLVEX_CARD_REFUSED;
    }
    img.coercivity = image->coercivity == TOLVEX_CARD_COERCIVITY_HIGH ? image::Coercivity::high
                     : image->coercivity == TOLVEX_CARD_COERCIVITY_LOW
                         ? image::Coercivity::low
                         : image::Coercivity::not_given;
    std::string description;
    if (!bounded(image->description, TOLVEX_CARD_DESCRIPTION_SIZE - 1, description))
        return TOLVEX_CARD_ARGUMENT;
    img.description = description;
    const std::string doc = image::to_json(img);
    if (length != nullptr)
        *length = static_cast<int>(doc.size());
    return put(doc, json, json_size) ? TOLVEX_CARD_OK : TOLVEX_CARD_SMALL_BUFFER;
}

int TOLVEX_CALL tolvex_card_aamva_fields(int track, const char* text, int flags,
                                         tolvex_card_aamva* fields) {
    std::string t;
    if (track < 1 || track > 3 || fields == nullptr || !bounded(text, max_iso_text, t))
        return TOLVEX_CARD_ARGUMENT;
    const std::optional<card::AamvaFields> f =
        card::parse_aamva(track, t, (flags & TOLVEX_CARD_SHOW_PRIVATE) != 0);
    // The layouts bound every field to fit the struct; one that did not
    // would be cut, never overrun.
    if (!f || f->fields.size() > TOLVEX_CARD_AAMVA_FIELDS)
        return 0;
    tolvex_card_aamva out{};
    put(f->layout, out.layout, sizeof out.layout);
    for (const card::AamvaField& field : f->fields) {
        tolvex_card_aamva_field& o = out.fields[out.count++];
        put_message(field.name, o.name, sizeof o.name);
        put_message(field.value, o.value, sizeof o.value);
    }
    *fields = out;
    return 1;
}

int TOLVEX_CALL tolvex_card_detect(const unsigned char* raw, int raw_length,
                                   tolvex_card_reading* readings, int max, int* count) {
    if (raw == nullptr || raw_length < 0 || raw_length > TOLVEX_CARD_RAW_MAX ||
        readings == nullptr || max < 1 || count == nullptr)
        return TOLVEX_CARD_ARGUMENT;
    card::DetectResult r;
    card::detect_format(raw, static_cast<size_t>(raw_length), r);
    const int n = std::min(r.count, max);
    for (int i = 0; i < n; ++i) {
        // The dump is last whatever `max` cuts.
        const card::DetectCandidate& c =
            r.candidates[i == n - 1 && n > 1 && n < r.count ? r.count - 1 : i];
        tolvex_card_reading& o = readings[i];
        o = tolvex_card_reading{};
        o.format = tolvex_card_format{c.width, c.parity, c.start_sentinel, c.end_sentinel};
        o.direction =
            c.direction == card::Direction::backward ? TOLVEX_CARD_BACKWARD : TOLVEX_CARD_FORWARD;
        o.start_bit = c.start_bit;
        o.end_bit = c.end_bit;
        o.score = c.score;
        o.found = c.score >= card::detect_threshold && c.width != 8 ? 1 : 0;
        o.passed = c.passed;
        o.failed = c.failed;
        o.parity_errors = c.parity_errors;
        o.first_parity_error = c.first_parity_error;
        o.text_length = static_cast<int>(std::strlen(c.text));
        copy(o.text, c.text, static_cast<size_t>(o.text_length) + 1);
        card::describe(c, o.description, sizeof o.description);
    }
    *count = n;
    return TOLVEX_CARD_OK;
}

int TOLVEX_CALL tolvex_card_detect_bits(const unsigned char* raw, int raw_length, int direction,
                                        int start_bit, unsigned char* out, int out_size) {
    if (raw == nullptr || raw_length < 0 || raw_length > TOLVEX_CARD_RAW_MAX || out == nullptr ||
        (direction != TOLVEX_CARD_FORWARD && direction != TOLVEX_CARD_BACKWARD) || start_bit < 0 ||
        start_bit > 8 * raw_length)
        return TOLVEX_CARD_ARGUMENT;
    if (out_size < raw_length + 1)
        return TOLVEX_CARD_SMALL_BUFFER;
    uint8_t aligned[256];
    const tolvex::Wiped aligned_wiped(aligned); // the card's bits
    card::aligned_bits(raw, static_cast<size_t>(raw_length),
                       direction == TOLVEX_CARD_BACKWARD ? card::Direction::backward
                                                         : card::Direction::forward,
                       start_bit, aligned);
    std::memcpy(out, aligned, static_cast<size_t>(raw_length) + 1);
    return TOLVEX_CARD_OK;
}

} // extern "C"
