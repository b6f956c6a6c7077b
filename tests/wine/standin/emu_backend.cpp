#include "tests/wine/standin/emu_backend.h"

#include "emu/control.h"
#include "emu/device.h"
#include "emu/hid_framing.h"

#include <algorithm>

namespace tolvex::test::standin {

struct EmuBackend::State {
    emu::Device device;
    emu::HidFraming framing{device};
    emu::ReplySchedule schedule;
};

EmuBackend::EmuBackend() : state_(new State) {}

EmuBackend::~EmuBackend() {
    delete state_;
}

void EmuBackend::feature_report(const uint8_t* report, std::size_t length, uint64_t now_ms) {
    try {
        state_->framing.set_feature(report, length);
        state_->schedule.collect(state_->framing, now_ms);
    } catch (...) {
        // Out of memory: the report is lost, as on a device that is busy.
    }
}

std::string EmuBackend::control(const std::string& line, uint64_t now_ms) {
    try {
        std::string answer = emu::apply_control(state_->device, line);
        state_->schedule.collect(state_->framing, now_ms); // a swipe completes a reply
        return answer;
    } catch (...) {
        return "error: out of memory";
    }
}

bool EmuBackend::next_input_report(uint64_t now_ms, uint8_t* report64) {
    emu::InputReport report;
    if (!state_->schedule.pop_due(now_ms, report))
        return false;
    std::copy(report.begin(), report.end(), report64);
    return true;
}

int64_t EmuBackend::wait_ms(uint64_t now_ms) const {
    return state_->schedule.wait_ms(now_ms);
}

void EmuBackend::drop_input_reports() {
    state_->schedule.clear();
    try {
        emu::ReplyReports ignored;
        while (state_->framing.take_reply(ignored)) {
        }
    } catch (...) {
        // Out of memory: what is left is dropped at the next collect.
    }
}

} // namespace tolvex::test::standin
