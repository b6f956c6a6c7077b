// 32-bit x86: the call is made from assembly so that the compiler cannot
// restore the stack pointer from the frame pointer and hide a mismatch.
#include "tests/wine/stack_call.h"

// int tolvex_stdcall_probe(AnyFunction fn, const intptr_t* args, int nargs,
//                          int* stack_ok), cdecl. Pushes args[nargs-1] ..
// args[0], calls fn, and sets *stack_ok to 1 when the callee popped them all
// (a stdcall function), to 0 otherwise; the stack is restored either way.
asm(R"(
    .text
    .globl _tolvex_stdcall_probe
_tolvex_stdcall_probe:
    pushl %ebp
    movl %esp, %ebp
    pushl %esi
    pushl %edi
    pushl %ebx
    movl 16(%ebp), %ecx
    movl 12(%ebp), %edx
    movl %esp, %esi
1:  testl %ecx, %ecx
    jz 2f
    decl %ecx
    pushl (%edx,%ecx,4)
    jmp 1b
2:  call *8(%ebp)
    xorl %ecx, %ecx
    cmpl %esp, %esi
    sete %cl
    movl %esi, %esp
    movl 20(%ebp), %edx
    movl %ecx, (%edx)
    popl %ebx
    popl %edi
    popl %esi
    popl %ebp
    ret
)");

extern "C" int tolvex_stdcall_probe(tolvex::test::AnyFunction fn, const intptr_t* args, int nargs,
                                    int* stack_ok);

namespace tolvex::test {

const bool stack_is_checked = true;

int call_checked(AnyFunction fn, const intptr_t* args, int nargs, bool* stack_ok) {
    int ok = 0;
    int result = tolvex_stdcall_probe(fn, args, nargs, &ok);
    *stack_ok = ok == 1;
    return result;
}

} // namespace tolvex::test
