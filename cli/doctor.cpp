#include "cli/doctor.h"

#include "tolvex.h"

#include <algorithm>
#include <cstdio>
#include <regex>

namespace tolvex::cli::doctor {

namespace {

// The rates a reader's serial port is commonly set to, tried when the
// given one gets no answer.
const unsigned common_rates[] = {9600, 19200, 38400, 57600, 115200, 4800, 2400, 1200};

std::string mode_text(unsigned mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", mode & 07777);
    return buf;
}

std::string node_words(const Node& n) {
    return n.path + " is " + n.owner + ":" + n.group + " " + mode_text(n.mode);
}

std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v)
        s += (s.empty() ? "" : ", ") + x;
    return s;
}

std::string processes(const std::vector<Process>& ps) {
    std::string s;
    for (size_t i = 0; i < ps.size(); ++i)
        s += std::string(i == 0               ? ""
                         : i + 1 == ps.size() ? " and "
                                              : ", ") +
             ps[i].name + " (pid " + std::to_string(ps[i].pid) + ")";
    return s;
}

bool contains(const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

// udev's glob: '*', '?' and the rest as themselves.
bool glob(const char* p, const char* s) {
    if (*p == '\0')
        return *s == '\0';
    if (*p == '*')
        return glob(p + 1, s) || (*s != '\0' && glob(p, s + 1));
    return *s != '\0' && (*p == '?' || *p == *s) && glob(p + 1, s + 1);
}

// A rule line's value of KEY=="..." or KEY="...", "" when it has none.
std::string rule_value(const std::string& line, const std::string& key, const char* op) {
    const std::regex re("(^|[ ,])" + key + op + "\"([^\"]*)\"");
    std::smatch m;
    return std::regex_search(line, m, re) ? m[2].str() : "";
}

struct RuleMatch {
    const Rule* rule = nullptr;
    std::string group, mode; // what the matching line sets
};

RuleMatch matching_rule(const std::vector<Rule>& rules, const std::string& hid_name) {
    RuleMatch m;
    for (const Rule& r : rules) {
        size_t at = 0;
        while (at <= r.text.size()) {
            size_t end = r.text.find('\n', at);
            if (end == std::string::npos)
                end = r.text.size();
            const std::string line = r.text.substr(at, end - at);
            at = end + 1;
            if (line.empty() || line[0] == '#')
                continue;
            const std::string kernels = rule_value(line, "KERNELS", "==");
            if (!kernels.empty() && glob(kernels.c_str(), hid_name.c_str())) {
                m.rule = &r;
                m.group = rule_value(line, "GROUP", "=");
                m.mode = rule_value(line, "MODE", "=");
                return m;
            }
        }
    }
    return m;
}

void add(DeviceReport& d, const char* kind, const std::string& sentence) {
    d.findings.push_back({kind, sentence});
}

// Why the user may not open a node whose modes the OS gives.
void access_findings(DeviceReport& d, const Node& n, const User& u, const std::vector<Rule>& rules,
                     bool has_udev) {
    const std::string who = u.name.empty() ? "this user" : u.name;
    const std::string groups = u.groups_known ? " (groups: " + join(u.groups) + ")" : "";
    if (d.hid) {
        const RuleMatch m = matching_rule(rules, n.hid_name);
        if (rules.empty()) {
            add(d, "rule",
                node_words(n) +
                    " and the udev rule 70-tolvex.rules is not installed: copy it from the "
                    "package's lib/udev/rules.d to /etc/udev/rules.d, then run sudo udevadm "
                    "control --reload-rules && sudo udevadm trigger --subsystem-match=hidraw "
                    "(docs/packaging.md).");
            return;
        }
        if (m.rule == nullptr) {
            add(d, "rule",
                "The installed rule " + rules.front().path +
                    " does not match this reader (its "
                    "HID name is " +
                    (n.hid_name.empty() ? std::string("not known") : n.hid_name) +
                    "): install the rule that comes with this version of tolvex.");
            return;
        }
        const bool applied = (m.group.empty() || m.group == n.group) &&
                             (m.mode.empty() || m.mode == mode_text(n.mode));
        if (!applied) {
            add(d, "rule",
                "The rule " + m.rule->path + " matches this reader, but " + node_words(n) +
                    (has_udev ? ": udev has not applied it yet; replug the reader, or run sudo "
                                "udevadm trigger --subsystem-match=hidraw."
                              : ": udev is not running here, so no rule applies; start udev, "
                                "or run as root."));
            return;
        }
    }
    if ((n.mode & 060) != 060) {
        add(d, "permission",
            node_words(n) + ", which gives its group no read and write access, and " + who +
                " is not its owner: " +
                (d.hid ? "install the project's udev rule (docs/packaging.md)."
                       : "a udev rule must give the group access (MODE=\"0660\")."));
        return;
    }
    if (u.groups_known && !contains(u.groups, n.group) && contains(u.member_of, n.group)) {
        add(d, "permission",
            node_words(n) + " and " + who + " was added to " + n.group +
                " after this login began: log in again (or run newgrp " + n.group + ").");
        return;
    }
    add(d, "permission",
        node_words(n) + " and " + who + " is not in " + n.group + groups + ": sudo usermod -aG " +
            n.group + " " + (u.name.empty() ? std::string("$USER") : u.name) +
            ", then log in again.");
}

DeviceReport diagnose(const std::string& name, bool hid, unsigned baud, Os& os, Prober& prober,
                      const User& user) {
    DeviceReport d;
    d.name = name;
    d.hid = hid;
    const std::string path = hid ? (name.size() > 4 ? name.substr(4) : "") : name;
    const Node n = path.empty() ? Node{} : os.node(path);
    if (!path.empty() && n.exists && !n.reachable) {
        add(d, "permission",
            name + " cannot be reached by " + (user.name.empty() ? "this user" : user.name) +
                ": a folder on its way denies access; use a path that user may reach, or open "
                "up that folder.");
        return d;
    }
    if (!path.empty() && !n.exists) {
        add(d, "missing",
            name + " is not present: check the name and the cable; tolvex list shows the ports "
                   "and readers the system sees.");
        return d;
    }
    Trial t = prober.probe(name, baud);
    if (t.opened && t.answers) {
        d.ready = true;
        d.baud = hid ? 0 : baud;
        d.model = t.model;
        d.firmware = t.firmware;
        return d;
    }
    if (!t.opened) {
        switch (os.classify(t.os_error)) {
        case OpenFailure::denied:
            if (n.has_modes)
                access_findings(d, n, user, os.rules(), os.has_udev());
            else
                add(d, "permission",
                    "Access to " + name +
                        " is denied, which on this system usually means another program has "
                        "it open: close that program and try again.");
            return d;
        case OpenFailure::busy:
            if (!n.holders.empty()) {
                std::string pids;
                for (const Process& p : n.holders)
                    pids += " " + std::to_string(p.pid);
                const bool one = n.holders.size() == 1;
                add(d, "held",
                    name + " is held by " + processes(n.holders) + ": close " +
                        (one ? "it (or end it: kill" : "them (or end them: kill") + pids +
                        ") and try again.");
            } else {
                add(d, "held",
                    name + " is in use by another program" +
                        (n.holders_known ? std::string(" that has it locked")
                                         : std::string(" (the system does not say which)")) +
                        ": close it and try again.");
            }
            return d;
        case OpenFailure::missing:
            add(d, "missing",
                name + " is not present: check the name and the cable; tolvex list shows the "
                       "ports and readers the system sees.");
            return d;
        case OpenFailure::not_a_port:
            add(d, "missing",
                name + " is not a serial port: tolvex list shows the ports and readers present.");
            return d;
        case OpenFailure::none:
        case OpenFailure::other:
            break;
        }
        add(d, "open",
            name + " cannot be opened (" + t.open_text + "): check the device and try again.");
        return d;
    }
    // It opens but does not answer.
    if (!hid) {
        for (unsigned rate : common_rates) {
            if (rate == baud)
                continue;
            const Trial other = prober.probe(name, rate);
            if (other.opened && other.answers) {
                add(d, "baud",
                    name + " does not answer at " + std::to_string(baud) + " baud but does at " +
                        std::to_string(rate) + ": use --baud " + std::to_string(rate) +
                        " (and the same rate in your program's MSR_InitComm).");
                return d;
            }
        }
    }
    std::string sentence =
        name + " opens but does not answer" +
        (hid ? std::string(": replug the reader.")
             : " at " + std::to_string(baud) +
                   " baud, nor at any other common rate (1200 to 115200): check that the "
                   "reader is on this port, powered and connected.");
    add(d, "no_answer", sentence);
    if (!n.holders.empty())
        add(d, "held",
            processes(n.holders) + " also " + (n.holders.size() == 1 ? "has " : "have ") + name +
                " open and may be taking its replies: close " +
                (n.holders.size() == 1 ? "it." : "them."));
    return d;
}

} // namespace

