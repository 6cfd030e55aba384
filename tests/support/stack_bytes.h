// How many bytes of arguments a called function removes from a 32-bit stack:
// a stdcall export removes its own, a cdecl one leaves them to the caller.
#pragma once

#include <cstdint>

#if defined(__i386__)
namespace sim {

// Pushes the 32-bit `args` (args[0] nearest the return address, as the first
// argument), calls `function` and answers how many bytes the call took off
// the stack. The stack is put back whatever the function did.
std::int32_t stackBytesRemoved(const void *function, const std::uint32_t *args,
                               std::uint32_t count);

} // namespace sim
#endif
