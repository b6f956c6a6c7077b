#include "tests/support/serial_rig.h"

#include "tests/support/clock.h"

namespace tolvex::test {

bool rig_control(const std::string& line, std::string* answer) {
    if (!rig_control_write(line + "\n"))
        return false;
    std::string got;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < deadline) {
        char c;
        if (!rig_control_read_byte(c))
            continue;
        if (c == '\n') {
            if (answer != nullptr)
                *answer = got;
            return got == "ok";
        }
        got.push_back(c);
    }
    if (answer != nullptr)
        *answer = "no answer: " + got;
    return false;
}

} // namespace tolvex::test