bool Report::ready() const {
    for (const DeviceReport& d : devices)
        if (d.ready)
            return true;
    return false;
}

Report run(const Request& r, Os& os, Prober& prober) {
    Report rep;
    rep.library_text = prober.library_text();
    rep.library_version = prober.library_version();
    rep.library_file = os.library_file();
    rep.tool_version = r.tool_version;
    if (!r.tool_version.empty() && rep.library_version != r.tool_version)
        rep.general.push_back(
            {"library", "The library found, " + rep.library_text + " " + rep.library_version +
                            (rep.library_file.empty() ? "" : " (" + rep.library_file + ")") +
                            ", is not this tool's version " + r.tool_version +
                            ": install the tool and the library from the same release."});
    for (const Process& p : os.grabbers()) {
        if (p.name == "ModemManager")
            rep.general.push_back(
                {"grabber", "ModemManager (pid " + std::to_string(p.pid) +
                                ") is running, and it opens new serial ports (ttyACM, ttyUSB) "
                                "to look for modems, which can take or garble the reader's "
                                "replies: stop it (sudo systemctl stop ModemManager) if there "
                                "is no modem here."});
        else
            rep.general.push_back(
                {"grabber", p.name + " (pid " + std::to_string(p.pid) +
                                ") is running, and it takes USB serial adapters it takes for "
                                "Braille displays: remove it (sudo apt purge brltty) if there "
                                "is no Braille display here."});
    }
    const User user = os.user();
    std::vector<std::pair<std::string, bool>> targets;
    if (r.port == "auto") {
        targets = prober.devices();
        if (targets.empty())
            rep.general.push_back(
                {"missing",
                 "No serial port or HID reader is present: plug the reader in (a USB serial "
                 "reader shows as /dev/ttyUSB0 or /dev/ttyACM0 on Linux, COM3 or so on Windows, "
                 "the HID reader as /dev/hidrawN) and look again with tolvex list."});
    } else if (r.port == "HID") {
        // The last reader present, as MSR_InitComm("HID") opens.
        for (const auto& t : prober.devices())
            if (t.second)
                targets = {t};
        if (targets.empty())
            rep.general.push_back(
                {"missing", "No HID reader is present: plug the reader in and look again with "
                            "tolvex list."});
    } else {
        targets.push_back({r.port, r.port.compare(0, 4, "HID:") == 0});
    }
    for (const auto& t : targets)
        rep.devices.push_back(diagnose(t.first, t.second, r.baud, os, prober, user));
    return rep;
}

