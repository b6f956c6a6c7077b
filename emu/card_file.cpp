#include "emu/card_file.h"

#include <cstdio>

namespace tolvex::emu {

LoadedCard card_from_image(const image::CardImage& image) {
    LoadedCard out;
    for (int i = 0; i < 3; ++i) {
        const image::Track& t = image.tracks[i];
        Track& track = out.card.tracks[i];
        if (t.has_raw) {
            track = track_from_raw(i + 1, t.raw);
            if (t.has_text)
                track.text = t.text;
        } else if (t.has_text) {
            const image::Format f = image.format_of(i);
            const TrackFormat tf{f.width, f.parity, f.start_sentinel, f.end_sentinel,
                                 image::char_offset(f.width)};
            // The image reader has checked that the text fits its format.
            track_from_text(i + 1, t.text, tf, track);
        }
    }
    if (image.coercivity != image::Coercivity::not_given)
        out.hi_co = image.coercivity == image::Coercivity::high ? 1 : 0;
    return out;
}

bool load_card(const std::string& json, LoadedCard& out, std::string& error,
               const std::string& source) {
    image::CardImage img;
    if (!image::parse(json, img, error, source))
        return false;
    out = card_from_image(img);
    return true;
}

bool read_text_file(const std::string& path, std::string& out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    std::string data;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        data.append(buf, n);
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    if (ok)
        out = std::move(data);
    return ok;
}

} // namespace tolvex::emu
