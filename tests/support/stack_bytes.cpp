#include "stack_bytes.h"

#if defined(__i386__)
// A C++ call would let the compiler repair the stack behind our back, so the
// pushes, the call and the measure are written out by hand.
extern "C" std::int32_t kivo_stack_bytes_removed(const void *function, const std::uint32_t *args,
                                                 std::uint32_t count);
asm(R"(
    .text
    .globl _kivo_stack_bytes_removed
    .def _kivo_stack_bytes_removed; .scl 2; .type 32; .endef
_kivo_stack_bytes_removed:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 12(%ebp), %esi
    movl 16(%ebp), %ecx
    movl %esp, %edi
1:  testl %ecx, %ecx
    jz 2f
    decl %ecx
    pushl (%esi,%ecx,4)
    jmp 1b
2:  movl %esp, %ebx
    call *8(%ebp)
    movl %esp, %eax
    subl %ebx, %eax
    movl %edi, %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
)");

namespace sim {

std::int32_t stackBytesRemoved(const void *function, const std::uint32_t *args, std::uint32_t count)
{
    return kivo_stack_bytes_removed(function, args, count);
}

} // namespace sim
#endif
