#include "tests/exports/export_lists.h"

#include <fstream>
#include <regex>
#include <sstream>

namespace tolvex::test {
namespace {

std::string strip_comments(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, 2, "/*") == 0) {
            std::size_t end = text.find("*/", i + 2);
            i = end == std::string::npos ? text.size() : end + 2;
            out += ' ';
        } else if (text.compare(i, 2, "//") == 0) {
            std::size_t end = text.find('\n', i);
            i = end == std::string::npos ? text.size() : end;
        } else {
            out += text[i++];
        }
    }
    return out;
}

std::string trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    std::size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Bounds-checked little-endian reads; a read past the end sets `bad`.
struct Bytes {
    const std::vector<uint8_t>& v;
    bool bad = false;

    uint64_t get(uint64_t off, unsigned size) {
        if (off > v.size() || size > v.size() - off) {
            bad = true;
            return 0;
        }
        uint64_t x = 0;
        for (unsigned i = 0; i < size; ++i)
            x |= uint64_t(v[off + i]) << (8 * i);
        return x;
    }
    uint16_t u16(uint64_t off) { return uint16_t(get(off, 2)); }
    uint32_t u32(uint64_t off) { return uint32_t(get(off, 4)); }
    uint64_t u64(uint64_t off) { return get(off, 8); }
    std::string str(uint64_t off) {
        std::string s;
        while (off < v.size() && v[off] != 0 && s.size() < 4096)
            s += char(v[off++]);
        if (off >= v.size())
            bad = true;
        return s;
    }
};

struct Section {
    uint32_t va, vsize, raw_size, raw_offset;
};

BinaryExports parse_pe(Bytes& b) {
    BinaryExports r;
    uint32_t pe = b.u32(0x3C);
    if (b.u32(pe) != 0x00004550) {
        r.error = "no PE signature";
        return r;
    }
    uint64_t coff = pe + 4;
    r.machine = b.u16(coff);
    unsigned nsections = b.u16(coff + 2);
    unsigned opt_size = b.u16(coff + 16);
    uint64_t opt = coff + 20;
    uint16_t magic = b.u16(opt);
    uint64_t dirs;
    uint32_t ndirs;
    if (magic == 0x10B) {
        r.format = "PE32";
        ndirs = b.u32(opt + 92);
        dirs = opt + 96;
    } else if (magic == 0x20B) {
        r.format = "PE32+";
        ndirs = b.u32(opt + 108);
        dirs = opt + 112;
    } else {
        r.error = "unknown optional header magic";
        return r;
    }
    std::vector<Section> sections;
    for (unsigned i = 0; i < nsections; ++i) {
        uint64_t s = opt + opt_size + 40ull * i;
        sections.push_back({b.u32(s + 12), b.u32(s + 8), b.u32(s + 16), b.u32(s + 20)});
    }
    auto offset = [&](uint32_t rva) -> uint64_t {
        for (const Section& s : sections) {
            uint32_t span = s.vsize > s.raw_size ? s.vsize : s.raw_size;
            if (rva >= s.va && rva - s.va < span && rva - s.va < s.raw_size)
                return uint64_t(s.raw_offset) + (rva - s.va);
        }
        b.bad = true;
        return 0;
    };

    if (ndirs >= 1 && b.u32(dirs + 4) != 0) {
        uint64_t ed = offset(b.u32(dirs));
        uint32_t nfunctions = b.u32(ed + 20);
        uint32_t nnames = b.u32(ed + 24);
        if (nfunctions > 65536 || nnames > nfunctions) {
            r.error = "implausible export directory";
            return r;
        }
        uint64_t functions = nfunctions ? offset(b.u32(ed + 28)) : 0;
        uint64_t names = nnames ? offset(b.u32(ed + 32)) : 0;
        uint64_t ordinals = nnames ? offset(b.u32(ed + 36)) : 0;
        std::vector<bool> named(nfunctions, false);
        for (uint32_t i = 0; i < nnames && !b.bad; ++i) {
            r.names.insert(b.str(offset(b.u32(names + 4ull * i))));
            uint16_t ord = b.u16(ordinals + 2ull * i);
            if (ord < nfunctions)
                named[ord] = true;
        }
        // An entry reachable only by ordinal is an export too.
        uint32_t base = b.u32(ed + 16);
        for (uint32_t i = 0; i < nfunctions && !b.bad; ++i)
            if (!named[i] && b.u32(functions + 4ull * i) != 0)
                r.names.insert("<ordinal " + std::to_string(base + i) + ">");
    }
    if (ndirs >= 2 && b.u32(dirs + 8 + 4) != 0) {
        uint64_t desc = offset(b.u32(dirs + 8));
        for (int i = 0; i < 256 && !b.bad; ++i, desc += 20) {
            uint32_t name = b.u32(desc + 12);
            if (name == 0 && b.u32(desc) == 0 && b.u32(desc + 16) == 0)
                break;
            r.imports.push_back(b.str(offset(name)));
        }
    }
    if (b.bad)
        r.error = "PE structure points outside the file";
    return r;
}

