// Fuzzer for the card-image reader (card/card_image.cpp), built from its
// source alone with nlohmann-json.
//
// Build and run as the other fuzzers (see fuzz_codec.cpp), target
// fuzz_card_image.
//
// Input: the document. Invariants that do not hold abort: a refusal always
// says where ("card image:LINE: ..."), never leaves the image half written,
// and every accepted image is written out again in a form that reads back
// to the same text.
#include "card/card_image.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tolvex::image;
    const std::string text(reinterpret_cast<const char*>(data), size);
    CardImage img;
    img.description = "untouched";
    std::string error;
    if (!parse(text, img, error)) {
        check(error.rfind("card image:", 0) == 0);
        check(error.size() > 12 && error[11] >= '1' && error[11] <= '9');
        check(img.description == "untouched");
        return 0;
    }
    for (const Track& t : img.tracks) {
        check(t.raw.size() <= max_raw_bytes);
        check(t.text.size() <= max_text_chars);
        std::string why;
        check(!t.has_text || text_fits(t.format, t.text, why));
    }
    const std::string written = to_json(img);
    CardImage again;
    check(parse(written, again, error));
    check(to_json(again) == written);
    return 0;
}
