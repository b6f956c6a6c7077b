#include "base/claims.h"

#include <cstring>
#include <mutex>

namespace tolvex::claims {

namespace {

constexpr int room = 64;

std::mutex mutex;
bool used[room] = {};
char keys[room][key_size] = {};

} // namespace

int claim(const char* key) {
    char k[key_size];
    std::strncpy(k, key, key_size - 1);
    k[key_size - 1] = '\0';
    std::lock_guard<std::mutex> lock(mutex);
    int free = -1;
    for (int i = 0; i < room; ++i) {
        if (used[i] && std::strcmp(keys[i], k) == 0)
            return -1;
        if (!used[i] && free < 0)
            free = i;
    }
    if (free < 0)
        return -2;
    used[free] = true;
    std::memcpy(keys[free], k, key_size);
    return free;
}

void release(int token) {
    if (token < 0 || token >= room)
        return;
    std::lock_guard<std::mutex> lock(mutex);
    used[token] = false;
    keys[token][0] = '\0';
}

} // namespace tolvex::claims
