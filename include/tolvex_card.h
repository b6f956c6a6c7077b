/*
 * tolvex_card.h - Tolvex card semantics: what the tracks of a card mean.
 *
 * The ISO fields of a track's text (account number, name, expiry, service
 * code, discretionary data) with the Luhn check of the account number,
 * the masking of account numbers for display and logs, the fields of
 * driver's licences (the AAMVA layouts), the ISO track formats, the format
 * of a track found from its raw bits alone (width, parity, a card swiped
 * backwards), and card images: one card as a versioned JSON document
 * (docs/card-image.md), read with a refusal that says where and why, and
 * written back in the same layout.
 *
 * Builds: tolvex_card.dll (Windows, 32-bit and 64-bit) and
 * libtolvex_card.so (Linux), beside the driver library (tolvex.h). Nothing
 * here talks to a device or turns text into bits: the driver does that
 * (MSR_EncodeTrack, MSR_DecodeTrack), and a host may use either library
 * without the other. On 32-bit Windows every function uses the stdcall
 * convention and is exported under its plain, undecorated name; elsewhere
 * TOLVEX_CALL expands to nothing.
 *
 * This header compiles as C89 and as C++.
 *
 * Conventions
 * -----------
 * Every function returns an int. Structs are plain data the caller owns;
 * text goes out through the caller's buffers with their sizes in bytes,
 * always NUL-terminated when the size is positive. The library allocates
 * nothing that the caller receives and keeps no state between calls: every
 * function may be called from any thread at any time, also at once.
 * Output is written only on success unless a function says otherwise.
 *
 *   TOLVEX_CARD_OK            0   success
 *   TOLVEX_CARD_REFUSED      -1   the input is not acceptable (a card image
 *                                 that is refused, a text a format cannot
 *                                 hold, an unknown format name); the
 *                                 function's message buffer says why
 *   TOLVEX_CARD_SMALL_BUFFER -2   an output buffer is too small; nothing is
 *                                 written to it
 *   TOLVEX_CARD_ARGUMENT     -3   a null pointer, a negative size, a track
 *                                 number other than 1 to 3, a text longer
 *                                 than its limit, a struct with a count out
 *                                 of range
 *
 * Texts are 8-bit: each byte is one character of the track, as the driver
 * reads and writes them. JSON documents and descriptions are UTF-8.
 */
#ifndef TOLVEX_CARD_H
#define TOLVEX_CARD_H

/* The driver's calling-convention macro (tolvex.h defines it the same way). */
#ifndef TOLVEX_CALL
#if defined(_WIN32) && !defined(_WIN64)
#define TOLVEX_CALL __stdcall
#else
#define TOLVEX_CALL
#endif
#endif

#if defined(TOLVEX_CARD_BUILDING) && !defined(_WIN32)
#define TOLVEX_CARD_API __attribute__((visibility("default")))
#else
#define TOLVEX_CARD_API
#endif

#define TOLVEX_CARD_OK 0
#define TOLVEX_CARD_REFUSED (-1)
#define TOLVEX_CARD_SMALL_BUFFER (-2)
#define TOLVEX_CARD_ARGUMENT (-3)

/* Texts the ISO functions take: up to 255 characters (what a decode of raw
 * bits can give), so buffers of this size hold any of them and the NUL. */
#define TOLVEX_CARD_TEXT_SIZE 256
/* A card image track's text: start through end sentinel, at most 121
 * characters (what a read reply can carry), and the NUL. */
#define TOLVEX_CARD_TRACK_TEXT_SIZE 122
/* A card image track's raw bytes. */
#define TOLVEX_CARD_RAW_MAX 255
/* A card image's description in UTF-8 and its NUL: a longer one is refused. */
#define TOLVEX_CARD_DESCRIPTION_SIZE 1024
/* A buffer this large holds any refusal message of a card image whose
 * source name has at most 256 bytes; a longer message is cut to fit. */
#define TOLVEX_CARD_MESSAGE_SIZE 768

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Version
 * -------
 * The library's version as (major << 16) | (minor << 8) | patch, the same
 * number as the driver's tolvex_version().
 */
