// The file a trace writes to, created for its owner alone (one file per
// platform: trace_file_posix.cpp, trace_file_win32.cpp). A trace may hold
// card data in full (TOLVEX_TRACE_DATA), so a new file is made readable by
// its owner only, whatever the process's umask; a file that is already there
// is truncated and keeps the mode its owner gave it.
#pragma once

#include <cstdio>

namespace tolvex::trace {

// The file at `path`, created or truncated, open for writing; null when it
// cannot be opened.
std::FILE* open_trace_file(const char* path);

} // namespace tolvex::trace
