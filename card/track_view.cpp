#include "card/track_view.h"

#include "card/format_detect.h"
#include "card/raw_mask.h"

#include "base/wipe.h"

namespace tolvex::card {

namespace {

// A string's bytes, its spare room included (a short string keeps its
// characters in the object itself, where a move leaves them behind).
void wipe_string(std::string& s) {
    if (s.capacity() > 0)
        wipe(&s[0], s.capacity());
}

void wipe_fields(std::optional<IsoFields>& f) {
    if (!f)
        return;
    wipe_string(f->pan);
    for (std::optional<std::string>* o : {&f->name, &f->expiry, &f->service_code, &f->format_code})
        if (*o)
            wipe_string(**o);
    wipe_string(f->discretionary);
}

void wipe_fields(std::optional<AamvaFields>& f) {
    if (f)
        for (AamvaField& field : f->fields)
            wipe_string(field.value);
}

Reading reading_of(const DetectCandidate& c) {
    Reading d;
    d.found = c.score >= detect_threshold && c.width != 8;
    d.format = image::Format{c.width, c.parity, c.start_sentinel, c.end_sentinel};
    d.backward = c.direction == Direction::backward;
    d.start_bit = c.start_bit;
    d.score = c.score;
    d.passed = c.passed;
    d.failed = c.failed;
    d.parity_errors = c.parity_errors;
    char words[128];
    describe(c, words, sizeof words);
    d.description = words;
    d.text = c.text;
    return d;
}

TrackView view_track(const TrackSource& s) {
    TrackView v;
    v.track = s.track;
    v.text = std::string(s.text);
    if (s.raw != nullptr && s.decode_result <= 0) {
        DetectResult r;
        detect_format(s.raw->data(), s.raw->size(), r);
        const Wiped r_wiped(&r, sizeof r);
        if (r.count > 0)
            v.detected = reading_of(r.candidates[0]);
        if (v.text.empty() && v.detected && v.detected->clean())
            v.text = v.detected->text;
    }
    v.text_masked = masked_text(v.track, v.text);
    if (v.detected)
        v.detected_text_masked =
            v.detected->text == v.text ? v.text_masked : masked_text(v.track, v.detected->text);
    v.aamva = parse_aamva(v.track, v.text, true);
    if (v.aamva) {
        v.aamva_masked = parse_aamva(v.track, v.text, false);
    } else {
        v.iso = parse_iso(v.track, v.text, true);
        v.iso_masked = parse_iso(v.track, v.text, false);
    }
    if (s.raw != nullptr) {
        // A text decoded from raw bits has had its LRC checked by the
        // decoder, or by the detection.
        const bool lrc_ok = s.text.empty() && v.detected ? (v.detected->passed & check_lrc) != 0
                                                         : s.decode_result > 0;
        for (std::optional<IsoFields>* f : {&v.iso, &v.iso_masked})
            if (*f)
                (*f)->lrc_ok = lrc_ok;
        v.raw_hidden = hidden_raw_bits(v.track, *s.raw);
        v.raw_masked = masked_hex(*s.raw, v.raw_hidden);
    }
    return v;
}

} // namespace

bool Reading::clean() const {
    return found && (failed & (check_parity | check_end_sentinel | check_lrc)) == 0;
}

std::vector<Reading> readings(const std::vector<uint8_t>& raw) {
    DetectResult r;
    detect_format(raw.data(), raw.size(), r);
    const Wiped r_wiped(&r, sizeof r);
    std::vector<Reading> out;
    for (int i = 0; i < r.count; ++i)
        out.push_back(reading_of(r.candidates[i]));
    return out;
}

TrackView::~TrackView() {
    for (std::string* s : {&text, &text_masked, &text_masked_card, &detected_text_masked})
        wipe_string(*s);
    if (detected) {
        wipe_string(detected->text);
    }
    wipe_fields(aamva);
    wipe_fields(aamva_masked);
    wipe_fields(iso);
    wipe_fields(iso_masked);
}

CardView view_card(const TrackSource (&tracks)[3]) {
    CardView card;
    for (int i = 0; i < 3; ++i)
        card.tracks[i] = view_track(tracks[i]);
    // An account number of one track found in another track's text (a
    // track in no layout, or where its layout does not put it) is masked
    // there too.
    for (TrackView& v : card.tracks) {
        v.text_masked_card = v.text_masked;
        for (const TrackView& other : card.tracks) {
            if (!other.iso)
                continue;
            const std::string& pan = other.iso->pan;
            const std::string masked = mask_pan(pan);
            std::string& text = v.text_masked_card;
            for (size_t at = text.find(pan); at != std::string::npos;
                 at = text.find(pan, at + masked.size()))
                text.replace(at, pan.size(), masked);
        }
    }
    return card;
}

} // namespace tolvex::card
