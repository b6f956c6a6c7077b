// Runs the library's codec and the reference codec (reference_codec.h) side
// by side through one scenario and reports the first difference a host
// could see. Shared by the equivalence test and the differential fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tolvex::test {

// The scenario is read from `bytes` (any bytes make one; missing bytes
// read as 0): both codecs' cursors are first parked on a zero track of a
// chosen count, then come up to 12 steps, each one of: a decode of random
// bytes, a decode of a well-formed track (sometimes damaged, cut short or
// padded), a decode of the last encode's output with its bit order
// reversed, an encode of a text, a run of get_trackbyte calls. Width, parity and sentinels are
// drawn for each step, mostly meaningful values and sometimes any int. After every step the
// results, every byte of the buffers handed over (text, raw output, raw
// input) and, at the end, the whole rest of the stream read bit by bit
// with get_trackbyte must be the same for both.
//
// Returns "" when both behaved the same, else a description of the step
// and of the first difference. Every buffer is a heap block of exactly the
// size the codec may use, for AddressSanitizer.
std::string first_difference(const uint8_t* bytes, size_t size);

} // namespace tolvex::test
