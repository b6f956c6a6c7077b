// The library's result codes in words: their names and what they mean to a
// person at the device, as the library gives them (tolvex_result_name,
// tolvex_result_text). Used in every message that reports a result.
#pragma once

#include <string>

namespace tolvex::cli {

// "MSR_ERR_RECEIVE"; "result 77" for a code the library does not define
// (whose words are the library's "not a result code of this library").
std::string result_name(int code);
// "the device did not answer in time"
std::string result_words(int code);
// "-2 MSR_ERR_RECEIVE: the device did not answer in time"
std::string describe_result(int code);

} // namespace tolvex::cli
