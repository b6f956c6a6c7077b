// The shared card cases (tests/cards) over the serial line: the port the
// rig names, at 9600 baud, and the emulator's control line. The rig runs
// for the whole program: started before the first test, stopped after the
// last.
#include <gtest/gtest.h>

#include "tests/cards/card_cases.h"
#include "tests/support/serial_rig.h"

namespace tolvex::test {

namespace {

class RigEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(rig_start(error)) << error;
    }
    void TearDown() override { rig_stop(); }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new RigEnvironment);

} // namespace

const CardReader& card_reader() {
    // The rig knows its port only once the test environment has started it.
    static CardReader reader;
    reader = CardReader{rig_port(), 9600, &rig_control};
    return reader;
}

} // namespace tolvex::test
