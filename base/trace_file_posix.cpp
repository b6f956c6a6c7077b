#include "base/trace_file.h"

#include <fcntl.h>
#include <unistd.h>

namespace tolvex::trace {

std::FILE* open_trace_file(const char* path) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    std::FILE* f = ::fdopen(fd, "w");
    if (f == nullptr)
        ::close(fd);
    return f;
}

} // namespace tolvex::trace
