// One read, from the device to every output: each track passes through the
// card library once. The program is linked with every function of the card
// library's tolvex::card core wrapped (parsing, masking, detection, the
// read's view; -Wl,--wrap, the list in CMakeLists.txt; the card image's hex
// and text helpers are formatting, not counted), and counts the calls that
// come from outside the library on this thread; a call the library makes inside such a call is
// not counted, nor the emulator's own, which serves the reader on a thread
// of its own. One read, shown as the text lines, the JSON documents (masked
// and whole) and the page's document, must enter it once: the pass that
// makes the read's view of its three tracks. A formatter that parsed or
// masked a track again would count.
#include "cli/command.h"
#include "cli/serve_device.h"
#include "tests/support/serial_rig.h"

#include "card/format_detect.h"
#include "card/iso.h"
#include "card/track_view.h"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <atomic>

#include <string>
#include <thread>

namespace {

using namespace tolvex;

thread_local int depth = 0;
std::thread::id counted_thread;
int entries = 0;

// A call into the card library: counted when it comes from outside it.
struct Entry {
    Entry() {
        if (depth++ == 0 && std::this_thread::get_id() == counted_thread)
            ++entries;
    }
    ~Entry() { --depth; }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
};

} // namespace

// __wrap_NAME counts and calls __real_NAME, the function itself.
#define COUNTED(ret, name, mangled, params, args)                                                  \
    ret real_##name params asm("__real_" mangled);                                                 \
    ret wrap_##name params asm("__wrap_" mangled);                                                 \
    ret wrap_##name params {                                                                       \
        const Entry e;                                                                             \
        return real_##name args;                                                                   \
    }

#define STR "NSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"

COUNTED(std::optional<card::IsoFields>, parse_iso, "_ZN6tolvex4card9parse_isoEiRK" STR "b",
        (int t, const std::string& s, bool b), (t, s, b))
COUNTED(std::optional<card::AamvaFields>, parse_aamva, "_ZN6tolvex4card11parse_aamvaEiRK" STR "b",
        (int t, const std::string& s, bool b), (t, s, b))
COUNTED(std::string, masked_text, "_ZN6tolvex4card11masked_textEiRK" STR,
        (int t, const std::string& s), (t, s))
COUNTED(std::string, aamva_masked_text, "_ZN6tolvex4card17aamva_masked_textEiRK" STR,
        (int t, const std::string& s), (t, s))
COUNTED(std::string, masked_by_content, "_ZN6tolvex4card17masked_by_contentERK" STR "S8_",
        (const std::string& s, const std::string& m), (s, m))
COUNTED(std::string, mask_pan, "_ZN6tolvex4card8mask_panERK" STR, (const std::string& s), (s))
COUNTED(std::vector<bool>, hidden_raw_bits, "_ZN6tolvex4card15hidden_raw_bitsEiRKSt6vectorIhSaIhEE",
        (int t, const std::vector<uint8_t>& r), (t, r))
COUNTED(std::string, masked_hex,
        "_ZN6tolvex4card10masked_hexB5cxx11ERKSt6vectorIhSaIhEERKS1_IbSaIbEEPKc",
        (const std::vector<uint8_t>& r, const std::vector<bool>& h, const char* sep), (r, h, sep))
COUNTED(void, detect_format, "_ZN6tolvex4card13detect_formatEPKhmRNS0_12DetectResultE",
        (const uint8_t* d, size_t n, card::DetectResult& out), (d, n, out))
COUNTED(int, describe, "_ZN6tolvex4card8describeERKNS0_15DetectCandidateEPcm",
        (const card::DetectCandidate& c, char* out, size_t n), (c, out, n))
COUNTED(std::vector<card::DigitRun>, account_number_runs,
        "_ZN6tolvex4card19account_number_runsERK" STR, (const std::string& s), (s))
COUNTED(bool, luhn_ok, "_ZN6tolvex4card7luhn_okERK" STR, (const std::string& s), (s))
COUNTED(bool, licence_issuer, "_ZN6tolvex4card14licence_issuerERK" STR, (const std::string& s), (s))
COUNTED(void, aligned_bits, "_ZN6tolvex4card12aligned_bitsEPKhmNS0_9DirectionEiPh",
        (const uint8_t* d, size_t n, card::Direction dir, int start, uint8_t out[256]),
        (d, n, dir, start, out))
