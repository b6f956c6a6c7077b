// `tolvex doctor` over a fake of its OS seam and of the library's trial
// opens: each fault a table row, with the sentence it must give. The faults
// a pseudo-terminal can show for real (a mode that denies the user, a port
// held open, another baud rate, no such port) are also seeded against the
// emulator by run-doctor-test.sh; the HID rows (no rule, a rule that does
// not match, a rule not applied) and the system-wide ones are held here.
#include "cli/doctor.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace tolvex::cli::doctor;

const char rule_text[] = "# the project's rule\n"
                         "SUBSYSTEM==\"hidraw\", KERNELS==\"????:0801:0003.*\", TAG+=\"uaccess\", "
                         "GROUP=\"plugdev\", MODE=\"0660\"\n";

struct FakeOs : Os {
    std::map<std::string, Node> nodes;
    User who;
    std::vector<Process> running;
    std::vector<Rule> installed;
    bool udev = true;
    Node node(const std::string& path) override {
        auto it = nodes.find(path);
        return it == nodes.end() ? Node{} : it->second;
    }
    User user() override { return who; }
    std::vector<Process> grabbers() override { return running; }
    std::vector<Rule> rules() override { return installed; }
    bool has_udev() override { return udev; }
    std::string library_file() override { return "/usr/lib/x86_64-linux-gnu/libtolvex.so.2.0.0"; }
    OpenFailure classify(int e) override {
        switch (e) {
        case 13:
            return OpenFailure::denied;
        case 16:
            return OpenFailure::busy;
        case 2:
            return OpenFailure::missing;
        default:
            return e == 0 ? OpenFailure::none : OpenFailure::other;
        }
    }
};

struct FakeProber : Prober {
    std::vector<std::pair<std::string, bool>> present;
    std::map<std::string, int> open_error;      // name -> errno of a failed open
    std::map<std::string, unsigned> answers_at; // name -> the one rate it answers at (0: any)
    std::string version = "2.0.0";
    Trial probe(const std::string& name, unsigned baud) override {
        Trial t;
        auto e = open_error.find(name);
        if (e != open_error.end()) {
            t.os_error = e->second;
            t.open_text = "open " + name + ": failed";
            return t;
        }
        t.opened = true;
        auto a = answers_at.find(name);
        if (a != answers_at.end() && (a->second == 0 || a->second == baud)) {
            t.answers = true;
            t.model = "3";
            t.firmware = "EMU-2.00";
        }
        return t;
    }
    std::vector<std::pair<std::string, bool>> devices() override { return present; }
    std::string library_text() override { return "Tolvex v2.0"; }
    std::string library_version() override { return version; }
};

Node char_node(const std::string& path, const std::string& owner, const std::string& group,
               unsigned mode) {
    Node n;
    n.exists = true;
    n.path = path;
    n.has_modes = true;
    n.owner = owner;
    n.group = group;
    n.mode = mode;
    n.holders_known = true;
    return n;
}

User alice(std::vector<std::string> groups, std::vector<std::string> member_of = {}) {
    User u;
    u.name = "alice";
    u.groups = std::move(groups);
    u.member_of = member_of.empty() ? u.groups : std::move(member_of);
    u.groups_known = true;
    return u;
}

struct Row {
    const char* what;
    void (*seed)(FakeOs&, FakeProber&);
    const char* port;
    bool ready;
    const char* sentence; // the text must hold it
};

const char hid_node[] = "/dev/hidraw3";
const char hid_name[] = "HID:/dev/hidraw3";

void hid_reader(FakeOs& os, FakeProber& p, const std::string& group, unsigned mode) {
    Node n = char_node(hid_node, "root", group, mode);
    n.hid_name = "0003:0801:0003.0007";
    os.nodes[hid_node] = n;
    p.present = {{hid_name, true}};
    p.open_error[hid_name] = 13;
}

