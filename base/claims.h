// The devices this process holds open, by a key that names each device
// once (its resolved path), so that a link cannot open a device another
// link of the process holds even where the operating system lets a second
// open through (Wine lets a COM port be opened twice). Fixed room, no
// allocation; safe from any thread.
#pragma once

namespace tolvex::claims {

// Keys longer than this are cut; a device path that long does not occur.
constexpr int key_size = 288;

// Claims `key`: a token (>= 0) to give back with release, -1 when the
// process holds the key already. When the table is full the claim is not
// recorded and the token is -2 (the operating system's own exclusion still
// holds then).
int claim(const char* key);
// Gives a claim back; tokens below 0 do nothing.
void release(int token);

} // namespace tolvex::claims
