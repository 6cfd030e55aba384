#include "tick_count64.h"

#include <windows.h>

#include <atomic>

namespace {

using TickCount64Function = ULONGLONG(WINAPI *)();

ULONGLONG WINAPI fallbackTickCount64()
{
    return extendedTickCount();
}

TickCount64Function findTickCount64()
{
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    FARPROC system = kernel32 ? GetProcAddress(kernel32, "GetTickCount64") : nullptr;
    return system ? reinterpret_cast<TickCount64Function>(reinterpret_cast<void *>(system))
                  : &fallbackTickCount64;
}

// Resolved on first use, not at start-up: the runtime may need the clock
// before our static constructors have run. Threads that race on the first
// call find the same function, so the last store changes nothing.
std::atomic<TickCount64Function> resolvedTickCount64{nullptr};

// Highest count handed out so far.
std::atomic<std::uint64_t> lastTickCount{0};

ULONGLONG WINAPI importedTickCount64()
{
    return tickCount64();
}

} // namespace

std::uint64_t extendedTickCount()
{
    std::uint64_t last = lastTickCount.load();
    for (;;) {
        // Read the counter only after loading `last`: a reading older than
        // the stored count would look like a wrap.
        std::uint64_t next = extendTickCount(last, GetTickCount());
        if (next == last || lastTickCount.compare_exchange_weak(last, next)) {
            return next;
        }
    }
}

std::uint64_t tickCount64()
{
    TickCount64Function function = resolvedTickCount64.load(std::memory_order_acquire);
    if (!function) {
        function = findTickCount64();
        resolvedTickCount64.store(function, std::memory_order_release);
    }
    return function();
}

// The import slot that winpthreads calls through. Defined here, it keeps the
// linker from taking GetTickCount64 from kernel32's import library.
#ifdef _WIN64
#define KIVO_TICK_COUNT64_SLOT "__imp_GetTickCount64"
#else
#define KIVO_TICK_COUNT64_SLOT "__imp__GetTickCount64@0"
#endif
extern "C" {
extern TickCount64Function const tickCount64ImportSlot asm(KIVO_TICK_COUNT64_SLOT);
TickCount64Function const tickCount64ImportSlot = &importedTickCount64;
}
