#include "tool/version.h"

namespace tolvex::tool {

std::string version() {
    return TOLVEX_TOOLS_VERSION;
}

std::string version_line(const std::string& program) {
    return program + " " TOLVEX_TOOLS_VERSION;
}

} // namespace tolvex::tool
