#include "base/trace_file.h"

namespace tolvex::trace {

// A new file takes the folder's access rights, which on Windows are the
// user's own under their profile: POSIX's mode bits have no part here.
std::FILE* open_trace_file(const char* path) {
    return std::fopen(path, "w");
}

} // namespace tolvex::trace