TOLVEX_CARD_API unsigned int TOLVEX_CALL tolvex_card_version(void);

/*
 * Track formats
 * -------------
 * A track's character layout as the driver's codec takes it: bits per
 * character with the parity bit (4 to 7), parity 0 none, 1 odd, 2 even,
 * and the sentinels as character values before the character offset (32
 * for widths 6 and 7, 48 for 4 and 5).
 *
 *   name   width parity start      end        characters
 *   iso1   7     odd    5 ('%')    31 ('?')   space to '_' (0x20-0x5F)
 *   iso2   5     odd    11 (';')   15 ('?')   '0' to '?' (0x30-0x3F)
 *   iso3   as iso2
 *
 * tolvex_card_iso_format: track 1's format is iso1, tracks 2 and 3 are
 * iso2/iso3. TOLVEX_CARD_ARGUMENT for another track.
 *
 * tolvex_card_format_by_name: "iso1", "iso2" or "iso3"; TOLVEX_CARD_REFUSED
 * for any other name.
 *
 * tolvex_card_format_name: "iso1", "iso2" or "iso3" when `format` is an ISO
 * format (iso2 and iso3 are alike: the track number, 1 to 3, picks the
 * name), else "" - both TOLVEX_CARD_OK. `name` needs 5 bytes.
 *
 * tolvex_card_text_check: whether `text` (`length` bytes, not necessarily
 * NUL-terminated) can be written in `format`: sentinels optional at either
 * end, every character between them a character of the format that is not
 * a sentinel, at most 121 characters with both sentinels. TOLVEX_CARD_OK,
 * or TOLVEX_CARD_REFUSED with the reason in `why` (e.g. "'~' (0x7E) is not
 * a character of the track's format"); 128 bytes hold any reason.
 * TOLVEX_CARD_ARGUMENT for a format out of range.
 */
typedef struct tolvex_card_format {
    int width;
    int parity;
    int start_sentinel;
    int end_sentinel;
} tolvex_card_format;

TOLVEX_CARD_API int TOLVEX_CALL tolvex_card_iso_format(int track, tolvex_card_format* format);
TOLVEX_CARD_API int TOLVEX_CALL tolvex_card_format_by_name(const char* name,
                                                           tolvex_card_format* format);
TOLVEX_CARD_API int TOLVEX_CALL tolvex_card_format_name(const tolvex_card_format* format, int track,
                                                        char* name, int name_size);
TOLVEX_CARD_API int TOLVEX_CALL tolvex_card_text_check(const tolvex_card_format* format,
                                                       const char* text, int length, char* why,
                                                       int why_size);

/*
 * ISO fields
 * ----------
 * Layouts (the `layout` names):
 *   track1-b  track 1, format B: "%B" PAN "^" NAME "^" YYMM SSS DISC "?"
 *   track2    ";" PAN "=" YYMM SSS DISC "?" (track 2, also track 3 in that
 *             shape)
 *   track3    ";" FC PAN "=" DISC "?" (track 3: a two-digit format code
 *             first)
 * The expiry and the service code may each be left out, their place held by
 * the separator ("^" on track 1, "=" on tracks 2 and 3), or be missing at
 * the end of the text. The account number (PAN) is 1 to 19 digits, the
 * name at most 26 characters. A track in no such layout has no fields.
 *
 * Masking: the first 6 and last 4 digits of the account number stay when
 * it has more than 10, only the last 4 when it has 5 to 10, none when
 * shorter; every other digit becomes '*'.
 *
 * tolvex_card_iso_fields: the fields of `text` (NUL-terminated, at most 255
 * characters) read from `track` (1 to 3). 1 when the text is in a layout,
 * with `fields` filled; 0 when it is not (`fields` untouched). The account
 * number is masked unless `flags` has TOLVEX_CARD_SHOW_PAN. `lrc` is
 * recorded in fields->lrc_ok: TOLVEX_CARD_LRC_UNKNOWN when the text did not
 * come from decoding raw bits, else whether the decode's LRC character
 * checked out (TOLVEX_CARD_LRC_OK when MSR_DecodeTrack returned a count,
 * TOLVEX_CARD_LRC_BAD when it returned MSR_CODEC_ERROR).
 *
 * tolvex_card_masked_text: the text with its account number masked when it
 * is in a layout of `track`, else the text as it is; `masked` needs
 * strlen(text) + 1 bytes (the length does not change).
 *
 * tolvex_card_mask_pan: the masking rule above for a string of digits;
 * `masked` needs strlen(pan) + 1 bytes.
 *
 * tolvex_card_luhn_ok: 1 when `digits` is one or more digits that pass the
 * Luhn check, 0 otherwise (also for a null pointer).
 */
