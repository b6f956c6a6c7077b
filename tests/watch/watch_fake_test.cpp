// The device watch (tolvex_watch_start / tolvex_watch_stop) over the fake
// device notices and the fake HID access: what is reported, once and in
// order, for arrivals, departures, bursts and lost notices, and the
// thread's start and end while notices keep coming.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/clock.h"
#include "tests/support/hid_os_fake.h"
#include "tests/support/watch_os_fake.h"
#include "tolvex.h"

namespace {

namespace hid_fake = tolvex::test::hid_fake;
namespace watch_fake = tolvex::test::watch_fake;
using tolvex::watch_os::Change;
using namespace std::chrono_literals;

struct Seen {
    int event;
    std::string path;
    std::string serial;
    std::string product;
    std::string id; // the entry's stable id

    bool operator==(const Seen& o) const {
        return event == o.event && path == o.path && serial == o.serial;
    }
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << (s.event == TOLVEX_ARRIVED ? "arrived "
                  : s.event == TOLVEX_LEFT  ? "left "
                                            : "? ")
              << s.path << " [" << s.serial << "]";
}

// What the callback was given, HID readers only: the serial ports of the
// machine the test runs on are reported at start too, and stay as they are.
class Recorder {
  public:
    static void TOLVEX_CALL callback(void* context, int event, const tolvex_device_info* info) {
        static_cast<Recorder*>(context)->add(event, *info);
    }

    void add(int event, const tolvex_device_info& info) {
        if (info.kind != TOLVEX_DEVICE_HID)
            return;
        if (on_event)
            on_event(event, info);
        std::lock_guard<std::mutex> lock(mu_);
        // info is the first member of an entry (tolvex.h).
        const auto& entry = reinterpret_cast<const tolvex_device_entry&>(info);
        seen_.push_back({event, info.path, info.serial_number, info.description, entry.id});
    }

    std::vector<Seen> seen() const {
        std::lock_guard<std::mutex> lock(mu_);
        return seen_;
    }
    size_t count() const {
        std::lock_guard<std::mutex> lock(mu_);
        return seen_.size();
    }
    // Waits (loosely bounded) for `n` events in all.
    bool wait_for(size_t n) const {
        return tolvex::test::wait_until([&] { return count() >= n; }, 5000ms);
    }

    std::function<void(int, const tolvex_device_info&)> on_event;

  private:
    mutable std::mutex mu_;
    std::vector<Seen> seen_;
};

hid_fake::FakeDevice reader(const std::string& path, const std::string& serial) {
    hid_fake::FakeDevice d;
    d.path = path;
    d.serial_number = serial;
    d.product = "card reader";
    return d;
}

Seen arrived(const std::string& path, const std::string& serial) {
    return {TOLVEX_ARRIVED, path, serial, "", ""};
}
Seen left(const std::string& path, const std::string& serial) {
    return {TOLVEX_LEFT, path, serial, "", ""};
}

class Watch : public ::testing::Test {
  protected:
    void SetUp() override {
        hid_fake::reset();
        watch_fake::reset();
    }
    void TearDown() override {
        tolvex_watch_stop();
        watch_fake::uninstall();
        hid_fake::uninstall();
    }

