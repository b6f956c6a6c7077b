// The page's files, embedded at build time (cli/web/ through
// web/embed.cmake into the generated serve_assets.cpp).
#pragma once

#include <cstddef>

namespace tolvex::serve {

struct Asset {
    const char* path; // "/app.js"; nullptr ends the table
    const char* type; // Content-Type
    const unsigned char* data;
    size_t size;
};

extern const Asset assets[];

} // namespace tolvex::serve
