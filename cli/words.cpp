#include "cli/words.h"

#include <cstring>

#include "tolvex.h"

namespace tolvex::cli {

namespace {

// The library names every code it defines after its constant; any other
// code is shown by its number.
bool defined(int code) {
    const char* name = tolvex_result_name(code);
    return std::strncmp(name, "MSR_", 4) == 0 || std::strncmp(name, "TOLVEX_", 7) == 0;
}

} // namespace

std::string result_name(int code) {
    return defined(code) ? tolvex_result_name(code) : "result " + std::to_string(code);
}

std::string result_words(int code) {
    return tolvex_result_text(code);
}

std::string describe_result(int code) {
    if (!defined(code))
        return std::to_string(code) + ": " + result_words(code);
    return std::to_string(code) + " " + tolvex_result_name(code) + ": " + result_words(code);
}

} // namespace tolvex::cli
