#include "tick_count64.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

using TickCount64Function = ULONGLONG(WINAPI *)();

// The import slot the static winpthreads calls through, as linked into this
// binary through the board link.
#ifdef _WIN64
extern "C" TickCount64Function const importSlot asm("__imp_GetTickCount64");
#else
extern "C" TickCount64Function const importSlot asm("__imp__GetTickCount64@0");
#endif

namespace {

constexpr std::uint64_t EPOCH = 0x100000000ull;

struct ExtendCase {
    const char *name;
    std::uint64_t last;
    std::uint32_t now;
    std::uint64_t expected;
};

void PrintTo(const ExtendCase &c, std::ostream *os)
{
    *os << c.name;
}

class ExtendTickCount : public ::testing::TestWithParam<ExtendCase> {};

TEST_P(ExtendTickCount, CarriesTheReadingOnFromTheLastCount)
{
    const ExtendCase &c = GetParam();
    EXPECT_EQ(extendTickCount(c.last, c.now), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, ExtendTickCount,
    ::testing::Values(
        ExtendCase{"FirstReading", 0, 1234, 1234}, ExtendCase{"SameReading", 5000, 5000, 5000},
        ExtendCase{"AdvanceInFirstEpoch", 1000, 2000, 2000},
        ExtendCase{"AdvanceInLaterEpoch", 3 * EPOCH + 0x1000, 0x2000, 3 * EPOCH + 0x2000},
        ExtendCase{"TopOfEpochIsNoWrap", EPOCH, 0xFFFFFFFFu, 2 * EPOCH - 1},
        ExtendCase{"WrapPastTop", 0xFFFFFFF0u, 0x10, EPOCH + 0x10},
        ExtendCase{"WrapToZero", 0xFFFFFFFFu, 0, EPOCH},
        ExtendCase{"WrapInLaterEpoch", 3 * EPOCH - 0x100, 5, 3 * EPOCH + 5},
        ExtendCase{"WrapOneBelowLast", 7 * EPOCH + 0x8000, 0x7FFF, 8 * EPOCH + 0x7FFF}),
    [](const ::testing::TestParamInfo<ExtendCase> &info) { return info.param.name; });

// Sampled at least once per wrap period, the 32-bit readings of a clock that
// runs on for several periods give back the clock's full 64-bit time.
TEST(ExtendTickCountRun, FollowsTheClockAcrossSeveralWraps)
{
    for (std::uint64_t step : {std::uint64_t{1}, std::uint64_t{0x7FFFFFFF}, EPOCH - 1}) {
        std::uint64_t count = 0;
        for (std::uint64_t time = 0xFFFFFF00u; time < 5 * EPOCH; time += step) {
            count = extendTickCount(count, static_cast<std::uint32_t>(time));
            ASSERT_EQ(count, time) << "step " << step;
            if (step == 1 && time > 0x100000100ull)
                break;
        }
    }
}

TEST(TickCount64ImportSlot, IsOursNotKernel32s)
{
    FARPROC system = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTickCount64");
    ASSERT_NE(importSlot, nullptr);
    EXPECT_NE(reinterpret_cast<void *>(importSlot), reinterpret_cast<void *>(system));
}

// Where kernel32 has GetTickCount64, the slot answers with the system's count.
TEST(TickCount64ImportSlot, AnswersWithTheSystemCountWhereThereIsOne)
{
    auto system = reinterpret_cast<TickCount64Function>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTickCount64")));
    ASSERT_NE(system, nullptr);
    ULONGLONG before = system();
    ULONGLONG seen = importSlot();
    ULONGLONG after = system();
    EXPECT_LE(before, seen);
    EXPECT_LE(seen, after);
}

// The path taken on Windows XP: GetTickCount's own reading in the low half,
// never going back.
TEST(ExtendedTickCount, LowHalfIsGetTickCountAndNeverGoesBack)
{
    DWORD before = GetTickCount();
    std::uint64_t first = extendedTickCount();
    std::uint64_t second = extendedTickCount();
    DWORD after = GetTickCount();
    ASSERT_LE(before, after) << "GetTickCount wrapped during the test";
    EXPECT_LE(before, static_cast<std::uint32_t>(first));
    EXPECT_LE(static_cast<std::uint32_t>(second), after);
    EXPECT_LE(first, second);
}

} // namespace