BinaryExports parse_elf(Bytes& b) {
    BinaryExports r;
    bool is64 = b.v[4] == 2;
    if (b.v[5] != 1) {
        r.error = "big-endian ELF not handled";
        return r;
    }
    r.format = is64 ? "ELF64" : "ELF32";
    r.machine = b.u16(18);
    uint64_t shoff = is64 ? b.u64(0x28) : b.u32(0x20);
    unsigned shentsize = b.u16(is64 ? 0x3A : 0x2E);
    unsigned shnum = b.u16(is64 ? 0x3C : 0x30);
    struct Sh {
        uint32_t type, link;
        uint64_t offset, size, entsize;
    };
    std::vector<Sh> sh;
    for (unsigned i = 0; i < shnum && !b.bad; ++i) {
        uint64_t s = shoff + uint64_t(shentsize) * i;
        if (is64)
            sh.push_back(
                {b.u32(s + 4), b.u32(s + 40), b.u64(s + 24), b.u64(s + 32), b.u64(s + 56)});
        else
            sh.push_back(
                {b.u32(s + 4), b.u32(s + 24), b.u32(s + 16), b.u32(s + 20), b.u32(s + 36)});
    }
    for (const Sh& s : sh) {
        if (s.link >= sh.size())
            continue;
        uint64_t strtab = sh[s.link].offset;
        if (s.type == 11 /* SHT_DYNSYM */ && s.entsize != 0) {
            for (uint64_t i = 1; i < s.size / s.entsize && !b.bad; ++i) {
                uint64_t sym = s.offset + i * s.entsize;
                uint32_t name = b.u32(sym);
                uint8_t info = uint8_t(b.get(sym + (is64 ? 4 : 12), 1));
                uint16_t shndx = b.u16(sym + (is64 ? 6 : 14));
                unsigned bind = info >> 4;
                if (shndx != 0 && (bind == 1 || bind == 2 || bind == 10))
                    r.names.insert(b.str(strtab + name));
            }
        } else if (s.type == 6 /* SHT_DYNAMIC */) {
            unsigned step = is64 ? 16 : 8;
            for (uint64_t off = 0; off + step <= s.size && !b.bad; off += step) {
                uint64_t tag = is64 ? b.u64(s.offset + off) : b.u32(s.offset + off);
                uint64_t val = is64 ? b.u64(s.offset + off + 8) : b.u32(s.offset + off + 4);
                if (tag == 0)
                    break;
                if (tag == 1 /* DT_NEEDED */)
                    r.imports.push_back(b.str(strtab + val));
            }
        }
    }
    if (b.bad)
        r.error = "ELF structure points outside the file";
    return r;
}

} // namespace

std::map<std::string, int> header_functions(const std::string& header_text) {
    std::map<std::string, int> out;
    const std::string text = strip_comments(header_text);
    static const std::regex decl(
        R"(TOLVEX(?:_CARD)?_API\s+[^;{}()#]*?\bTOLVEX_CALL\s+([A-Za-z_][A-Za-z0-9_]*)\s*\(([^)]*)\))");
    for (std::sregex_iterator it(text.begin(), text.end(), decl), end; it != end; ++it) {
        std::string params = trim((*it)[2].str());
        int n = 0;
        if (!params.empty() && params != "void") {
            n = 1;
            for (char c : params)
                n += c == ',';
        }
        out[(*it)[1].str()] = n;
    }
    return out;
}

std::map<std::string, int> export_list(const std::string& list_text,
                                       std::vector<std::string>& errors) {
    std::map<std::string, int> out;
    std::istringstream in(list_text);
    std::string line;
    static const std::regex entry(R"(([A-Za-z_][A-Za-z0-9_]*)\s+([0-9]+))");
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        std::smatch m;
        if (!std::regex_match(line, m, entry)) {
            errors.push_back("malformed line: " + line);
            continue;
        }
        if (!out.emplace(m[1].str(), std::stoi(m[2].str())).second)
            errors.push_back("listed twice: " + m[1].str());
    }
    return out;
}

BinaryExports binary_exports(const std::vector<uint8_t>& image) {
    Bytes b{image};
    if (image.size() >= 0x40 && image[0] == 'M' && image[1] == 'Z')
        return parse_pe(b);
    if (image.size() >= 0x40 && image[0] == 0x7F && image[1] == 'E' && image[2] == 'L' &&
        image[3] == 'F')
        return parse_elf(b);
    BinaryExports r;
    r.error = "neither a PE image nor an ELF object";
    return r;
}

bool read_file(const std::string& path, std::string& out) {
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    std::ostringstream s;
    s << f.rdbuf();
    out = s.str();
    return true;
}

namespace {

bool append_header(const std::string& folder, const std::string& name, std::set<std::string>& seen,
                   std::string& out) {
    if (!seen.insert(name).second)
        return true;
    std::string text;
    if (!read_file(folder + name, text))
        return false;
    out += text;
    out += '\n';
    const std::regex quoted_include(R"re(^[ \t]*#[ \t]*include[ \t]*"([^"/\\]+)")re");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, quoted_include) && !append_header(folder, m[1], seen, out))
            return false;
    }
    return true;
}

} // namespace

bool read_header(const std::string& path, std::string& out) {
    const size_t slash = path.find_last_of("/\\");
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::set<std::string> seen;
    out.clear();
    return append_header(folder, path.substr(folder.size()), seen, out);
}

} // namespace tolvex::test
