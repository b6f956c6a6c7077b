#include "cli/json_number.h"

namespace tolvex::cli {

namespace {

std::string range_text(long long min, long long max) {
    return min == max ? std::to_string(min) : std::to_string(min) + " to " + std::to_string(max);
}

} // namespace

CheckedInteger checked_integer(const nlohmann::ordered_json& v, long long min, long long max) {
    CheckedInteger out;
    const std::string range = range_text(min, max);
    if (v.is_number_unsigned()) {
        // Compared as unsigned: 2^63 and above have no long long.
        const unsigned long long u = v.get<unsigned long long>();
        if (max >= 0 && u <= static_cast<unsigned long long>(max) &&
            (min <= 0 || u >= static_cast<unsigned long long>(min))) {
            out.ok = true;
            out.value = static_cast<long long>(u);
            return out;
        }
        out.why = std::to_string(u) + " is out of range: " + range;
    } else if (v.is_number_integer()) {
        const long long s = v.get<long long>();
        if (s >= min && s <= max) {
            out.ok = true;
            out.value = s;
            return out;
        }
        out.why = std::to_string(s) + " is out of range: " + range;
    } else if (v.is_number_float()) {
        // A fraction or an exponent (1e3 too): a whole number is written
        // as digits, as the page writes it.
        out.why = v.dump() + " is not a whole number written as digits: " + range;
    } else if (v.is_string()) {
        out.why = v.dump() + " is a text, not a number: " + range;
    } else {
        out.why = v.dump() + " is not a number: " + range;
    }
    return out;
}

} // namespace tolvex::cli
