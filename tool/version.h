// The version the command-line programs show: the project's, one for all of
// them.
#pragma once

#include <string>

namespace tolvex::tool {

// The project's version, "2.0.0".
std::string version();

// "PROGRAM 2.0.0".
std::string version_line(const std::string& program);

} // namespace tolvex::tool
