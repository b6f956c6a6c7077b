// Card images (docs/card-image.md) turned into the emulator's card. A track
// with text only is encoded in its format (sentinels added when missing);
// one with raw bits keeps them as given (read order), its text being what
// they decode to, or the text given beside them (a card whose bits and text
// disagree); a missing, null or empty track is blank. The image's
// coercivity becomes the device's coercivity setting when it names one.
#pragma once

#include "card/card_image.h"
#include "emu/device.h"

#include <string>

namespace tolvex::emu {

struct LoadedCard {
    Card card;
    int hi_co = -1; // 1 high, 0 low, -1 the image does not say
};

// The emulator's card for an image that image::parse accepted.
LoadedCard card_from_image(const image::CardImage& image);

// Parses a card image document; false with the image reader's message
// ("SOURCE:LINE: ...") when it is refused.
bool load_card(const std::string& json, LoadedCard& out, std::string& error,
               const std::string& source);

// Reads a whole file; false when it cannot be read.
bool read_text_file(const std::string& path, std::string& out);

} // namespace tolvex::emu
