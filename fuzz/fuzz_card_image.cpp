// Fuzzer for the card-image reader and writer, through the card library's C
// interface (include/tolvex_card.h) as every host calls it.
//
// Build and run as the other fuzzers (see fuzz_codec.cpp), target
// fuzz_card_image.
//
// Input: the document. Invariants that do not hold abort: a refusal always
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    tolvex_card_image img;
    std::memset(&img, 0x5A, sizeof img);
    char message[TOLVEX_CARD_MESSAGE_SIZE + 1];
    message[TOLVEX_CARD_MESSAGE_SIZE] = 'x';
    const int r = tolvex_card_image_read(text.data(), static_cast<int>(text.size()), nullptr, &img,
                                         message, TOLVEX_CARD_MESSAGE_SIZE);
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
