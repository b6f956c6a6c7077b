// Platforms with one C calling convention (64-bit Windows): a plain call.
#include "tests/wine/stack_call.h"

namespace tolvex::test {

const bool stack_is_checked = false;

int call_checked(AnyFunction fn, const intptr_t* a, int nargs, bool* stack_ok) {
    using F0 = int (*)();
    using F1 = int (*)(intptr_t);
    using F2 = int (*)(intptr_t, intptr_t);
    using F3 = int (*)(intptr_t, intptr_t, intptr_t);
    using F4 = int (*)(intptr_t, intptr_t, intptr_t, intptr_t);
    using F5 = int (*)(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t);
    using F6 = int (*)(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t);
    using F7 = int (*)(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t);
    *stack_ok = true;
    switch (nargs) {
    case 0:
        return reinterpret_cast<F0>(fn)();
    case 1:
        return reinterpret_cast<F1>(fn)(a[0]);
    case 2:
        return reinterpret_cast<F2>(fn)(a[0], a[1]);
    case 3:
        return reinterpret_cast<F3>(fn)(a[0], a[1], a[2]);
    case 4:
        return reinterpret_cast<F4>(fn)(a[0], a[1], a[2], a[3]);
    case 5:
        return reinterpret_cast<F5>(fn)(a[0], a[1], a[2], a[3], a[4]);
    case 6:
        return reinterpret_cast<F6>(fn)(a[0], a[1], a[2], a[3], a[4], a[5]);
    case 7:
        return reinterpret_cast<F7>(fn)(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
    default:
        *stack_ok = false;
        return 0;
    }
}

} // namespace tolvex::test