    // Notices are taken in order: once a marker posted behind the others
    // has come and gone, everything before it has been reported, and
    // nothing later is due.
    void settle(Recorder& r) {
        const hid_fake::DeviceId m = hid_fake::add_device(reader("marker", "m"));
        watch_fake::post(Change::arrived, TOLVEX_DEVICE_HID, "marker");
        ASSERT_TRUE(tolvex::test::wait_until([&] { return marks(r) == marks_ + 1; }, 5000ms));
        hid_fake::unplug(m);
        watch_fake::post(Change::left, TOLVEX_DEVICE_HID, "marker");
        ASSERT_TRUE(tolvex::test::wait_until([&] { return marks(r) == marks_ + 2; }, 5000ms));
        marks_ += 2;
    }
    static size_t marks(const Recorder& r) {
        size_t n = 0;
        for (const Seen& s : r.seen())
            n += s.path == "marker" ? 1 : 0;
        return n;
    }
    // What was seen, without the markers.
    std::vector<Seen> seen(const Recorder& r) {
        std::vector<Seen> out;
        for (const Seen& s : r.seen())
            if (s.path != "marker")
                out.push_back(s);
        return out;
    }
    size_t marks_ = 0;
};

TEST_F(Watch, StartReportsTheReadersPresentOnceAndOnlyReaders) {
    hid_fake::add_device(reader("hid-a", "A1"));
    hid_fake::FakeDevice other = reader("hid-mouse", "M");
    other.vendor_id = 0x046d;
    hid_fake::add_device(other);
    hid_fake::add_device(reader("hid-b", "B1"));

    Recorder r;
    ASSERT_EQ(tolvex_watch_start(&Recorder::callback, &r), 1);
    EXPECT_EQ(tolvex_watch_start(&Recorder::callback, &r), 0) << "a second watch started";
    ASSERT_TRUE(r.wait_for(2));
    settle(r);
    EXPECT_EQ(seen(r), (std::vector<Seen>{arrived("hid-a", "A1"), arrived("hid-b", "B1")}));
    EXPECT_EQ(r.seen()[0].product, "card reader");
    EXPECT_EQ(watch_fake::opens(), 1);

    tolvex_watch_stop();
    EXPECT_FALSE(watch_fake::is_open()) << "the source outlived the watch";
    tolvex_watch_stop(); // without a watch: nothing
    EXPECT_EQ(tolvex_watch_start(nullptr, nullptr), MSR_ERR_ARGUMENT);
}

TEST_F(Watch, ArrivalAndDepartureEachOnceWithTheArrivalsDescription) {
    Recorder r;
    ASSERT_EQ(tolvex_watch_start(&Recorder::callback, &r), 1);

    const hid_fake::DeviceId a = hid_fake::add_device(reader("hid-a", "A1"));
    watch_fake::post(Change::arrived, TOLVEX_DEVICE_HID, "hid-a");
    watch_fake::post(Change::arrived, TOLVEX_DEVICE_HID, "HID-A"); // the same, told twice
    // A notice for a node the listing does not show, and a departure of a
    // node never reported: nothing.
    watch_fake::post(Change::arrived, TOLVEX_DEVICE_HID, "hid-nowhere");
    watch_fake::post(Change::left, TOLVEX_DEVICE_HID, "hid-never");
    settle(r);
    hid_fake::unplug(a);
    watch_fake::post(Change::left, TOLVEX_DEVICE_HID, "hid-a");
    watch_fake::post(Change::left, TOLVEX_DEVICE_HID, "hid-a");
    settle(r);
    EXPECT_EQ(seen(r), (std::vector<Seen>{arrived("hid-a", "A1"), left("hid-a", "A1")}));
    EXPECT_EQ(seen(r)[1].product, "card reader") << "the departure lost the description";
    EXPECT_EQ(seen(r)[0].id, "hid-sn:A1");
    EXPECT_EQ(seen(r)[1].id, "hid-sn:A1");
}

// The same node comes back as another reader, and its departure's notice was
// lost: the one held leaves first.
TEST_F(Watch, ANodeThatComesBackAsAnotherReaderReportsTheOldOneLeft) {
    const hid_fake::DeviceId a = hid_fake::add_device(reader("hid-0", "A1"));
    Recorder r;
    ASSERT_EQ(tolvex_watch_start(&Recorder::callback, &r), 1);
    ASSERT_TRUE(r.wait_for(1));
    hid_fake::unplug(a);
    hid_fake::add_device(reader("hid-0", "B2"));
    watch_fake::post(Change::arrived, TOLVEX_DEVICE_HID, "hid-0");
    settle(r);
    EXPECT_EQ(seen(r), (std::vector<Seen>{arrived("hid-0", "A1"), left("hid-0", "A1"),
                                          arrived("hid-0", "B2")}));
}

TEST_F(Watch, LostNoticesCompareTheWholeListing) {
    const hid_fake::DeviceId a = hid_fake::add_device(reader("hid-a", "A1"));
    hid_fake::add_device(reader("hid-b", "B1"));
    Recorder r;
    ASSERT_EQ(tolvex_watch_start(&Recorder::callback, &r), 1);
    ASSERT_TRUE(r.wait_for(2));
    hid_fake::unplug(a);
    hid_fake::add_device(reader("hid-c", "C1"));
    watch_fake::lose_notices();
    settle(r);
    EXPECT_EQ(seen(r), (std::vector<Seen>{arrived("hid-a", "A1"), arrived("hid-b", "B1"),
                                          left("hid-a", "A1"), arrived("hid-c", "C1")}));
}

// 100 notices posted back to back, handed over in batches of several sizes:
// every one reported once, in the order of the notices.
TEST_F(Watch, ABurstOfAHundredNoticesIsReportedWholeAndInOrder) {
    for (int batch : {1, 7, tolvex::watch_os::max_events}) {
        SCOPED_TRACE("batch " + std::to_string(batch));
        hid_fake::reset();
        watch_fake::reset();
        watch_fake::set_batch(batch);
        Recorder r;
        ASSERT_EQ(tolvex_watch_start(&Recorder::callback, &r), 1);
        // The start's own look at the listing is over before the devices come.
        ASSERT_TRUE(tolvex::test::wait_until([] { return watch_fake::waiting() == 1; }));

        std::vector<Seen> want;
        std::vector<hid_fake::DeviceId> ids;
        // Listed last first, so that the order of the notices, not the
        // listing's, must show.
        for (int i = 49; i >= 0; --i)
            ids.insert(ids.begin(), hid_fake::add_device(reader("hid-" + std::to_string(i),
                                                                "S" + std::to_string(i))));
        for (int i = 0; i < 50; ++i) {
            watch_fake::post(Change::arrived, TOLVEX_DEVICE_HID,
                             ("hid-" + std::to_string(i)).c_str());
            want.push_back(arrived("hid-" + std::to_string(i), "S" + std::to_string(i)));
        }
        ASSERT_TRUE(r.wait_for(50)) << r.count() << " of 50 arrivals";
        for (int i = 0; i < 50; ++i) {
            const int k = (i * 7) % 50; // departures in another order
            hid_fake::unplug(ids[static_cast<size_t>(k)]);
            watch_fake::post(Change::left, TOLVEX_DEVICE_HID, ("hid-" + std::to_string(k)).c_str());
            want.push_back(left("hid-" + std::to_string(k), "S" + std::to_string(k)));
        }
        EXPECT_TRUE(r.wait_for(100)) << r.count() << " of 100 events";
        tolvex_watch_stop();
        EXPECT_EQ(r.seen(), want);
        EXPECT_EQ(watch_fake::queued(), 0);
    }
}

// Starts and stops while a device keeps coming and going: once stop has
// returned no callback runs; within each run a reader's arrivals and
// departures alternate, beginning with an arrival.
TEST_F(Watch, StartAndStopWhileNoticesKeepComing) {
    std::atomic<bool> done{false};
    std::thread churn([&] {
        for (int i = 0; !done.load(); ++i) {
            const std::string path = "hid-churn-" + std::to_string(i % 3);
            const hid_fake::DeviceId id = hid_fake::add_device(reader(path, "C"));
            watch_fake::post(Change::arrived, TOLVEX_DEVICE_HID, path.c_str());
            std::this_thread::yield();
            hid_fake::unplug(id);
            watch_fake::post(Change::left, TOLVEX_DEVICE_HID, path.c_str());
        }
    });
    std::atomic<int> late{0};
    std::atomic<bool> stopped{true};
    int events = 0;
    for (int run = 0; run < 40; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        Recorder r;
        r.on_event = [&](int, const tolvex_device_info&) {
            if (stopped.load())
                late.fetch_add(1);
        };
        stopped.store(false);
        ASSERT_EQ(tolvex_watch_start(&Recorder::callback, &r), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(run % 4));
        tolvex_watch_stop();
        stopped.store(true);
        std::map<std::string, int> last;
        for (const Seen& s : r.seen()) {
            int& prev = last[s.path];
            EXPECT_NE(prev == 0 ? TOLVEX_LEFT : prev, s.event) << s;
            prev = s.event;
        }
        events += static_cast<int>(r.count());
    }
    done.store(true);
    churn.join();
    EXPECT_EQ(late.load(), 0) << "callbacks after tolvex_watch_stop returned";
    EXPECT_FALSE(watch_fake::is_open());
    EXPECT_EQ(watch_fake::opens(), 40);
    RecordProperty("events", events);
}

TEST_F(Watch, StopFromInsideTheCallbackEndsTheWatchAfterIt) {
    for (const char* p : {"hid-a", "hid-b", "hid-c"})
        hid_fake::add_device(reader(p, p));
    Recorder r;
    std::atomic<int> start_inside{-1};
    r.on_event = [&](int, const tolvex_device_info&) {
        start_inside.store(tolvex_watch_start(&Recorder::callback, &r));
        tolvex_watch_stop();
    };
    ASSERT_EQ(tolvex_watch_start(&Recorder::callback, &r), 1);
    ASSERT_TRUE(tolvex::test::wait_until([] { return !watch_fake::is_open(); }, 5000ms))
        << "the watch did not end after a stop from its callback";
    EXPECT_EQ(r.count(), 1u) << "callbacks came after the stop";
    EXPECT_EQ(start_inside.load(), 0);

    // A start from the host collects the ended thread and runs anew.
    Recorder again;
    ASSERT_EQ(tolvex_watch_start(&Recorder::callback, &again), 1);
    EXPECT_TRUE(again.wait_for(3));
    tolvex_watch_stop();
}

TEST_F(Watch, WithoutNoticesTheWatchSleepsInItsWait) {
    hid_fake::add_device(reader("hid-a", "A1"));
    Recorder r;
    ASSERT_EQ(tolvex_watch_start(&Recorder::callback, &r), 1);
    ASSERT_TRUE(r.wait_for(1));
    ASSERT_TRUE(tolvex::test::wait_until([] { return watch_fake::waiting() == 1; }));
    const int waits = watch_fake::waits();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(watch_fake::waits(), waits) << "the watch waits again without a notice";
    EXPECT_EQ(watch_fake::waiting(), 1);
}

TEST_F(Watch, ASourceThatCannotOpenStartsNothing) {
    watch_fake::fail_open(true);
    Recorder r;
    EXPECT_EQ(tolvex_watch_start(&Recorder::callback, &r), 0);
    watch_fake::fail_open(false);
    EXPECT_EQ(tolvex_watch_start(&Recorder::callback, &r), 1);
    tolvex_watch_stop();
    EXPECT_EQ(watch_fake::opens(), 1);
}

} // namespace
