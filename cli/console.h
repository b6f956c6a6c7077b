// The few things the command-line tool needs from the operating system
// beyond the library and the programs' shared part (tool/): whether
// standard error is a terminal, a hint for a failed open and private files.
// One file per platform (console_posix.cpp, console_win32.cpp).
#pragma once

#include <cstdio>
#include <string>

namespace tolvex::cli::console {

bool stderr_is_terminal();

// Advice for an open of `port` that failed with the OS error `os_error` (as
// tolvex_last_open_error gives it), "" when there is none.
std::string open_hint(int os_error, const std::string& port);

// Writes `text` to `path` so that no other user can read it (card data):
// mode 0600 where files have modes, into a temporary file beside it that is
// then renamed over `path`, so that a reader never sees half a file. false
// with the OS's reason.
bool write_private_file(const std::string& path, const std::string& text, std::string& reason);
// Opens `path` for writing, emptied, as a file that only its owner may read
// (0600 where files have modes), for a stream of card data written as it
// comes (the trace): as dump's files are written, a symbolic link is not
// followed (its target is left as it is) and only a regular file is taken,
// so that a FIFO or a device is refused at once instead of waited on. nullptr
// with the OS's reason.
std::FILE* open_private_file(const std::string& path, std::string& reason);

} // namespace tolvex::cli::console
