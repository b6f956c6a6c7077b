// The one device the stand-in hid.dll and setupapi.dll present under Wine,
// and the pipes that carry it. Shared by the two stand-ins and the test
// program that drives them.
//
// The device is a named pipe in message mode served inside the test's own
// process: the host's CreateFileA on the interface path connects to it, each
// 65-byte message from the host is one feature report and each 65-byte
// message to the host is one input report (report ID 0 in byte 0, as Windows
// delivers reports of a device without report IDs). HidD_SetFeature returns
// once the device has taken the report (the server sets the feature event),
// as a HID set-report request completes only when the device has it; so a
// control line sent after a command acts after the device has seen it.
//
// Names carry the process id: each test process serves its own device, also
// when several share a Wine prefix.
//
// The control pipe takes one line per message and answers with one message,
// "ok" or "error: " and the reason. Lines are the emulator's control
// language (emu/control.h: swipe, track N TEXT, fault WORD..., card-present
// on|off, power-on, ...) and two of the pipe's own:
//   unplug    the device goes away: its open handles break and enumeration
//             no longer lists it; answered once that has happened
//   replug    the device is back; answered once it can be opened
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace tolvex::test::standin {

struct DeviceNames {
    char device_pipe[64];   // the interface path
    char control_pipe[64];  // control lines
    char feature_event[64]; // auto-reset: the device has taken a feature report
};

inline DeviceNames device_names(unsigned long process_id) {
    DeviceNames names;
    std::snprintf(names.device_pipe, sizeof names.device_pipe, "\\\\.\\pipe\\tolvex-hid-emu-%lu",
                  process_id);
    std::snprintf(names.control_pipe, sizeof names.control_pipe,
                  "\\\\.\\pipe\\tolvex-hid-emu-control-%lu", process_id);
    std::snprintf(names.feature_event, sizeof names.feature_event,
                  "Local\\tolvex-hid-emu-feature-%lu", process_id);
    return names;
}

constexpr uint16_t device_vendor_id = 0x0801;
constexpr uint16_t device_product_id = 0x0003;
constexpr uint16_t device_version = 0x0100;

// Report lengths as Windows counts them: the report ID byte and 64 bytes.
constexpr std::size_t report_length = 65;

// Longest control line and answer.
constexpr std::size_t control_message_max = 512;

} // namespace tolvex::test::standin