COUNTED(std::vector<card::Reading>, readings, "_ZN6tolvex4card8readingsERKSt6vectorIhSaIhEE",
        (const std::vector<uint8_t>& r), (r))
COUNTED(card::CardView, view_card, "_ZN6tolvex4card9view_cardERA3_KNS0_11TrackSourceE",
        (const card::TrackSource (&t)[3]), (t))

namespace {

struct RigLink : cli::Link {
    cli::Device device;
    cli::Device& open() override {
        if (device.link == nullptr)
            device.open(test::rig_port(), 9600);
        return device;
    }
};

class TrackOnce : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string error;
        ASSERT_TRUE(test::rig_start(error)) << error;
    }
    static void TearDownTestSuite() { test::rig_stop(); }
    void SetUp() override {
        counted_thread = std::this_thread::get_id();
        ASSERT_TRUE(test::rig_control("power-on"));
        ASSERT_TRUE(test::rig_control("card-present on"));
    }
};

struct Case {
    const char* card;  // under the source tree
    bool raw;          // a raw read
    const char* whole; // in the whole outputs only
    const char* shown; // in every output (masked where whole is not)
};

// The sample card (ISO layouts), a licence (AAMVA layouts), and bits that
// decode only in a format found from them (a backward swipe).
const Case cases[] = {
    {"examples/sample-card.json", false, "4000001234567899", "400000******7899"},
    {"examples/sample-card.json", true, "4000001234567899", "400000******7899"},
    {"tests/data/cards/licence.json", true, "19900115", "636023**********"},
    {"tests/data/cards/backward-swipe.json", true, "4000001234567899", "400000******7899"},
};

// `tolvex read` around the rig's reader, as main.cpp runs it: what it shows
// is both its text and its JSON document, each made from the one read.
struct RigConsole : cli::Console {
    RigLink reader;
    cli::Settings given_settings;
    std::atomic<bool> stop{false};
    std::string out;
    const cli::Settings& settings() const override { return given_settings; }
    cli::Link& link() override { return reader; }
    cli::Link& link_to(const std::string&) override { return reader; }
    cli::Wait wait() override {
        cli::Wait w;
        w.timeout_s = 5;
        return w;
    }
    const std::atomic<bool>& interrupted() const override { return stop; }
    bool given(const std::string&) const override { return false; }
    void show(const std::string& text, const cli::Json& doc) override {
        out += text + cli::dump(doc);
    }
    void finish_prompt() override {}
};

// The entries of one `tolvex read ARGS` (the table's command, parsed as the
// command line gives it): its text and its document land in `out`.
int command_line_read(const std::string& args, std::string& out) {
    const cli::CommandEntry* entry = cli::command_table().find("read");
    EXPECT_NE(entry, nullptr);
    if (entry == nullptr)
        return -1;
    std::unique_ptr<cli::Command> read = entry->make();
    CLI::App app;
    CLI::App* sub = app.add_subcommand("read");
    read->add_options(*sub);
    app.parse("read " + args, false);
    RigConsole console;
    entries = 0;
    EXPECT_EQ(read->run(console), 0);
    const int n = entries;
    out += console.out;
    return n;
}

TEST_F(TrackOnce, OneReadEntersTheCardLibraryOnceForEveryOutput) {
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.card) + (c.raw ? " raw" : " text"));
        ASSERT_TRUE(test::rig_control(std::string("card ") + TOLVEX_SOURCE_DIR "/" + c.card));
        const std::string raw = c.raw ? " --raw" : "";
        std::string out;
        for (const std::string args : {"--iso", "--iso --show-pan", ""})
            EXPECT_EQ(command_line_read(args + raw, out), 1)
                << "the text lines and the JSON document of `read " << args << raw << "`";
        EXPECT_NE(out.find(c.whole), std::string::npos);
        EXPECT_NE(out.find(c.shown), std::string::npos);

        serve::DeviceConfig config;
        config.port = test::rig_port();
        config.timeout_s = 5;
        serve::DeviceService page(config, cli::command_table());
        entries = 0;
        const std::string doc = page.run("", "read", c.raw ? R"({"raw": true})" : "{}").body;
        EXPECT_EQ(entries, 1) << "the page's document of one read";
        EXPECT_NE(doc.find(c.whole), std::string::npos) << doc;
        EXPECT_NE(doc.find(c.shown), std::string::npos) << doc;
        EXPECT_NE(doc.find("\"text_masked\""), std::string::npos) << doc;
    }
}

} // namespace
