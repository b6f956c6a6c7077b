// The emulated reader in a child process behind the fake HID seam
// (hid_bridge.h).
#include "hid_bridge.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "emu/device.h"
#include "emu/hid_framing.h"
#include "memory_scan.h"
#include "tests/support/hid_os_fake.h"

namespace fake = tolvex::test::hid_fake;

namespace {

// Messages on the socket: a tag, then a report in the host's layout
// (report ID first, 65 bytes).
constexpr char tag_feature = 'F', tag_input = 'I', tag_unplug = 'U', tag_cut = 'C',
               tag_overlong = 'O', tag_no_fault = 'N';
constexpr size_t report_length = tolvex::hid_packet::report_size;
constexpr size_t message_length = 1 + report_length;

int sock = -1;
pid_t child = -1;
fake::DeviceId device_id = -1;
std::thread pump;
std::mutex mutex;
std::condition_variable unplugged_cv;
bool unplugged = false;

tolvex::emu::Device* make_device(const unsigned char* const masked[3], const size_t lengths[3],
                                 unsigned char mask);

// The device's side, in the child: the model and its framing, every reply
// sent at once (the delays the model asks for do not matter here).
[[noreturn]] void serve_device(int s, const unsigned char* const masked[3], const size_t lengths[3],
                               unsigned char mask) {
    tolvex::emu::Device& device = *make_device(masked, lengths, mask);
    tolvex::emu::HidFraming framing(device);
    bool cut = false;
    unsigned char message[message_length];
    for (;;) {
        const ssize_t got = ::recv(s, message, sizeof message, 0);
        if (got <= 0)
            _exit(0);
        if (message[0] == tag_cut) {
            cut = true;
            continue;
        }
        if (message[0] == tag_overlong || message[0] == tag_no_fault) {
            device.faults() = {};
            device.faults().overlong_track = message[0] == tag_overlong;
            continue;
        }
        if (message[0] != tag_feature || got != static_cast<ssize_t>(message_length))
            continue;
        framing.set_feature(message + 1, report_length);
        tolvex::emu::ReplyReports reply;
        while (framing.take_reply(reply)) {
            for (size_t i = 0; i < reply.reports.size(); ++i) {
                unsigned char out[message_length] = {static_cast<unsigned char>(tag_input), 0};
                std::memcpy(out + 2, reply.reports[i].data(), reply.reports[i].size());
                ::send(s, out, sizeof out, 0);
                if (cut && reply.reports.size() > 1) {
                    const char u = tag_unplug;
                    ::send(s, &u, 1, 0);
                    cut = false;
                    break;
                }
            }
        }
    }
}

tolvex::emu::Device* make_device(const unsigned char* const masked[3], const size_t lengths[3],
                                 unsigned char mask) {
    auto* device = new tolvex::emu::Device;
    for (int n = 0; n < 3; ++n) {
        std::string text(lengths[n], '\0');
        for (size_t k = 0; k < lengths[n]; ++k)
            text[k] = static_cast<char>(masked[n][k] ^ mask);
        tolvex::emu::track_from_text(n + 1, text, device->card().tracks[n]);
    }
    device->settings().card_present = true;
    return device;
}

// The host's side: the fake device's model forwards what the library writes.
class Forward final : public fake::Model {
  public:
    bool feature_report(const uint8_t* report, uint32_t length) override {
        if (length != report_length)
            return false;
        unsigned char message[message_length];
        message[0] = tag_feature;
        std::memcpy(message + 1, report, report_length);
        const bool sent =
            ::send(sock, message, sizeof message, 0) == static_cast<ssize_t>(sizeof message);
        scan_wipe(message, sizeof message); // a write's tracks
        // The fake's log of feature reports is the test's, not the host's.
        fake::clear_feature_reports(device_id);
        return sent;
    }
};

Forward forward;

void run_pump() {
    unsigned char message[message_length];
    for (;;) {
        const ssize_t got = ::recv(sock, message, sizeof message, 0);
        if (got <= 0)
            break;
        if (message[0] == tag_input && got == static_cast<ssize_t>(message_length)) {
            fake::push_input(device_id, message + 1, report_length);
        } else if (message[0] == tag_unplug) {
            fake::unplug(device_id);
            fake::set_model(device_id, nullptr);
            std::lock_guard<std::mutex> lock(mutex);
            unplugged = true;
            unplugged_cv.notify_all();
        }
        scan_wipe(message, sizeof message);
    }
}

} // namespace

extern "C" int hid_bridge_start(const unsigned char* const masked[3], const size_t lengths[3],
                                unsigned char mask) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    child = ::fork();
    if (child < 0)
        return 0;
    if (child == 0) {
        ::close(pair[0]);
        serve_device(pair[1], masked, lengths, mask);
    }
    ::close(pair[1]);
    sock = pair[0];
    fake::reset();
    fake::FakeDevice device;
    device.path = "fake-reader";
    device.lengths = {static_cast<uint16_t>(report_length), static_cast<uint16_t>(report_length),
                      static_cast<uint16_t>(report_length)};
    device_id = fake::add_device(device);
    fake::set_model(device_id, &forward);
    pump = std::thread(run_pump);
    return 1;
}

extern "C" void hid_bridge_cut_next_reply(void) {
    const char c = tag_cut;
    ::send(sock, &c, 1, 0);
}

extern "C" void hid_bridge_fault(const char* word) {
    const char c = std::strcmp(word, "overlong") == 0 ? tag_overlong : tag_no_fault;
    ::send(sock, &c, 1, 0);
}

extern "C" int hid_bridge_wait_unplugged(int limit_ms) {
    std::unique_lock<std::mutex> lock(mutex);
    return unplugged_cv.wait_for(lock, std::chrono::milliseconds(limit_ms),
                                 [] { return unplugged; })
               ? 1
               : 0;
}

extern "C" void hid_bridge_serve_line(int master, const unsigned char* const masked[3],
                                      const size_t lengths[3], unsigned char mask) {
    tolvex::emu::Device& device = *make_device(masked, lengths, mask);
    unsigned char bytes[256];
    for (;;) {
        const ssize_t got = ::read(master, bytes, sizeof bytes);
        if (got <= 0)
            return;
        device.receive(bytes, static_cast<size_t>(got));
        tolvex::emu::Reply reply;
        while (device.take_reply(reply)) {
            const std::vector<uint8_t>& b = reply.bytes;
            size_t n = b.size();
            // ESC "s", then blocks of ESC, number, length, data: the cut
            // falls 4 bytes before the end of the second block's data.
            if (b.size() > 8 && b[1] == 's') {
                const size_t second = 5 + b[4];
                if (second + 3 < b.size() && b[second + 2] > 4)
                    n = second + 3 + b[second + 2] - 4;
            }
            if (::write(master, b.data(), n) != static_cast<ssize_t>(n))
                return;
            if (n < b.size()) {
                ::tcdrain(master);
                usleep(50000);
                ::close(master); // the hang-up
                return;
            }
        }
    }
}

extern "C" void hid_bridge_stop(void) {
    if (sock < 0)
        return;
    fake::set_model(device_id, nullptr);
    ::shutdown(sock, SHUT_RDWR);
    pump.join();
    ::close(sock);
    sock = -1;
    int status = 0;
    ::waitpid(child, &status, 0);
    fake::uninstall();
}