#define TOLVEX_CARD_SHOW_PAN 1

#define TOLVEX_CARD_LRC_UNKNOWN (-1)
#define TOLVEX_CARD_LRC_BAD 0
#define TOLVEX_CARD_LRC_OK 1

typedef struct tolvex_card_iso {
    char layout[12]; /* "track1-b", "track2" or "track3" */
    char pan[20];    /* masked unless TOLVEX_CARD_SHOW_PAN */
    int pan_length;  /* digits of the account number */
    int luhn_ok;     /* 1 when the account number passes the Luhn check */
    int lrc_ok;      /* TOLVEX_CARD_LRC_UNKNOWN, _BAD or _OK, as given */
    int has_name;    /* track1-b */
    char name[27];
    int has_expiry; /* 0 when left out */
    char expiry[5]; /* YYMM */
    int has_service_code;
    char service_code[4];
    int has_format_code; /* track3 */
    char format_code[3];
    char discretionary[TOLVEX_CARD_TEXT_SIZE];
} tolvex_card_iso;

TOLVEX_CARD_API int TOLVEX_CALL tolvex_card_iso_fields(int track, const char* text, int lrc,
                                                       int flags, tolvex_card_iso* fields);
TOLVEX_CARD_API int TOLVEX_CALL tolvex_card_masked_text(int track, const char* text, char* masked,
                                                        int masked_size);
TOLVEX_CARD_API int TOLVEX_CALL tolvex_card_mask_pan(const char* pan, char* masked,
                                                     int masked_size);
TOLVEX_CARD_API int TOLVEX_CALL tolvex_card_luhn_ok(const char* digits);

/*
 * AAMVA licence layouts
 * ---------------------
 * US and Canadian driver's licences and ID cards in the magnetic-stripe
 * layout of the AAMVA DL/ID card standard (the layout names, then the
 * field names in order):
 *   aamva-track1  "%" STATE CITY "^" NAME "^" ADDRESS "^" "?" (7-bit):
 *                 state, city, name, address ("$" between names and
 *                 between address lines, as on the card)
 *   aamva-track2  ";" IIN ID "=" YYMM CCYYMMDD OVERFLOW "?" (5-bit):
 *                 issuer_number, licence_number (ID and overflow as one),
 *                 expiry (YYMM), date_of_birth (CCYYMMDD)
 *   aamva-track3  "%" and fixed-width fields (7-bit): template_version,
 *                 security_version, postal_code, class, restrictions,
 *                 endorsements, sex, height, weight, hair_colour,
 *                 eye_colour, id_number, reserved, error_correction,
 *                 security; a track that ends early leaves the rest out
 * The licence number, the date of birth and track 3's ID number are masked
 * as account numbers are unless `flags` has TOLVEX_CARD_SHOW_PRIVATE (the
 * same bit as TOLVEX_CARD_SHOW_PAN). tolvex_card_masked_text masks them in
 * a licence's text.
 *
 * tolvex_card_aamva_fields: the fields of `text` (NUL-terminated, at most
 * 255 characters) read from `track` (1 to 3). 1 when the text is in the
 * track's layout, with `fields` filled; 0 when it is not (`fields`
 * untouched). A track 2 in this layout is in the shape of a financial
 * track 2 too: a host that shows fields asks this function first.
 */
#define TOLVEX_CARD_SHOW_PRIVATE TOLVEX_CARD_SHOW_PAN
#define TOLVEX_CARD_AAMVA_FIELDS 15
#define TOLVEX_CARD_AAMVA_VALUE_SIZE 80

