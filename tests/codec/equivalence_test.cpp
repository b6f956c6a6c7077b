// The library's codec against the reference codec, one bit per step, on
// random scenarios (see differential.h): the same results, buffers and
// cursor. The differential fuzzer runs the same scenarios from its own
// inputs.
#include "tests/support/differential.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

TEST(Equivalence, RandomScenarios) {
    std::mt19937 rng(20261224);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(16, 1500);
    for (int scenario = 0; scenario < 4000; ++scenario) {
        std::vector<uint8_t> bytes(length(rng));
        for (auto& b : bytes)
            b = static_cast<uint8_t>(byte(rng));
        const std::string diff = tolvex::test::first_difference(bytes.data(), bytes.size());
        ASSERT_EQ(diff, "") << "scenario " << scenario;
    }
}
