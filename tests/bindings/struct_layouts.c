/*
 * The public structs as this build's compiler lays them out, as JSON on
 * standard output (or into the file named by the first argument, for a
 * program under Wine without a pipe):
 *
 *   {"tolvex_device_info": {"size": 1292, "members": {"kind": [0, 4], ...}}, ...}
 *
 * a member as [offset, size]. The bindings declare these structs in their
 * own languages; their tests hold each declaration against this, on every
 * target the build makes (the Windows builds' under Wine).
 */
#include <stddef.h>
#include <stdio.h>

#include "tolvex.h"
#include "tolvex_card.h"

static FILE* out;
static const char* struct_separator = "";
static const char* member_separator = "";

static void begin(const char* name, size_t size) {
    fprintf(out, "%s\n  \"%s\": {\"size\": %u, \"members\": {", struct_separator, name,
            (unsigned)size);
    struct_separator = ",";
    member_separator = "";
}

static void member(const char* name, size_t offset, size_t size) {
    fprintf(out, "%s\"%s\": [%u, %u]", member_separator, name, (unsigned)offset, (unsigned)size);
    member_separator = ", ";
}

static void end(void) {
    fprintf(out, "}}");
}

#define STRUCT(type) begin(#type, sizeof(type))
#define MEMBER(type, m) member(#m, offsetof(type, m), sizeof(((type*)0)->m))

int main(int argc, char** argv) {
    out = argc > 1 ? fopen(argv[1], "w") : stdout;
    if (out == NULL) {
        perror(argv[1]);
        return 1;
    }
    fprintf(out, "{");

    STRUCT(tolvex_device_info);
    MEMBER(tolvex_device_info, kind);
    MEMBER(tolvex_device_info, vendor_id);
    MEMBER(tolvex_device_info, product_id);
    MEMBER(tolvex_device_info, name);
    MEMBER(tolvex_device_info, path);
    MEMBER(tolvex_device_info, description);
    MEMBER(tolvex_device_info, hardware_id);
    MEMBER(tolvex_device_info, serial_number);
    end();

    STRUCT(tolvex_device_entry);
    MEMBER(tolvex_device_entry, info);
    MEMBER(tolvex_device_entry, id);
    end();

    STRUCT(tolvex_probe_info);
    MEMBER(tolvex_probe_info, answers);
    MEMBER(tolvex_probe_info, result);
    MEMBER(tolvex_probe_info, model);
    MEMBER(tolvex_probe_info, firmware);
    MEMBER(tolvex_probe_info, problem);
    end();

    STRUCT(tolvex_card_format);
    MEMBER(tolvex_card_format, width);
    MEMBER(tolvex_card_format, parity);
    MEMBER(tolvex_card_format, start_sentinel);
    MEMBER(tolvex_card_format, end_sentinel);
    end();

    STRUCT(tolvex_card_iso);
    MEMBER(tolvex_card_iso, layout);
    MEMBER(tolvex_card_iso, pan);
    MEMBER(tolvex_card_iso, pan_length);
    MEMBER(tolvex_card_iso, luhn_ok);
    MEMBER(tolvex_card_iso, lrc_ok);
    MEMBER(tolvex_card_iso, has_name);
    MEMBER(tolvex_card_iso, name);
    MEMBER(tolvex_card_iso, has_expiry);
    MEMBER(tolvex_card_iso, expiry);
    MEMBER(tolvex_card_iso, has_service_code);
    MEMBER(tolvex_card_iso, service_code);
    MEMBER(tolvex_card_iso, has_format_code);
    MEMBER(tolvex_card_iso, format_code);
    MEMBER(tolvex_card_iso, discretionary);
    end();

    STRUCT(tolvex_card_aamva_field);
    MEMBER(tolvex_card_aamva_field, name);
    MEMBER(tolvex_card_aamva_field, value);
    end();

    STRUCT(tolvex_card_aamva);
    MEMBER(tolvex_card_aamva, layout);
    MEMBER(tolvex_card_aamva, count);
    MEMBER(tolvex_card_aamva, fields);
    end();

    STRUCT(tolvex_card_reading);
    MEMBER(tolvex_card_reading, format);
    MEMBER(tolvex_card_reading, direction);
    MEMBER(tolvex_card_reading, start_bit);
    MEMBER(tolvex_card_reading, end_bit);
    MEMBER(tolvex_card_reading, score);
    MEMBER(tolvex_card_reading, found);
    MEMBER(tolvex_card_reading, passed);
    MEMBER(tolvex_card_reading, failed);
    MEMBER(tolvex_card_reading, parity_errors);
    MEMBER(tolvex_card_reading, first_parity_error);
    MEMBER(tolvex_card_reading, text_length);
    MEMBER(tolvex_card_reading, text);
    MEMBER(tolvex_card_reading, description);
    end();

    STRUCT(tolvex_card_track);
    MEMBER(tolvex_card_track, has_text);
    MEMBER(tolvex_card_track, text_length);
    MEMBER(tolvex_card_track, text);
    MEMBER(tolvex_card_track, has_raw);
    MEMBER(tolvex_card_track, raw_length);
    MEMBER(tolvex_card_track, raw);
    MEMBER(tolvex_card_track, has_format);
    MEMBER(tolvex_card_track, format);
    end();

    STRUCT(tolvex_card_image);
    MEMBER(tolvex_card_image, tracks);
    MEMBER(tolvex_card_image, coercivity);
    MEMBER(tolvex_card_image, description);
    end();

    fprintf(out, "\n}\n");
    return fclose(out) == 0 ? 0 : 1;
}
