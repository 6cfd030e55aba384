// GetTickCount64 for the static winpthreads runtime, which imports it from
// kernel32. Windows XP's kernel32 lacks it, so every deliverable supplies the
// import slot itself: the system's function where there is one, otherwise
// GetTickCount carried on to 64 bits.
#pragma once

#include <cstdint>

// The 64-bit count that follows `last` when the 32-bit tick counter now reads
// `now`: a reading below the low half of `last` means the counter wrapped
// (every 2^32 ms, 49.7 days) since `last` was taken.
constexpr std::uint64_t extendTickCount(std::uint64_t last, std::uint32_t now)
{
    std::uint64_t high = last & 0xFFFFFFFF00000000ull;
    if (now < static_cast<std::uint32_t>(last)) {
        high += 0x100000000ull;
    }
    return high | now;
}

// GetTickCount carried on to 64 bits; monotonic across threads. Sees every
// wrap as long as it is called at least once in each 49.7 days.
std::uint64_t extendedTickCount();

// What the import slot calls: kernel32's GetTickCount64 where the system has
// it, extendedTickCount otherwise.
std::uint64_t tickCount64();
