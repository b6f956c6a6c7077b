/*
 * A host's view of the card library's header, compiled as C89 and as C++:
 * alone, without warnings, and beside the driver's header, which defines
 * the calling-convention macro the same way.
 */
#include "tolvex_card.h"

/* After it, so that the card header stands alone. */
#include "tolvex.h"

typedef int(TOLVEX_CALL* luhn_fn)(const char*);

int card_header_use(void);

int card_header_use(void) {
    tolvex_card_iso fields;
    tolvex_card_image image;
    char masked[TOLVEX_CARD_TEXT_SIZE];
    char message[TOLVEX_CARD_MESSAGE_SIZE];
    luhn_fn luhn = tolvex_card_luhn_ok;
    int result = luhn("79927398713");
    result += tolvex_card_iso_fields(2, ";1=?", TOLVEX_CARD_LRC_UNKNOWN, 0, &fields);
    result += tolvex_card_masked_text(2, ";1=?", masked, (int)sizeof masked);
    result += tolvex_card_image_read("{}", 2, "x", &image, message, (int)sizeof message);
    return result + (MSR_OK == 48);
}
