// Whole numbers taken from a JSON request, checked as the number that was
// sent: the range is checked on the value as parsed (no narrowing to int
// first, so 4294967506 is not 210), and a refusal names that value and the
// range. Only numbers written as whole numbers count: 3.5, 1e3, "3" and
// true are refused, each with words that say what was sent.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace tolvex::cli {

struct CheckedInteger {
    bool ok = false;
    long long value = 0; // when ok: within [min, max]
    std::string why;     // when not: "4294967506 is out of range: 1 to 3"
};

// `min` <= `max`; both fit in a long long.
CheckedInteger checked_integer(const nlohmann::ordered_json& v, long long min, long long max);

} // namespace tolvex::cli
