// Calls an exported function found with GetProcAddress, as a host does, and
// tells whether the callee cleaned the stack the way the caller expected.
// A 32-bit export that lost its stdcall convention still links and runs,
// but returns with its arguments left on the stack; the 32-bit helper
// compares the stack pointer before and after the call. On 64-bit Windows
// there is a single calling convention and nothing to check.
#pragma once

#include <cstdint>

namespace tolvex::test {

// The type every export is called through; casts to and from it draw no
// warning about function types.
using AnyFunction = void (*)(void);

// true where call_checked really compares stack pointers.
extern const bool stack_is_checked;

// Calls fn with nargs (0 to 6) arguments of pointer width and returns its
// int result; *stack_ok is false when the callee did not remove exactly its
// nargs arguments.
int call_checked(AnyFunction fn, const intptr_t* args, int nargs, bool* stack_ok);

} // namespace tolvex::test
