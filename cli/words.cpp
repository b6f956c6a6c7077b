#include "cli/words.h"

#include "tolvex.h"

namespace tolvex::cli {

namespace {

struct Word {
    int code;
    const char* name;
    const char* words;
};

const Word table[] = {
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

const Word* find(int code) {
    for (const Word& w : table)
        if (w.code == code)
            return &w;
    return nullptr;
}

} // namespace

std::string result_name(int code) {
    const Word* w = find(code);
    return w != nullptr ? w->name : "result " + std::to_string(code);
}

std::string result_words(int code) {
    const Word* w = find(code);
    return w != nullptr ? w->words : "a result this tool does not know";
}

std::string describe_result(int code) {
    const Word* w = find(code);
    if (w == nullptr)
        return std::to_string(code) + ": " + result_words(code);
    return std::to_string(code) + " " + w->name + ": " + w->words;
}

} // namespace tolvex::cli
