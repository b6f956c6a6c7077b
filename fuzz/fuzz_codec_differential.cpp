// Differential fuzzer: the library's track codec against the reference
// codec that reads and writes one bit per step (tests/codec/
// reference_codec.h). Each input is a scenario of decodes, encodes and
// get_trackbyte calls run on both (see
// tests/support/differential.h); any difference in a result, a byte of a
// buffer or the cursor aborts with a description of it.
//
// Build and run as fuzz_codec.cpp describes, with the target
// fuzz_codec_differential.
#include "tests/support/differential.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string diff = tolvex::test::first_difference(data, size);
    if (!diff.empty()) {
        std::fprintf(stderr, "codec and reference differ: %s\n", diff.c_str());
        std::abort();
    }
    return 0;
}
