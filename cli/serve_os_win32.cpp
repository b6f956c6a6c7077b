#include "cli/serve_os.h"

#include <windows.h>

#include <bcrypt.h>
#include <shellapi.h>

namespace tolvex::serve {

bool random_bytes(uint8_t* out, size_t n) {
    return BCryptGenRandom(nullptr, out, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) ==
           0;
}

bool open_browser(const std::string& url) {
    // ShellExecute returns a value above 32 on success.
    const HINSTANCE h =
        ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return reinterpret_cast<INT_PTR>(h) > 32;
}

} // namespace tolvex::serve
