// The one device the stand-in hid.dll and setupapi.dll present under Wine,
// and the pipes that carry it. Shared by the two stand-ins and the test
// program that drives them.
//
// The device is a named pipe in message mode served inside the test's own
// process: the host's CreateFileA on the interface path connects to it, each
// 65-byte message from the host is one feature report and each 65-byte
// message to the host is one input report (report ID 0 in byte 0, as Windows
// delivers reports of a device without report IDs).
//
// The control pipe takes one line of text per message and answers with one
// message that begins with "ok" or "error":
//   swipe                      swipe the card held in the emulator
//   card TEXT1|TEXT2|TEXT3     hold a card with these track texts
//   fault silent | fault none  stop answering commands, or answer again
//   unplug | replug            remove the device (its open handle breaks and
//                              enumeration no longer lists it), or bring it
//                              back
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvex::standin {

constexpr const char device_pipe_path[] = "\\\\.\\pipe\\tolvex-hid-emu";
constexpr const char control_pipe_path[] = "\\\\.\\pipe\\tolvex-hid-emu-control";

constexpr uint16_t device_vendor_id = 0x0801;
constexpr uint16_t device_product_id = 0x0003;
constexpr uint16_t device_version = 0x0100;

// Report lengths as Windows counts them: the report ID byte and 64 bytes.
constexpr std::size_t report_length = 65;

// Longest control line and answer.
constexpr std::size_t control_message_max = 512;

} // namespace tolvex::standin
