// The three lists of the library's exported names, read from their sources:
// the public header's declarations, the exports list, and the export table
// of a built binary (a PE DLL or an ELF shared object). Portable: it reads
// files and parses bytes, nothing else.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tolvex::test {

// Every `TOLVEX_API <type> TOLVEX_CALL <name>(...)` declaration (or
// TOLVEX_CARD_API, the card library's) outside
// comments, mapped to the number of its parameters ("(void)" is 0).
std::map<std::string, int> header_functions(const std::string& header_text);

// Each "NAME BYTES" line of the exports list (lines starting with '#' and
// blank lines skipped), mapped to BYTES. A malformed line is reported in
// `errors`.
std::map<std::string, int> export_list(const std::string& list_text,
                                       std::vector<std::string>& errors);

struct BinaryExports {
    std::string format;               // "PE32", "PE32+", "ELF64", "ELF32"
    uint16_t machine = 0;             // PE machine or ELF e_machine
    std::set<std::string> names;      // exported (PE) or defined dynamic (ELF)
    std::vector<std::string> imports; // PE: imported DLL names; ELF: DT_NEEDED
    std::string error;                // why parsing failed, empty on success
};

// Parses a PE image's export and import directories, or an ELF object's
// dynamic symbol table (defined global and weak symbols, as `nm -D
// --defined-only` lists them) and its needed libraries.
BinaryExports binary_exports(const std::vector<uint8_t>& image);

// The whole file, or false.
bool read_file(const std::string& path, std::string& out);

// A public header as a host's compiler sees it: the file, then each header
// of its folder it includes with quotes (`#include "tolvex_link.h"`), and
// theirs, each once. false when one of them cannot be read.
bool read_header(const std::string& path, std::string& out);

} // namespace tolvex::test