typedef struct tolvex_card_aamva_field {
    char name[20];
    char value[TOLVEX_CARD_AAMVA_VALUE_SIZE];
} tolvex_card_aamva_field;

typedef struct tolvex_card_aamva {
    char layout[16]; /* "aamva-track1", "aamva-track2" or "aamva-track3" */
    int count;       /* fields filled, in the layout's order */
    tolvex_card_aamva_field fields[TOLVEX_CARD_AAMVA_FIELDS];
} tolvex_card_aamva;

TOLVEX_CARD_API int TOLVEX_CALL tolvex_card_aamva_fields(int track, const char* text, int flags,
                                                         tolvex_card_aamva* fields);

/*
 * Format detection
 * ----------------
 * A track that does not decode in the format it should have: its format
 * found from the bits alone. Every width (4 to 7), parity (odd, even,
 * none) and direction (a card swiped the other way round gives its bits
 * reversed) is tried, from every start offset that puts the track's first
 * one bit into the first character and from the first start sentinel
 * after it. Each reading is scored by its evidence in bits: each
 * character's parity, the start sentinel ('%' at widths 6 and 7, ';' at 4
 * and 5), the end sentinel '?', the LRC after it, zero bits before and
 * after the track, and how usual its characters are on tracks (digits,
 * capital letters, space, separators). A reading scoring
 * TOLVEX_CARD_DETECT_THRESHOLD or more is the track's format (`found` 1);
 * under it the format is "not found". The same bits always give the same
 * readings in the same order. Without parity a short track cannot reach
 * the threshold: noise between blank stripe would otherwise pass.
 *
 * tolvex_card_detect: the readings of `raw_length` bytes (0 to 255) of raw
 * bits in read order (the first bit the most significant of raw[0], as
 * MSR_Get_RawRead_Data delivers them after its count byte), best first:
 * the best of each width, parity and direction, at most `max`, and last
 * the hexadecimal dump (width 8, score 0), so that a track with any bit
 * set has at least one. *count gets the number filled (0 for a blank
 * track). TOLVEX_CARD_ARGUMENT for a null pointer, a length out of range
 * or `max` under 1.
 *
 * tolvex_card_detect_bits: the bits of a reading as the driver's codec
 * reads them: forward, from its start sentinel on, zero bits after. Writes
 * the count byte (raw_length) and raw_length bytes into `out`, which needs
 * raw_length + 1 bytes (`out_size`); MSR_DecodeTrack with the reading's
 * format then gives its text when the reading passed every check.
 */
#define TOLVEX_CARD_DETECT_THRESHOLD 25
#define TOLVEX_CARD_DETECT_MAX 8
#define TOLVEX_CARD_DETECT_TEXT_SIZE 511

#define TOLVEX_CARD_FORWARD 0
#define TOLVEX_CARD_BACKWARD 1

/* The checks of a reading (bits of `passed` and `failed`; one in neither
 * does not apply, as parity under no parity). */
#define TOLVEX_CARD_CHECK_PARITY 0x01         /* every character's parity bit */
#define TOLVEX_CARD_CHECK_START_SENTINEL 0x02 /* '%' or ';' first */
#define TOLVEX_CARD_CHECK_END_SENTINEL 0x04   /* '?' ends the data */
#define TOLVEX_CARD_CHECK_LRC 0x08            /* the character after it */
#define TOLVEX_CARD_CHECK_CHARACTERS 0x10     /* printable, no start sentinel inside */
#define TOLVEX_CARD_CHECK_LEADING_ZEROS 0x20  /* only zero bits before the start */
#define TOLVEX_CARD_CHECK_TRAILING_ZEROS 0x40 /* only zero bits after the LRC */

