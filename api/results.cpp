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
    {TOLVEX_TIMEOUT, "TOLVEX_TIMEOUT", "no card was swiped in time; the device was reset"},
    {TOLVEX_CANCELLED, "TOLVEX_CANCELLED", "the wait was cancelled; the device was reset"},
    {TOLVEX_VERIFY_MISMATCH, "TOLVEX_VERIFY_MISMATCH",
     "the card read back differs from what was written"},
    {TOLVEX_BUSY, "TOLVEX_BUSY", "the reader is in use by another link or program"},
    {TOLVEX_NO_DEVICE, "TOLVEX_NO_DEVICE", "no device was found, or none answers"},
    {TOLVEX_SEVERAL_DEVICES, "TOLVEX_SEVERAL_DEVICES", "several devices answer: choose one"},
    {TOLVEX_OPEN_FAILED, "TOLVEX_OPEN_FAILED", "the operating system refused to open the device"},
    {TOLVEX_LINK_LOST, "TOLVEX_LINK_LOST",
     "the link broke during the wait (the reader may have been unplugged)"},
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
