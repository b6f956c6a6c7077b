// Fuzzer for the card-image reader and writer, through the card library's C
// interface (include/tolvex_card.h) as every host calls it.
//
// Build and run as the other fuzzers (see fuzz_codec.cpp), target
// fuzz_card_image.
//
// Input: the document. Run with memory limits (.ci/run: -rss_limit_mb,
// -malloc_limit_mb), so that memory that grows faster than the document
// (as it once grew with nesting times size) is a finding. Invariants that
// do not hold abort: a document over 1 MiB is refused; a refusal always
// says where ("card image:LINE: ..."), within the message buffer, and
// never writes the image; every accepted image holds counts within its
// arrays and texts its formats can hold, and is written out again in a
// form that reads back to the same document.
#include "tolvex_card.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

} // namespace

// The largest document the reader takes (card/card_image.h); run with a
// -max_len one past it (.ci/run), so that the limit itself is tried.
constexpr size_t max_document = 1 << 20;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    tolvex_card_image img;
    std::memset(&img, 0x5A, sizeof img);
    char message[TOLVEX_CARD_MESSAGE_SIZE + 1];
    message[TOLVEX_CARD_MESSAGE_SIZE] = 'x';
    const int r = tolvex_card_image_read(text.data(), static_cast<int>(text.size()), nullptr, &img,
                                         message, TOLVEX_CARD_MESSAGE_SIZE);
    check(size <= max_document || r == TOLVEX_CARD_REFUSED);
    if (r != TOLVEX_CARD_OK) {
        check(r == TOLVEX_CARD_REFUSED);
        check(message[TOLVEX_CARD_MESSAGE_SIZE] == 'x');
        check(std::strncmp(message, "card image:", 11) == 0);
        check(message[11] >= '1' && message[11] <= '9');
        check(img.coercivity == 0x5A5A5A5A);
        return 0;
    }
    check(img.coercivity >= 0 && img.coercivity <= 2);
    for (const tolvex_card_track& t : img.tracks) {
        check(t.raw_length >= 0 && t.raw_length <= TOLVEX_CARD_RAW_MAX);
        check(t.text_length >= 0 && t.text_length < TOLVEX_CARD_TRACK_TEXT_SIZE);
        check(t.text[t.text_length] == '\0');
        char why[128];
        check(!t.has_text || tolvex_card_text_check(&t.format, t.text, t.text_length, why,
                                                    sizeof why) == TOLVEX_CARD_OK);
    }
    int length = 0;
    check(tolvex_card_image_write(&img, nullptr, 0, &length) == TOLVEX_CARD_SMALL_BUFFER);
    std::vector<char> written(static_cast<size_t>(length) + 1);
    check(tolvex_card_image_write(&img, written.data(), length + 1, nullptr) == TOLVEX_CARD_OK);
    tolvex_card_image again;
    check(tolvex_card_image_read(written.data(), length, nullptr, &again, message,
                                 TOLVEX_CARD_MESSAGE_SIZE) == TOLVEX_CARD_OK);
    std::vector<char> rewritten(written.size());
    check(tolvex_card_image_write(&again, rewritten.data(), length + 1, nullptr) == TOLVEX_CARD_OK);
    check(written == rewritten);
    return 0;
}
