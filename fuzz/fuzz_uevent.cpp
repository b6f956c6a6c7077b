// Fuzzer for the reading of uevent messages (api/watch_uevent.cpp), the
// kernel's and udev's forms, which the device watch takes from a socket.
//
// Build and run (clang with libFuzzer):
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
//         -DCMAKE_C_COMPILER=clang -DTOLVEX_FUZZ=ON -DTOLVEX_TESTS=OFF
//   cmake --build build/fuzz --target fuzz_uevent
//   build/fuzz/fuzz/fuzz_uevent -max_total_time=60
//
// The input is one message, read from a heap block of exactly its size, so
// AddressSanitizer reports any read beyond it. Checked, aborting when one
// fails:
//  - the reading is deterministic and leaves `out` untouched when it fails;
//  - a notice it gives has a kind of HID or serial, a node that is "" for a
//    rename and otherwise "/dev/" and a plain name (no "/" after it, never
//    "." or ".." as the name), NUL-terminated within the field.
#include "api/watch_uevent.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

using tolvex::watch_os::Change;
using tolvex::watch_os::Event;
using tolvex::watch_os::parse_uevent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<char[]> msg(new char[size == 0 ? 1 : size]);
    if (size > 0)
        std::memcpy(msg.get(), data, size);
    Event a, b;
    std::memset(&a, 0x5a, sizeof a);
    std::memset(&b, 0x5a, sizeof b);
    const bool got = parse_uevent(msg.get(), size, 0x0801, 0x0003, &a);
    if (got != parse_uevent(msg.get(), size, 0x0801, 0x0003, &b) ||
        std::memcmp(&a, &b, sizeof a) != 0)
        std::abort();
    if (!got) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(&a);
        for (size_t i = 0; i < sizeof a; ++i)
            if (p[i] != 0x5a)
                std::abort();
        return 0;
    }
    if (a.kind != TOLVEX_DEVICE_HID && a.kind != TOLVEX_DEVICE_SERIAL)
        std::abort();
    const size_t n = strnlen(a.node, sizeof a.node);
    if (n == sizeof a.node)
        std::abort();
    if (a.change == Change::unknown) {
        if (n != 0)
            std::abort();
        return 0;
    }
    if (n <= 5 || std::strncmp(a.node, "/dev/", 5) != 0 ||
        std::strchr(a.node + 5, '/') != nullptr || a.node[5] == '.')
        std::abort();
    return 0;
}