std::string text(const Report& r) {
    std::string s = "library: " + r.library_text + " (" + r.library_version + ")" +
                    (r.library_file.empty() ? "" : ", " + r.library_file) + "; tool " +
                    r.tool_version + "\n";
    for (const Finding& f : r.general)
        s += f.sentence + "\n";
    for (const DeviceReport& d : r.devices) {
        if (d.ready) {
            s += d.name + ": ready: model " + d.model + ", firmware " + d.firmware +
                 (d.hid ? std::string(" (HID)") : ", at " + std::to_string(d.baud) + " baud") +
                 ".\n";
            continue;
        }
        for (const Finding& f : d.findings)
            s += (f.sentence.compare(0, d.name.size(), d.name) == 0 ? "" : d.name + ": ") +
                 f.sentence + "\n";
    }
    return s;
}

Json document(const Report& r) {
    auto findings = [](const std::vector<Finding>& fs) {
        Json a = Json::array();
        for (const Finding& f : fs)
            a.push_back({{"kind", f.kind}, {"sentence", f.sentence}});
        return a;
    };
    Json devices = Json::array();
    for (const DeviceReport& d : r.devices) {
        Json j = {{"name", d.name}, {"kind", d.hid ? "hid" : "serial"}, {"ready", d.ready}};
        if (d.ready) {
            j["model"] = d.model;
            j["firmware"] = d.firmware;
            if (!d.hid)
                j["baud"] = d.baud;
        }
        j["findings"] = findings(d.findings);
        devices.push_back(j);
    }
    const bool ok = r.ready();
    return {{"ok", ok},
            {"command", "doctor"},
            {"exit_code", ok ? 0 : 5},
            {"library",
             {{"text", r.library_text}, {"version", r.library_version}, {"file", r.library_file}}},
            {"tool_version", r.tool_version},
            {"findings", findings(r.general)},
            {"devices", devices}};
}

// ------------------------------------------------------- the library ---

namespace {

class LibraryProber : public Prober {
  public:
    Trial probe(const std::string& name, unsigned baud) override {
        Trial t;
        const bool hid_path = name.compare(0, 4, "HID:") == 0;
        if ((hid_path ? tolvex_open_hid(name.c_str()) : MSR_InitComm(name.c_str(), baud)) != 1) {
            char text[256] = {0};
            t.os_error = tolvex_last_open_error(text, sizeof text);
            t.open_text = text;
            return t;
        }
        t.opened = true;
        if (MSR_CommTest() == MSR_OK) {
            t.answers = true;
            unsigned char model = 0;
            unsigned char firmware[MSR_FIRMWARE_BUFFER_SIZE] = {0};
            if (MSR_Get_Device_Model(&model) == MSR_OK)
                t.model = std::string(1, static_cast<char>(model));
            if (MSR_Get_Firmware_Version(firmware) == MSR_OK)
                t.firmware = reinterpret_cast<const char*>(firmware);
        }
        MSR_ExitComm();
        return t;
    }
    std::vector<std::pair<std::string, bool>> devices() override {
        std::vector<std::pair<std::string, bool>> out;
        for (const Candidate& c : list_devices(false, 9600))
            out.push_back({c.info.name, c.info.kind == TOLVEX_DEVICE_HID});
        return out;
    }
    std::string library_text() override { return library_version_text(); }
    std::string library_version() override { return library_version_number(); }
};

} // namespace

Prober& library_prober() {
    static LibraryProber p;
    return p;
}

} // namespace tolvex::cli::doctor
