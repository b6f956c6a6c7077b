// A scripted byte channel for the protocol's tests and the retrieval
// fuzzer: a transport table
// (base/transport.h) that reset() installs in place of the serial one, so
// the protocol's calls of the real channel reach it. It records every frame
// sent and serves scripted reply bytes.
//
//  - arrive(bytes): bytes that are waiting now, as if the device had sent
//    them (what a polling function finds).
//  - answer(bytes): the device's reply to the next send; comm_send first
//    drops whatever waits, as the real channel does, then these arrive.
//  - comm_receive gives exactly the bytes asked for, or fails when the
//    script runs out (taking and placing what was left, as a short serial
//    read does).
//    A request for 0 bytes always succeeds.
//  - comm_pending reports the bytes waiting, unless set_pending() fixed a
//    value (-1: the count is not available).
//  - A send larger than a command frame can be (512 bytes), or from a null
//    pointer, is a fault of the library: the program aborts.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace tolvex {
struct Channel;
}

namespace tolvex::test {

// The default link's channel, the one the protocol's functions are handed
// in the tests (the scripted transport serves it once reset() ran).
Channel& dc();

using Bytes = std::vector<uint8_t>;

// Byte lists for scripts and expectations: B({0x1B, 'r'}), S("text") (no
// NUL), Z("text") (with its NUL), joined with +.
Bytes B(std::initializer_list<int> values);
Bytes S(const std::string& text);
Bytes Z(const std::string& text);
Bytes operator+(Bytes a, const Bytes& b);

} // namespace tolvex::test

namespace tolvex::test::scripted_channel {

void reset();
void arrive(const Bytes& bytes);
void answer(const Bytes& bytes);
void fail_sends(bool fail);
void set_pending(int value);
void clear_pending();

const std::vector<Bytes>& sent();        // every frame handed to comm_send
const std::vector<uint32_t>& receives(); // the count of every comm_receive
// The wait limit the channel passed with each receive: tolvex::no_wait_limit
// outside a poll's reply budget, the budget's time left inside one.
const std::vector<uint32_t>& wait_limits();
int pending_calls();
Bytes left();   // bytes not consumed
size_t taken(); // bytes consumed of what arrived last

} // namespace tolvex::test::scripted_channel
