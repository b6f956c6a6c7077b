// The built library exports exactly the functions the public header
// declares and the exports list names: plain names, nothing more, and (for
// the DLL) it depends on nothing beyond Windows' own DLLs. The same program
// checks libtolvex.so on Linux and tolvex.dll under Wine.
#include "tests/exports/export_lists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iterator>

using tolvex::test::binary_exports;
using tolvex::test::BinaryExports;
using tolvex::test::export_list;
using tolvex::test::header_functions;

namespace {

std::string joined(const std::set<std::string>& names) {
    std::string s;
    for (const std::string& n : names)
        s += (s.empty() ? "" : " ") + n;
    return s.empty() ? "(none)" : s;
}

// The names in a that are not in b.
std::set<std::string> minus(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::set<std::string> out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
    return out;
}

std::set<std::string> keys(const std::map<std::string, int>& m) {
    std::set<std::string> s;
    for (const auto& e : m)
        s.insert(e.first);
    return s;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// ------------------------------------------------------------- parsers ---

TEST(HeaderParsing, FindsDeclarationsAndCountsParameters) {
    const std::string header = "#define TOLVEX_API __attribute__((visibility(\"default\")))\n"
                               "/* TOLVEX_API int TOLVEX_CALL Commented(int a); */\n"
                               "// TOLVEX_API int TOLVEX_CALL LineCommented(void);\n"
                               "TOLVEX_API int TOLVEX_CALL None(void);\n"
                               "TOLVEX_API void TOLVEX_CALL Empty();\n"
                               "TOLVEX_API int TOLVEX_CALL Split(unsigned char* a,\n"
                               "                                 unsigned char* b, int c);\n"
                               "TOLVEX_API const char* TOLVEX_CALL Pointer(const char* s);\n"
                               "int TOLVEX_CALL NotExported(int a);\n";
    const std::map<std::string, int> want = {
        {"None", 0}, {"Empty", 0}, {"Split", 3}, {"Pointer", 1}};
    EXPECT_EQ(header_functions(header), want);
}

TEST(ExportListParsing, ReadsEntriesAndReportsBadLines) {
    struct Case {
        const char* text;
        std::map<std::string, int> want;
        size_t errors;
    };
    const Case cases[] = {
        {"# comment\n\nA 4\n  B 0  \n", {{"A", 4}, {"B", 0}}, 0},
        {"A 4\nA 8\n", {{"A", 4}}, 1},
        {"A\nB x\nC 12\n", {{"C", 12}}, 2},
        {"A 4\r\nB 8\r\n", {{"A", 4}, {"B", 8}}, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> errors;
        EXPECT_EQ(export_list(c.text, errors), c.want) << c.text;
        EXPECT_EQ(errors.size(), c.errors) << c.text;
    }
}

TEST(BinaryParsing, RejectsWhatIsNotAnImageWithoutReadingPastTheEnd) {
    std::vector<uint8_t> pe_stub(0x40, 0);
    pe_stub[0] = 'M';
    pe_stub[1] = 'Z';
    pe_stub[0x3C] = 0xF0; // PE header offset beyond the end
    std::vector<uint8_t> elf_stub(0x40, 0xFF);
    elf_stub[0] = 0x7F;
    elf_stub[1] = 'E';
    elf_stub[2] = 'L';
    elf_stub[3] = 'F';
    elf_stub[4] = 2;
    elf_stub[5] = 1;
    const std::vector<std::vector<uint8_t>> images = {
        {}, {'M', 'Z'}, pe_stub, elf_stub, std::vector<uint8_t>(100, 0)};
    for (const auto& image : images) {
        BinaryExports e = binary_exports(image);
        EXPECT_FALSE(e.error.empty()) << "image of " << image.size() << " bytes";
        EXPECT_TRUE(e.names.empty());
    }
}

// ------------------------------------------------------ the built library ---

// The binary checked: this build's, or the one TOLVEX_EXPORT_CHECK_BINARY
// names (a copy a package carries, checked as built here).
std::string binary_path() {
    const char* other = std::getenv("TOLVEX_EXPORT_CHECK_BINARY");
    return other != nullptr && *other != '\0' ? other : TOLVEX_TEST_BINARY;
}

class BuiltLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string text;
        ASSERT_TRUE(tolvex::test::read_header(TOLVEX_TEST_HEADER, text)) << TOLVEX_TEST_HEADER;
        header = header_functions(text);
        ASSERT_TRUE(tolvex::test::read_file(TOLVEX_TEST_EXPORTS_LIST, text))
            << TOLVEX_TEST_EXPORTS_LIST;
        std::vector<std::string> errors;
        listed = export_list(text, errors);
        EXPECT_TRUE(errors.empty()) << errors.front();
        const std::string binary = binary_path();
        ASSERT_TRUE(tolvex::test::read_file(binary, text)) << binary;
        built = binary_exports(std::vector<uint8_t>(text.begin(), text.end()));
        ASSERT_EQ(built.error, "") << binary;
    }

    std::map<std::string, int> header;
    std::map<std::string, int> listed;
    BinaryExports built;
};

TEST_F(BuiltLibrary, HeaderAndExportListNameTheSameFunctions) {
    ASSERT_FALSE(header.empty());
    EXPECT_EQ(joined(minus(keys(listed), keys(header))), "(none)")
        << "in the exports list, not declared in the header";
    EXPECT_EQ(joined(minus(keys(header), keys(listed))), "(none)")
        << "declared in the header, not in the exports list";
    // Every parameter is an int or a pointer: 4 bytes of a 32-bit stdcall
    // stack, which is what the decorated name in the .def must say.
    for (const auto& e : listed) {
        if (header.count(e.first)) {
            EXPECT_EQ(e.second, 4 * header.at(e.first)) << e.first;
        }
    }
}

TEST_F(BuiltLibrary, ExportsExactlyTheListedPlainNames) {
    EXPECT_EQ(joined(minus(keys(listed), built.names)), "(none)") << "listed, not exported";
    EXPECT_EQ(joined(minus(built.names, keys(listed))), "(none)") << "exported, not listed";
    for (const std::string& n : built.names) {
        EXPECT_EQ(n.find_first_of("@?$"), std::string::npos) << "decorated: " << n;
    }
}

TEST_F(BuiltLibrary, IsBuiltForThisProgramsArchitecture) {
    const bool wide = sizeof(void*) == 8;
    if (built.format.rfind("PE", 0) == 0) {
        EXPECT_EQ(built.format, wide ? "PE32+" : "PE32");
        EXPECT_EQ(built.machine, wide ? 0x8664 : 0x014C);
    } else {
        EXPECT_EQ(built.format, wide ? "ELF64" : "ELF32");
    }
}

TEST_F(BuiltLibrary, DllNeedsOnlyWindowsOwnDlls) {
    if (built.format.rfind("PE", 0) != 0)
        GTEST_SKIP() << "a Linux shared object links its C and C++ runtimes as usual";
    // The runtimes of the compiler (libgcc, libstdc++, libwinpthread) are
    // linked in statically; a host ships tolvex.dll alone.
    const std::set<std::string> system = {"kernel32.dll", "msvcrt.dll", "setupapi.dll",
                                          "advapi32.dll", "user32.dll", "ntdll.dll",
                                          "cfgmgr32.dll", "hid.dll"};
    std::set<std::string> foreign;
    for (const std::string& dll : built.imports)
        if (!system.count(lower(dll)))
            foreign.insert(dll);
    EXPECT_EQ(joined(foreign), "(none)") << "beside Windows' own DLLs";
    EXPECT_FALSE(built.imports.empty());
}

} // namespace
