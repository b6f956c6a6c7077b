// tolvex_result_name and tolvex_result_text: the library's words for its
// result codes, the one table every front-end takes them from.
#define TOLVEX_BUILDING 1
#include "tolvex.h"

namespace {

struct Result {
    int code;
    const char* name;
    const char* text;
};

constexpr Result results[] = {
    {MSR_OK, "MSR_OK", "done"},
    {MSR_ERR_SEND, "MSR_ERR_SEND",
     "the command could not be sent (no link open, or the port failed)"},
    {MSR_ERR_RECEIVE, "MSR_ERR_RECEIVE", "the device did not answer in time"},
    {MSR_ERR_ARGUMENT, "MSR_ERR_ARGUMENT",
     "refused before sending: a missing or too long argument"},
    {MSR_ERR_NO_ESC, "MSR_ERR_NO_ESC", "the device's reply does not begin with ESC"},
    {MSR_ERR_REPLY, "MSR_ERR_REPLY", "the device's reply is not the one expected"},
    {MSR_ERR_TRACK, "MSR_ERR_TRACK",
     "the card-read reply has an overlong track or a broken closing"},
    {MSR_ERR_STATUS, "MSR_ERR_STATUS", "the device reported a failed read"},
    {MSR_WRITE_FAILED, "MSR_WRITE_FAILED", "the device reported that the write or erase failed"},
};

constexpr Result unknown = {0, "unknown result", "not a result code of this library"};

const Result& find(int code) {
    for (const Result& r : results)
        if (r.code == code)
            return r;
    return unknown;
}

} // namespace

extern "C" {

const char* TOLVEX_CALL tolvex_result_name(int code) {
    return find(code).name;
}
const char* TOLVEX_CALL tolvex_result_text(int code) {
    return find(code).text;
}

} // extern "C"