typedef struct tolvex_card_reading {
    tolvex_card_format format; /* width 8: the hexadecimal dump */
    int direction;             /* TOLVEX_CARD_FORWARD or TOLVEX_CARD_BACKWARD */
    int start_bit;             /* bits before the start sentinel, in the direction read */
    int end_bit;               /* the bit after the LRC (or the last character) */
    int score;                 /* evidence in bits */
    int found;                 /* 1 when score >= TOLVEX_CARD_DETECT_THRESHOLD */
    unsigned int passed;       /* TOLVEX_CARD_CHECK_* */
    unsigned int failed;
    int parity_errors;      /* characters with a wrong parity bit, the LRC included */
    int first_parity_error; /* index of the first in the text (the LRC: text_length), or -1 */
    int text_length;
    char text[TOLVEX_CARD_DETECT_TEXT_SIZE]; /* start through end sentinel, or the dump */
    char description[96];                    /* "5-bit, odd parity, swiped backwards, LRC ok" */
} tolvex_card_reading;

TOLVEX_CARD_API int TOLVEX_CALL tolvex_card_detect(const unsigned char* raw, int raw_length,
                                                   tolvex_card_reading* readings, int max,
                                                   int* count);
TOLVEX_CARD_API int TOLVEX_CALL tolvex_card_detect_bits(const unsigned char* raw, int raw_length,
                                                        int direction, int start_bit,
                                                        unsigned char* out, int out_size);

/*
 * Card images
 * -----------
 * One card: three tracks, each with text and/or raw bits and the format
 * they are in, the coercivity and a description (docs/card-image.md has
 * the document's keys).
 *
 * tolvex_card_image_read: reads the document `json` (`length` bytes of
 * UTF-8). TOLVEX_CARD_OK with `image` filled; TOLVEX_CARD_REFUSED with
 * `image` untouched and the first fault in `message`, as
 * "SOURCE:LINE: key.path: reason", e.g.
 *   card.json:7: tracks[1].raw: "d4 4" is not hexadecimal byte pairs
 * `source` names the document in the message (NULL: "card image"). A
 * description of more than 1023 bytes, or with a NUL character, is refused
 * too: this struct cannot hold it.
 *
 * tolvex_card_image_write: the document for `image`, two-space indented,
 * one line per track, raw bytes as spaced lower-case hex pairs, ending with
 * a newline. *length (when `length` is not NULL) gets the document's
 * length without the NUL, also when the buffer is too small
 * (TOLVEX_CARD_SMALL_BUFFER), so that a caller can size it and call again.
 * TOLVEX_CARD_ARGUMENT for an image with a count, coercivity or format out
 * of range; TOLVEX_CARD_REFUSED for a text its format cannot hold (which
 * tolvex_card_text_check explains), as the document would be refused when
 * read.
 *
 * A track's text runs from the start through the end sentinel: the reader
 * adds a sentinel the document leaves out. A track with neither has_text
 * nor has_raw is blank. has_format 0 means the track's own ISO format,
 * which `format` then holds after a read.
 */
#define TOLVEX_CARD_COERCIVITY_NOT_GIVEN 0
#define TOLVEX_CARD_COERCIVITY_HIGH 1
#define TOLVEX_CARD_COERCIVITY_LOW 2

typedef struct tolvex_card_track {
    int has_text;
    int text_length; /* bytes of text before its NUL */
    char text[TOLVEX_CARD_TRACK_TEXT_SIZE];
    int has_raw;
    int raw_length;                         /* 1 to 255 when has_raw */
    unsigned char raw[TOLVEX_CARD_RAW_MAX]; /* read order: first bit the most significant */
    int has_format;
    tolvex_card_format format;
} tolvex_card_track;

typedef struct tolvex_card_image {
    tolvex_card_track tracks[3];
    int coercivity;                                 /* TOLVEX_CARD_COERCIVITY_* */
    char description[TOLVEX_CARD_DESCRIPTION_SIZE]; /* UTF-8; "" for none */
} tolvex_card_image;

TOLVEX_CARD_API int TOLVEX_CALL tolvex_card_image_read(const char* json, int length,
                                                       const char* source, tolvex_card_image* image,
                                                       char* message, int message_size);
TOLVEX_CARD_API int TOLVEX_CALL tolvex_card_image_write(const tolvex_card_image* image, char* json,
                                                        int json_size, int* length);

#ifdef __cplusplus
}
#endif

#endif /* TOLVEX_CARD_H */
