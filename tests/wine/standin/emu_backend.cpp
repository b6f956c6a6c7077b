#include "tests/wine/standin/emu_backend.h"

#include "emu/device.h"
#include "emu/hid_framing.h"

#include <algorithm>
#include <deque>
#include <vector>

namespace tolvex::standin {

struct EmuBackend::State {
    emu::Device device;
    emu::HidFraming framing{device};
    std::deque<emu::InputReport> input_reports;

    // A HID message arrives whole, so a reply's timing has nothing to act
    // on here; its reports queue up at once.
    void collect_replies() {
        emu::ReplyReports reply;
        while (framing.take_reply(reply))
            input_reports.insert(input_reports.end(), reply.reports.begin(), reply.reports.end());
    }
};

EmuBackend::EmuBackend() : state_(new State) {}

EmuBackend::~EmuBackend() {
    delete state_;
}

void EmuBackend::feature_report(const uint8_t* report, std::size_t length) {
    try {
        state_->framing.set_feature(report, length);
        state_->collect_replies();
    } catch (...) {
        // Out of memory: the report is lost, as on a device that is busy.
    }
}

bool EmuBackend::next_input_report(uint8_t* report64) {
    if (state_->input_reports.empty())
        return false;
    const emu::InputReport& next = state_->input_reports.front();
    std::copy(next.begin(), next.end(), report64);
    state_->input_reports.pop_front();
    return true;
}

void EmuBackend::drop_input_reports() {
    state_->input_reports.clear();
}

namespace {

struct FaultWord {
    const char* word;
    void (*set)(emu::Faults&);
};

const FaultWord fault_words[] = {
    {"none", [](emu::Faults& f) { f = emu::Faults{}; }},
    {"silent", [](emu::Faults& f) { f.silent = true; }},
    {"short", [](emu::Faults& f) { f.short_reply = true; }},
    {"garbage", [](emu::Faults& f) { f.garbage = true; }},
    {"status", [](emu::Faults& f) { f.wrong_status = true; }},
    {"overlong", [](emu::Faults& f) { f.overlong_track = true; }},
    {"leftover", [](emu::Faults& f) { f.leftover = true; }},
};

// "card T1|T2|T3": texts with or without sentinels; an empty text is a
// blank track.
std::string set_card(emu::Device& device, const std::string& texts) {
    emu::Card card;
    std::size_t from = 0;
    for (int number = 1; number <= 3; ++number) {
        std::size_t bar = number < 3 ? texts.find('|', from) : texts.size();
        if (bar == std::string::npos)
            return "error: a card line has three texts separated by |";
        if (!emu::track_from_text(number, texts.substr(from, bar - from), card.tracks[number - 1]))
            return "error: track " + std::to_string(number) + " cannot hold its text";
        from = bar + 1;
    }
    device.card() = card;
    return "ok";
}

} // namespace

std::string EmuBackend::control(const std::string& line) {
    emu::Device& device = state_->device;
    std::string answer = "error: unknown line: " + line;
    if (line == "swipe") {
        device.swipe();
        answer = "ok";
    } else if (line.compare(0, 5, "card ") == 0) {
        answer = set_card(device, line.substr(5));
    } else if (line.compare(0, 6, "fault ") == 0) {
        for (const FaultWord& fault : fault_words) {
            if (line.compare(6, std::string::npos, fault.word) == 0) {
                fault.set(device.faults());
                answer = "ok";
            }
        }
    }
    state_->collect_replies();
    return answer;
}

} // namespace tolvex::standin
