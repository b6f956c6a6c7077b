// The device watch against real kernel devices: a static program run inside
// the test VM on the full kernel (run-vm.sh --kernel full). Three readers
// come and go: the HID reader as a USB gadget on dummy_udc.0 (usbhid,
// hidraw), the serial reader as a USB gadget on dummy_udc.1 (cdc-acm,
// /dev/ttyACMN) and the HID reader on uhid. Each is pulled out and plugged
// in again 50 times while tolvex_watch_start runs: every departure and
// arrival must be reported once, in order, for that reader only, soon after
// the kernel's own uevent, which the program reads on a netlink socket of
// its own beside the library's. Descriptors, threads and memory stay flat.
//
// Prints the delay from the kernel's uevent to the callback, median and
// maximum, for each reader ("watch delay ...").
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api/watch_uevent.h"
#include "base/reader_ids.h"
#include "emu/hid_framing.h"
#include "emu/uhid_linux.h"
#include "emu/usb_gadget_linux.h"
#include "tests/cards/card_cases.h"
#include "tests/support/process_counts.h"
#include "tolvex.h"

namespace {

using Clock = std::chrono::steady_clock;
using tolvex::watch_os::Change;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

template <class F> bool eventually(F f, int limit_ms) {
    const Clock::time_point start = Clock::now();
    while (!f()) {
        if (ms_between(start, Clock::now()) >= limit_ms)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The kernel's uevents for the readers' nodes, as they come, with the time
// each was read.
class KernelUevents {
  public:
    struct Seen {
        Change change;
        std::string node;
        Clock::time_point at;
    };

    KernelUevents() {
        sock_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
        sockaddr_nl addr{};
        addr.nl_family = AF_NETLINK;
        addr.nl_groups = 1; // the kernel's own
        const int room = 1 << 20;
        setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        ok_ = sock_ >= 0 && bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        stop_ = eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    ~KernelUevents() {
        const uint64_t one = 1;
        (void)!write(stop_, &one, sizeof one);
        thread_.join();
        close(sock_);
        close(stop_);
    }
    bool ok() const { return ok_; }
    std::vector<Seen> seen() const {
        std::lock_guard<std::mutex> lock(mu_);
        return seen_;
    }

  private:
    void run() {
        static char buf[16384];
        for (;;) {
            pollfd fds[2] = {{sock_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0)
                continue;
            if (fds[1].revents != 0)
                return;
            const ssize_t n = recv(sock_, buf, sizeof buf, 0);
            const Clock::time_point at = Clock::now();
            tolvex::watch_os::Event e;
            if (n > 0 && tolvex::watch_os::parse_uevent(buf, static_cast<size_t>(n),
                                                        tolvex::reader_vendor_id,
                                                        tolvex::reader_product_id, &e)) {
                std::lock_guard<std::mutex> lock(mu_);
                seen_.push_back({e.change, e.node, at});
            }
        }
    }

    int sock_ = -1;
    int stop_ = -1;
    bool ok_ = false;
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<Seen> seen_;
};

// What the watch reported, with the time of each callback.
struct Reported {
    int event;
    int kind;
    std::string path;
    std::string serial;
    Clock::time_point at;
};

class Watched {
  public:
    static void TOLVEX_CALL callback(void* context, int event, const tolvex_device_info* info) {
        Watched* w = static_cast<Watched*>(context);
        std::lock_guard<std::mutex> lock(w->mu_);
        w->seen_.push_back({event, info->kind, info->path, info->serial_number, Clock::now()});
    }
    std::vector<Reported> seen() const {
        std::lock_guard<std::mutex> lock(mu_);
        return seen_;
    }
    size_t count() const {
        std::lock_guard<std::mutex> lock(mu_);
        return seen_.size();
    }
    bool wait_for(size_t n, int limit_ms = 8000) const {
        return eventually([&] { return count() >= n; }, limit_ms);
    }

  private:
    mutable std::mutex mu_;
    std::vector<Reported> seen_;
};

// The three readers, made once for the program.
struct Readers {
    tolvex::emu::Device hid_device;
    tolvex::emu::HidFraming hid_framing{hid_device};
    tolvex::emu::UsbHidServer usb_hid{hid_framing};
    tolvex::emu::Device acm_device;
    tolvex::emu::UsbSerialServer usb_serial{acm_device};
    tolvex::emu::Device uhid_device;
    tolvex::emu::HidFraming uhid_framing{uhid_device};
    tolvex::emu::UhidServer uhid{uhid_framing};
    bool started = false;

    Readers() {
        started = usb_hid.start("dummy_udc.0") && usb_serial.start("dummy_udc.1") && uhid.start();
        if (!started)
            std::fprintf(stderr, "readers: %s | %s | %s\n", usb_hid.error().c_str(),
                         usb_serial.error().c_str(), uhid.error().c_str());
    }
};

Readers& readers() {
    static Readers r;
    return r;
}

struct Rig {
    const char* what;
    int kind;
    std::string serial;
    std::function<bool()> unplug;
    std::function<bool()> replug;
};

std::vector<Rig> rigs() {
    Readers& r = readers();
    return {
        {"USB HID gadget", TOLVEX_DEVICE_HID, tolvex::emu::usb_hid_identity().serial_number,
         [&r] { return r.usb_hid.unplug(); }, [&r] { return r.usb_hid.replug(); }},
        {"USB serial gadget", TOLVEX_DEVICE_SERIAL,
         tolvex::emu::usb_serial_identity().serial_number, [&r] { return r.usb_serial.unplug(); },
         [&r] { return r.usb_serial.replug(); }},
        {"uhid", TOLVEX_DEVICE_HID, "tolvex-emu", [&r] { return r.uhid.unplug(); },
         [&r] { return r.uhid.replug(); }},
    };
}

size_t reports_of(const std::vector<Reported>& all, size_t from, int event, const Rig& rig) {
    size_t n = 0;
    for (size_t i = from; i < all.size(); ++i)
        n += all[i].event == event && all[i].kind == rig.kind && all[i].serial == rig.serial;
    return n;
}

TEST(WatchVm, EveryArrivalAndDepartureOnceInOrderSoonAfterTheKernels) {
    ASSERT_TRUE(readers().started);
    // The readers' nodes are there before the watch starts.
    for (const Rig& rig : rigs())
        ASSERT_TRUE(eventually(
            [&] {
                std::vector<tolvex_device_info> all(64);
                const int n = tolvex_list_devices(all.data(), 64);
                for (int i = 0; i < n && i < 64; ++i)
                    if (all[i].kind == rig.kind && rig.serial == all[i].serial_number)
                        return true;
                return false;
            },
            8000))
            << rig.what << " not listed";
    KernelUevents kernel;
    ASSERT_TRUE(kernel.ok());
    Watched watched;
    ASSERT_EQ(tolvex_watch_start(&Watched::callback, &watched), 1);
    const int listed = tolvex_list_devices(nullptr, 0);
    ASSERT_TRUE(watched.wait_for(static_cast<size_t>(listed)));
    for (const Rig& rig : rigs())
        EXPECT_EQ(reports_of(watched.seen(), 0, TOLVEX_ARRIVED, rig), 1u) << rig.what;

    const long fds = tolvex::test::open_descriptors();
    const long threads = tolvex::test::settled_threads();
    const long rss = tolvex::test::resident_kb();
    for (const Rig& rig : rigs()) {
        SCOPED_TRACE(rig.what);
        const size_t from = watched.count();
        for (int cycle = 0; cycle < 50; ++cycle) {
            SCOPED_TRACE("cycle " + std::to_string(cycle));
            ASSERT_TRUE(rig.unplug());
            ASSERT_TRUE(eventually(
                [&] {
                    return reports_of(watched.seen(), from, TOLVEX_LEFT, rig) ==
                           static_cast<size_t>(cycle + 1);
                },
                8000))
                << "no departure reported";
            ASSERT_TRUE(rig.replug());
            ASSERT_TRUE(eventually(
                [&] {
                    return reports_of(watched.seen(), from, TOLVEX_ARRIVED, rig) ==
                           static_cast<size_t>(cycle + 1);
                },
                8000))
                << "no arrival reported";
        }
        // A little time for anything reported twice to show.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::vector<Reported> all = watched.seen();
        const std::vector<KernelUevents::Seen> uevents = kernel.seen();
        ASSERT_EQ(all.size() - from, 100u) << "other reports than this reader's, or doubles";
        std::vector<double> delays;
        for (size_t i = from; i < all.size(); ++i) {
            const Reported& r = all[i];
            EXPECT_EQ(r.event, (i - from) % 2 == 0 ? TOLVEX_LEFT : TOLVEX_ARRIVED) << i - from;
            EXPECT_EQ(r.kind, rig.kind);
            EXPECT_EQ(r.serial, rig.serial);
            // The kernel's uevent for the node, of the same change, nearest
            // the report: the program's own socket and the library's get the
            // same message, and on the VM's one processor either thread may
            // read it first (the library's first counts as no delay).
            const Change want = r.event == TOLVEX_LEFT ? Change::left : Change::arrived;
            const KernelUevents::Seen* k = nullptr;
            for (const KernelUevents::Seen& u : uevents)
                if (u.node == r.path && u.change == want &&
                    (k == nullptr ||
                     std::abs(ms_between(u.at, r.at)) < std::abs(ms_between(k->at, r.at))))
                    k = &u;
            if (k == nullptr) {
                ADD_FAILURE() << "no kernel uevent for the report of " << r.path;
                continue;
            }
            const double delay = std::max(0.0, ms_between(k->at, r.at));
            if (delay > 100 || ms_between(k->at, r.at) < -100)
                std::printf("watch: %s %s %zu: %.1f ms from the kernel's uevent\n", rig.what,
                            r.event == TOLVEX_LEFT ? "left" : "arrived", i - from,
                            ms_between(k->at, r.at));
            delays.push_back(delay);
        }
        ASSERT_FALSE(delays.empty());
        std::sort(delays.begin(), delays.end());
        const double median = delays[delays.size() / 2];
        const double most = delays.back();
        std::printf("watch delay %s: median %.1f ms, max %.1f ms (%zu events)\n", rig.what, median,
                    most, delays.size());
        EXPECT_LT(most, 250.0);
    }
    EXPECT_EQ(tolvex::test::open_descriptors(), fds);
    EXPECT_EQ(tolvex::test::settled_threads(), threads);
    const long grown = tolvex::test::resident_kb() - rss;
    std::printf("watch: resident memory %+ld kB after 150 cycles\n", grown);
    EXPECT_LT(grown, 512);
    tolvex_watch_stop();
}

// The reader's node as the listing gives it now, "" when not listed.
std::string listed_name(const char* id) {
    std::vector<tolvex_device_entry> all(64);
    const int n = tolvex_list_device_entries(all.data(), 64);
    for (int i = 0; i < n && i < 64; ++i)
        if (std::strcmp(all[static_cast<size_t>(i)].id, id) == 0)
            return all[static_cast<size_t>(i)].info.name;
    return "";
}

void with_sample_card(tolvex::emu::Device& d) {
    d.power_on();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(
            tolvex::emu::track_from_text(i + 1, tolvex::test::kCardText[i], d.card().tracks[i]));
    d.settings().card_present = true;
}

// A link on a USB reader, the reader pulled out and plugged in again while
// its old node is still held (so the kernel gives it a new one):
// tolvex_reopen finds it there by its serial number, and a card reads
// through the same link.
TEST(WatchVm, AReopenedLinkReadsTheCardOnTheReadersNewNode) {
    ASSERT_TRUE(readers().started);
    Readers& r = readers();
    struct Case {
        const char* what;
        std::string id;
        std::function<bool()> unplug, replug;
        std::function<void(const std::function<void(tolvex::emu::Device&)>&)> with_device;
    };
    const Case cases[] = {
        {"USB HID gadget", "hid-sn:" + tolvex::emu::usb_hid_identity().serial_number,
         [&r] { return r.usb_hid.unplug(); }, [&r] { return r.usb_hid.replug(); },
         [&r](const std::function<void(tolvex::emu::Device&)>& f) { r.usb_hid.with_device(f); }},
        {"USB serial gadget", "serial-sn:" + tolvex::emu::usb_serial_identity().serial_number,
         [&r] { return r.usb_serial.unplug(); }, [&r] { return r.usb_serial.replug(); },
         [&r](const std::function<void(tolvex::emu::Device&)>& f) { r.usb_serial.with_device(f); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(eventually([&] { return !listed_name(c.id.c_str()).empty(); }, 8000));
        c.with_device(with_sample_card);
        tolvex_link* link = nullptr;
        char error[256];
        ASSERT_EQ(tolvex_open(c.id.c_str(), 9600, &link, error, sizeof error), MSR_OK) << error;
        char before[TOLVEX_NAME_SIZE];
        tolvex_link_device(link, before, sizeof before);

        // The old node held open across the replug, so that the kernel gives
        // the reader another (the library lets go of it on the unplug).
        const std::string old_node = std::strncmp(before, "HID:", 4) == 0 ? before + 4 : before;
        const int held = open(old_node.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(held, 0) << old_node;
        ASSERT_TRUE(c.unplug());
        ASSERT_TRUE(eventually([&] { return listed_name(c.id.c_str()).empty(); }, 8000));
        EXPECT_NE(tolvex_comm_test(link), MSR_OK);
        ASSERT_TRUE(c.replug());
        const Clock::time_point start = Clock::now();
        ASSERT_EQ(tolvex_reopen(link, 10000), MSR_OK);
        std::printf("reopen %s: %.0f ms after the replug\n", c.what,
                    ms_between(start, Clock::now()));
        char after[TOLVEX_NAME_SIZE];
        tolvex_link_device(link, after, sizeof after);
        close(held);
        EXPECT_STRNE(before, after) << "the reader came back on its old node";
        EXPECT_EQ(listed_name(c.id.c_str()), after);

        c.with_device(with_sample_card);
        char t[3][MSR_TRACK_TEXT_SIZE] = {};
        ASSERT_EQ(tolvex_read(link, 10000, t[0], t[1], t[2]), MSR_OK);
        for (int i = 0; i < 3; ++i)
            EXPECT_STREQ(t[i], tolvex::test::kCardText[i]);
        tolvex_close(link);
    }
}

} // namespace
