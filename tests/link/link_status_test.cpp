// How an open of the link ended, as link control records it: the status
// of the step that failed, with the operating system's error where there
// is one, for every transport; and the mapping to MSR_InitComm's 1 / 0.
#include "link/link_control.h"
#include "tests/support/hid_os_fake.h"
#include "tests/support/status_words.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace tolvex {
namespace {

struct OpenCase {
    const char* what;
    const char* name;
    uint32_t baud_rate;
    bool hid_reader_present;
    StatusCode code;
    int32_t os_error;
};

const OpenCase kCases[] = {
    {"no such port", "/dev/tolvex-no-such-port", 9600, false, StatusCode::io_failed, ENOENT},
    {"name too long", "/dev/tolvex-name-far-too-long-x", 9600, false, StatusCode::bad_argument, 0},
    {"baud rate 0", "/dev/null", 0, false, StatusCode::bad_argument, 0},
    {"not a terminal", "/dev/null", 9600, false, StatusCode::io_failed, ENOTTY},
    {"no HID reader", "HID", 0, false, StatusCode::no_device, 0},
    {"HID reader", "HID", 0, true, StatusCode::ok, 0},
};

TEST(LinkOpenStatus, RecordsTheFailingStepWithItsOsError) {
    for (const OpenCase& c : kCases) {
        SCOPED_TRACE(c.what);
        tolvex::test::hid_fake::reset();
        if (c.hid_reader_present)
            tolvex::test::hid_fake::add_device(tolvex::test::hid_fake::FakeDevice{});
        const int opened = link_open(c.name, c.baud_rate);
        const Status& s = link_last_open_status();
        EXPECT_EQ(opened, s.ok() ? 1 : 0);
        EXPECT_EQ(s.code, c.code) << test::status_text(s.code) << ": " << s.reason;
        EXPECT_EQ(s.os_error, c.os_error) << std::strerror(s.os_error);
        EXPECT_EQ(s.ok(), std::string(s.reason).empty()) << "a reason exactly for a failure";
        link_close();
    }
    tolvex::test::hid_fake::reset();
}

} // namespace
} // namespace tolvex