const Row rows[] = {
    {"a serial port of a group the user is not in",
     [](FakeOs& os, FakeProber& p) {
         os.nodes["/dev/ttyUSB0"] = char_node("/dev/ttyUSB0", "root", "dialout", 0660);
         os.who = alice({"alice", "users"});
         p.open_error["/dev/ttyUSB0"] = 13;
     },
     "/dev/ttyUSB0", false,
     "/dev/ttyUSB0 is root:dialout 0660 and alice is not in dialout (groups: alice, users): "
     "sudo usermod -aG dialout alice, then log in again."},
    {"added to the group after this login began",
     [](FakeOs& os, FakeProber& p) {
         os.nodes["/dev/ttyUSB0"] = char_node("/dev/ttyUSB0", "root", "dialout", 0660);
         os.who = alice({"alice"}, {"alice", "dialout"});
         p.open_error["/dev/ttyUSB0"] = 13;
     },
     "/dev/ttyUSB0", false, "alice was added to dialout after this login began: log in again"},
    {"a port held open by another program",
     [](FakeOs& os, FakeProber& p) {
         Node n = char_node("/dev/ttyACM0", "root", "dialout", 0660);
         n.holders = {{4242, "minicom"}};
         os.nodes["/dev/ttyACM0"] = n;
         p.open_error["/dev/ttyACM0"] = 16;
     },
     "/dev/ttyACM0", false,
     "/dev/ttyACM0 is held by minicom (pid 4242): close it (or end it: kill 4242)"},
    {"a device at another baud rate",
     [](FakeOs& os, FakeProber& p) {
         os.nodes["/dev/ttyUSB0"] = char_node("/dev/ttyUSB0", "root", "dialout", 0660);
         p.answers_at["/dev/ttyUSB0"] = 38400;
     },
     "/dev/ttyUSB0", false,
     "/dev/ttyUSB0 does not answer at 9600 baud but does at 38400: use --baud 38400"},
    {"a port where nothing answers",
     [](FakeOs& os, FakeProber&) {
         os.nodes["/dev/ttyS0"] = char_node("/dev/ttyS0", "root", "dialout", 0660);
     },
     "/dev/ttyS0", false,
     "/dev/ttyS0 opens but does not answer at 9600 baud, nor at any other common rate"},
    {"a name that is not there", [](FakeOs&, FakeProber&) {}, "/dev/ttyUSB9", false,
     "/dev/ttyUSB9 is not present"},
    {"no reader at all", [](FakeOs&, FakeProber&) {}, "auto", false,
     "No serial port or HID reader is present: plug the reader in"},
    {"a HID reader and no udev rule",
     [](FakeOs& os, FakeProber& p) { hid_reader(os, p, "root", 0600); }, "auto", false,
     "/dev/hidraw3 is root:root 0600 and the udev rule 70-tolvex.rules is not installed"},
    {"a HID reader the installed rule does not match",
     [](FakeOs& os, FakeProber& p) {
         hid_reader(os, p, "root", 0600);
         os.installed = {{"/etc/udev/rules.d/70-tolvex.rules",
                          "SUBSYSTEM==\"hidraw\", KERNELS==\"????:0801:0002.*\", "
                          "GROUP=\"plugdev\", MODE=\"0660\"\n"}};
     },
     "auto", false,
     "The installed rule /etc/udev/rules.d/70-tolvex.rules does not match this reader (its HID "
     "name is 0003:0801:0003.0007)"},
    {"a HID reader whose rule udev has not applied",
     [](FakeOs& os, FakeProber& p) {
         hid_reader(os, p, "root", 0600);
         os.installed = {{"/usr/lib/udev/rules.d/70-tolvex.rules", rule_text}};
     },
     "HID", false,
     "The rule /usr/lib/udev/rules.d/70-tolvex.rules matches this reader, but /dev/hidraw3 is "
     "root:root 0600: udev has not applied it yet"},
    {"a HID reader, the rule applied, the user not in plugdev",
     [](FakeOs& os, FakeProber& p) {
         hid_reader(os, p, "plugdev", 0660);
         os.installed = {{"/usr/lib/udev/rules.d/70-tolvex.rules", rule_text}};
         os.who = alice({"alice"});
     },
     hid_name, false,
     "/dev/hidraw3 is root:plugdev 0660 and alice is not in plugdev (groups: alice): sudo "
     "usermod -aG plugdev alice"},
    {"ModemManager running",
     [](FakeOs& os, FakeProber& p) {
         os.running = {{812, "ModemManager"}};
         p.answers_at["/dev/ttyACM0"] = 0;
         os.nodes["/dev/ttyACM0"] = char_node("/dev/ttyACM0", "root", "dialout", 0660);
     },
     "/dev/ttyACM0", true, "ModemManager (pid 812) is running"},
    {"brltty running",
     [](FakeOs& os, FakeProber&) {
         os.running = {{77, "brltty"}};
     },
     "/dev/ttyUSB0", false, "brltty (pid 77) is running, and it takes USB serial adapters"},
    {"a library of another version",
     [](FakeOs& os, FakeProber& p) {
         p.version = "2.1.0";
         p.answers_at["/dev/ttyUSB0"] = 0;
         os.nodes["/dev/ttyUSB0"] = char_node("/dev/ttyUSB0", "root", "dialout", 0660);
     },
     "/dev/ttyUSB0", true,
     "The library found, Tolvex v2.0 2.1.0 (/usr/lib/x86_64-linux-gnu/libtolvex.so.2.0.0), is "
     "not this tool's version 2.0.0"},
    {"a healthy reader",
     [](FakeOs& os, FakeProber& p) {
         p.answers_at["/dev/ttyUSB0"] = 0;
         os.nodes["/dev/ttyUSB0"] = char_node("/dev/ttyUSB0", "root", "dialout", 0660);
     },
     "/dev/ttyUSB0", true, "/dev/ttyUSB0: ready: model 3, firmware EMU-2.00, at 9600 baud."},
};

TEST(Doctor, EachFaultGivesItsSentence) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        FakeOs os;
        FakeProber p;
        row.seed(os, p);
        Request r;
        r.port = row.port;
        r.tool_version = "2.0.0";
        const Report rep = run(r, os, p);
        const std::string t = text(rep);
        EXPECT_NE(t.find(row.sentence), std::string::npos) << t;
        EXPECT_EQ(rep.ready(), row.ready) << t;
        const tolvex::cli::Json doc = document(rep);
        EXPECT_EQ(doc["ok"].get<bool>(), row.ready);
        EXPECT_EQ(doc["exit_code"].get<int>(), row.ready ? 0 : 5);
    }
}

TEST(Doctor, EachFindingIsOneSentence) {
    for (const Row& row : rows) {
        FakeOs os;
        FakeProber p;
        row.seed(os, p);
        Request r;
        r.port = row.port;
        r.tool_version = "2.0.0";
        const Report rep = run(r, os, p);
        std::vector<Finding> all = rep.general;
        for (const DeviceReport& d : rep.devices)
            all.insert(all.end(), d.findings.begin(), d.findings.end());
        for (const Finding& f : all) {
            SCOPED_TRACE(f.sentence);
            ASSERT_FALSE(f.sentence.empty());
            EXPECT_EQ(f.sentence.back(), '.');
            EXPECT_EQ(f.sentence.find(". "), std::string::npos);
            EXPECT_EQ(f.sentence.find('\n'), std::string::npos);
        }
    }
}

} // namespace
