// The shipped parallel-port light library, loaded as a host loads it and
// called through its exports against the simulated board.
#include "loaded_module.h"
#include "sim_board.h"
#include "stack_bytes.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

using sim::Report;
using sim::SimBoard;

namespace {

// The same bare name is used to unload any load by name and to load the copy beside the test
// binary.
const wchar_t *const LIBRARY_FILE = L"vidavadu_darozo_de-kivo.dll";

using PortWriteFn = int(WINAPI *)(unsigned int port, unsigned int data);
using Inp32Fn = int(WINAPI *)(unsigned int port);
using PortInFn = unsigned char(WINAPI *)(unsigned int, unsigned int);
using IsDriverInstalledFn = int(WINAPI *)();

struct IoLibrary {
    HMODULE module = nullptr;
    PortWriteFn PortOut = nullptr;
    PortWriteFn Out32 = nullptr;
    Inp32Fn Inp32 = nullptr;
    PortInFn PortIn = nullptr;
    IsDriverInstalledFn IsDriverInstalled = nullptr;
};

// FARPROC is cast through void* to the typed pointer; a missing export leaves nullptr, which SetUp
// asserts against.
template <typename Fn> void lookUp(HMODULE module, const char *name, Fn &fn)
{
    fn = reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

// The library in its just-loaded state: any earlier load is undone first.
IoLibrary loadFresh()
{
    // If the DLL cannot be dropped, io stays empty and SetUp fails on the null module.
    IoLibrary io;
    if (!sim::unloadAll(LIBRARY_FILE))
        return io;
    // The full path pins the load to the copy in the test binary's directory rather than whatever
    // the search order finds.
    io.module = LoadLibraryW((sim::binaryDir() + LIBRARY_FILE).c_str());
    if (!io.module)
        return io;
    lookUp(io.module, "PortOut", io.PortOut);
    lookUp(io.module, "Out32", io.Out32);
    lookUp(io.module, "Inp32", io.Inp32);
    lookUp(io.module, "PortIn", io.PortIn);
    lookUp(io.module, "IsDriverInstalled", io.IsDriverInstalled);
    return io;
}

enum class Entry { PortOut, Out32 };

std::string entryName(Entry entry)
{
    return entry == Entry::PortOut ? "PortOut" : "Out32";
}

// Lamp channels per port: cabinet for 0x378 and 0x7FFF, pad one for 0x278, pad two for 0x3BC; 7, 4
// and 4 lamps, 15 in all.
const std::vector<int> CABINET_LAMPS = {2, 3, 4, 5, 6, 7, 8};
const std::vector<int> PAD1_LAMPS = {16, 17, 18, 19};
const std::vector<int> PAD2_LAMPS = {24, 25, 26, 27};

// board is declared before io, so its constructor has set the environment variables before SetUp
// loads the library; TearDown then requires that no error lines were logged.
class IoLibraryTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        io = loadFresh();
        ASSERT_NE(io.module, nullptr);
        ASSERT_TRUE(io.PortOut && io.Out32 && io.Inp32 && io.PortIn && io.IsDriverInstalled);
    }
    void TearDown() override { EXPECT_TRUE(board.errors().empty()); }

    int write(Entry entry, unsigned int port, unsigned int data)
    {
        return entry == Entry::PortOut ? io.PortOut(port, data) : io.Out32(port, data);
    }
    // The two-argument form always goes through PortOut.
    int write(unsigned int port, unsigned int data) { return io.PortOut(port, data); }
    // The reports once `count` have arrived and no more follow.
    std::vector<Report> reportsOnceArrived(std::size_t count)
    {
        // Waiting for count and then for quiet means an extra report after the expected ones shows
        // up in the result and fails the comparison.
        board.waitForReports(count);
        return board.settledReports();
    }

    SimBoard board;
    IoLibrary io;
};

// onChannels lists the lamps expected on after this single write from the all-off state.
struct PortWrite {
    unsigned int port;
    unsigned int data;
    std::vector<int> onChannels;
};

// gtest uses this to print the parameter in failure messages.
std::ostream &operator<<(std::ostream &out, const PortWrite &w)
{
    return out << std::hex << "port 0x" << w.port << " data 0x" << w.data;
}

class PortTable : public IoLibraryTest,
                  public ::testing::WithParamInterface<std::tuple<PortWrite, Entry>> {};

} // namespace

// A first write from the all-off state lights exactly the lamps its bits select.
TEST_P(PortTable, FirstWriteLightsTheSelectedLamps)
{
    // The library is expected to send an all-off report when it links to the board, then one more
    // only when a lamp changes: port 0x378 with data 0x91 has bits 0x80, 0x10 and 0x01, so
    // channels 8, 2 and 7 light.
    const PortWrite &w = std::get<0>(GetParam());
    board.plug();
    EXPECT_EQ(write(std::get<1>(GetParam()), w.port, w.data), 1);
    std::vector<Report> expected = {sim::reportWith({})};
    if (!w.onChannels.empty()) {
        Report lit = sim::reportWith({});
        for (int channel : w.onChannels)
            lit[channel + 1] = 0xFF;
        expected.push_back(lit);
    }
    EXPECT_EQ(reportsOnceArrived(expected.size()), expected);
    // A fresh load searches exactly once, however many reports the write made.
    EXPECT_EQ(board.searches(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, PortTable,
    ::testing::Combine(
        ::testing::Values(
            // Cabinet: BassNeon 8, P2LowerMarquee 4, P1LowerMarquee 6, P2UpperMarquee 5,
            // P1UpperMarquee 7, P1Menu 2, P2Menu 3.
            PortWrite{0x378, 0x91, {8, 7, 2}}, PortWrite{0x7FFF, 0x91, {8, 7, 2}},
            PortWrite{0x378, 0x01, {7}}, PortWrite{0x378, 0x02, {5}}, PortWrite{0x378, 0x04, {6}},
            PortWrite{0x378, 0x08, {4}}, PortWrite{0x378, 0x10, {2}}, PortWrite{0x378, 0x20, {3}},
            PortWrite{0x378, 0x40, {8}}, PortWrite{0x378, 0x80, {8}}, PortWrite{0x378, 0xC0, {8}},
            PortWrite{0x378, 0x3F, {2, 3, 4, 5, 6, 7}}, PortWrite{0x7FFF, 0x3F, {2, 3, 4, 5, 6, 7}},
            PortWrite{0x378, 0x00, {}},
            // Player-1 pad: P1Up 16, P1Down 17, P1Left 18, P1Right 19.
            PortWrite{0x278, 0x04, {16}}, PortWrite{0x278, 0x08, {17}},
            PortWrite{0x278, 0x01, {18}}, PortWrite{0x278, 0x02, {19}},
            PortWrite{0x278, 0x0F, {16, 17, 18, 19}}, PortWrite{0x278, 0xF0, {}},
            PortWrite{0x278, 0x05, {16, 18}},
            // Player-2 pad: P2Up 24, P2Down 25, P2Left 26, P2Right 27.
            PortWrite{0x3BC, 0x04, {24}}, PortWrite{0x3BC, 0x08, {25}},
            PortWrite{0x3BC, 0x01, {26}}, PortWrite{0x3BC, 0x02, {27}},
            PortWrite{0x3BC, 0x0F, {24, 25, 26, 27}}, PortWrite{0x3BC, 0xF0, {}},
            PortWrite{0x3BC, 0x05, {24, 26}},
            // Only the low 16 bits of the port count.
            PortWrite{0xABCD0378, 0x91, {8, 7, 2}}, PortWrite{0xFFFF0278, 0x0F, {16, 17, 18, 19}},
            PortWrite{0x000103BC, 0x01, {26}}, PortWrite{0x12347FFF, 0x10, {2}},
            PortWrite{0x03780000, 0xFF, {}},
            // Only the low 8 bits of the data count.
            PortWrite{0x378, 0x1FF, {2, 3, 4, 5, 6, 7, 8}}, PortWrite{0x378, 0x100, {}},
            PortWrite{0x278, 0xFFFFFF02, {19}}, PortWrite{0x3BC, 0x80000008, {25}},
            // Ports in no table.
            PortWrite{0x37A, 0xFF, {}}, PortWrite{0x379, 0xFF, {}}, PortWrite{0x279, 0xFF, {}},
            PortWrite{0x3BD, 0xFF, {}}, PortWrite{0x7FFE, 0xFF, {}}, PortWrite{0xFFFF, 0xFF, {}},
            PortWrite{0x0000, 0xFF, {}}),
        ::testing::Values(Entry::PortOut, Entry::Out32)),
    [](const ::testing::TestParamInfo<PortTable::ParamType> &info) {
        // Builds names such as "port378_data91_Out32"; port and data are printed in hex with no
        // prefix.
        const PortWrite &w = std::get<0>(info.param);
        char name[64];
        std::snprintf(name, sizeof name, "port%X_data%X_", w.port, w.data);
        return name + entryName(std::get<1>(info.param));
    });

// The cabinet table as the interface describes it: (bits, channel).
TEST_F(IoLibraryTest, AlternateCabinetPortActsAsCabinetPortForEveryByte)
{
    // 0xC0 maps both top bits to channel 8, so either bit alone lights it, while every other entry
    // is a single bit.
    const std::vector<std::pair<unsigned, int>> cabinet = {
        {0xC0, 8}, {0x08, 4}, {0x04, 6}, {0x02, 5}, {0x01, 7}, {0x10, 2}, {0x20, 3}};
    board.plug();
    Report state = sim::reportWith({});
    std::vector<Report> expected = {state};
    // Applies each bit group of data to a copy of the last state and expects a report only when
    // some lamp actually changed.
    auto writeAndExpect = [&](unsigned port, unsigned data) {
        EXPECT_EQ(write(port, data), 1) << std::hex << port << " " << data;
        Report next = state;
        for (const auto &[bits, channel] : cabinet)
            next[channel + 1] = (data & bits) ? 0xFF : 0x00;
        if (next != state)
            expected.push_back(next);
        state = next;
    };
    // Every byte and its complement are written alternately to both cabinet ports, so 0x7FFF must
    // drive exactly the lamps 0x378 does, starting from whatever the other port left.
    for (unsigned data = 0; data < 256; ++data) {
        writeAndExpect(0x378, data);
        writeAndExpect(0x7FFF, data ^ 0xFF);
        writeAndExpect(0x7FFF, data);
        writeAndExpect(0x378, data ^ 0xFF);
    }
    EXPECT_EQ(reportsOnceArrived(expected.size()), expected);
}

namespace {

struct OtherPorts {
    unsigned int port;
    std::vector<int> stillOn;
};

class WriteToOnePort : public IoLibraryTest, public ::testing::WithParamInterface<OtherPorts> {};

// Concatenates the lamp lists in order.
std::vector<int> join(std::initializer_list<std::vector<int>> parts)
{
    std::vector<int> out;
    for (const auto &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

} // namespace

TEST_P(WriteToOnePort, LeavesTheOtherPortsLamps)
{
    board.plug();
    EXPECT_EQ(write(0x378, 0xFF), 1);
    EXPECT_EQ(write(0x278, 0x0F), 1);
    EXPECT_EQ(write(0x3BC, 0x0F), 1);
    // Clearing one port must leave the other two ports' lamps alone; 0x37A is in no table, so all
    // 15 lamps stay lit.
    EXPECT_EQ(write(GetParam().port, 0x00), 1);
    // The last report must show the lamps of the ports not cleared. For 0x278, the four reports
    // before clearing are all off, cabinet, pad one and pad two, and clearing pad one adds a
    // fifth; for 0x37A nothing changes, so four.
    Report expected = sim::reportWith({});
    for (int channel : GetParam().stillOn)
        expected[channel + 1] = 0xFF;
    // The all-off report, one for each port lit, and one more if the last write changed a lamp.
    auto reports = reportsOnceArrived(GetParam().stillOn.size() == 15 ? 4 : 5);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), expected);
}

INSTANTIATE_TEST_SUITE_P(Ports, WriteToOnePort,
                         ::testing::Values(OtherPorts{0x378, join({PAD1_LAMPS, PAD2_LAMPS})},
                                           OtherPorts{0x7FFF, join({PAD1_LAMPS, PAD2_LAMPS})},
                                           OtherPorts{0x278, join({CABINET_LAMPS, PAD2_LAMPS})},
                                           OtherPorts{0x3BC, join({CABINET_LAMPS, PAD1_LAMPS})},
                                           OtherPorts{0x37A, join({CABINET_LAMPS, PAD1_LAMPS,
                                                                   PAD2_LAMPS})}),
                         [](const ::testing::TestParamInfo<OtherPorts> &info) {
                             char name[32];
                             std::snprintf(name, sizeof name, "port%X", info.param.port);
                             return std::string(name);
                         });

// The Out32 write of the same byte makes no report, so both exports share one lamp state and one
// board link, and only one search occurs.
TEST_F(IoLibraryTest, SameByteTwiceWritesOnceAndBothExportsShareTheBoardLink)
{
    board.plug();
    EXPECT_EQ(io.PortOut(0x278, 0x05), 1);
    EXPECT_EQ(io.Out32(0x278, 0x05), 1);
    EXPECT_EQ(io.PortOut(0x278, 0x05), 1);
    EXPECT_EQ(reportsOnceArrived(2),
              (std::vector<Report>{sim::reportWith({}), sim::reportWith({16, 18})}));
    EXPECT_EQ(board.searches(), 1);
}

class FirstWrite : public IoLibraryTest, public ::testing::WithParamInterface<bool> {};

// 0x37A selects no lamps, yet the first write still searches. With the board present it answers 1
// and sends just the all-off report; absent, it answers 0 and nothing arrives.
TEST_P(FirstWrite, ToUnknownPortCreatesTheBoardLink)
{
    const bool present = GetParam();
    if (present)
        board.plug();
    EXPECT_EQ(board.searches(), 0);
    EXPECT_EQ(write(0x37A, 0x00), present ? 1 : 0);
    EXPECT_EQ(board.searches(), 1);
    EXPECT_EQ(reportsOnceArrived(present ? 1 : 0),
              present ? std::vector<Report>{sim::reportWith({})} : std::vector<Report>{});
}

INSTANTIATE_TEST_SUITE_P(Board, FirstWrite, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "present" : "absent";
                         });

TEST_F(IoLibraryTest, WithoutBoardEveryWriteFailsAndSearchesOnNinthThenEveryTenth)
{
    const unsigned ports[] = {0x378, 0x278, 0x3BC, 0x37A, 0x7FFF};
    for (int call = 1; call <= 30; ++call) {
        Entry entry = call % 2 ? Entry::PortOut : Entry::Out32;
        EXPECT_EQ(write(entry, ports[call % 5], static_cast<unsigned>(call)), 0) << "call " << call;
        // Searches fall on calls 1, 9, 19 and 29: at call 9 the count becomes 1 + 1 = 2, and call
        // 30 still gives 4.
        int expected = 1 + (call >= 9) + (call >= 19) + (call >= 29);
        EXPECT_EQ(board.searches(), expected) << "call " << call;
    }
    EXPECT_TRUE(board.settledReports().empty());
}

// Failed writes still set the lamp state. After eight failures the ninth call searches and finds
// the board, and its single report carries every lamp as last set: 0x378 0x91 gives 8, 7 and 2,
// 0x3BC 0x05 gives 24 and 26, and this 0x278 write gives 18.
TEST_F(IoLibraryTest, BoardFoundAgainGetsTheLampsAsLastSet)
{
    EXPECT_EQ(write(0x378, 0xFF), 0);
    EXPECT_EQ(write(0x278, 0x0F), 0);
    EXPECT_EQ(write(0x3BC, 0x05), 0);
    EXPECT_EQ(write(0x378, 0x91), 0);
    for (int call = 5; call <= 8; ++call)
        EXPECT_EQ(write(0x37A, 0xFF), 0);
    EXPECT_EQ(board.searches(), 1);
    board.plug();
    EXPECT_EQ(io.Out32(0x278, 0x01), 1);
    EXPECT_EQ(board.searches(), 2);
    EXPECT_EQ(reportsOnceArrived(1), (std::vector<Report>{sim::reportWith({8, 7, 2, 18, 24, 26})}));
}

// The first failed write after unplug starts the count: nine more failures leave searches at 1,
// and the tenth call after that first failure searches again and finds the board.
TEST_F(IoLibraryTest, FailedWriteReturnsZeroAndTenthCallAfterSearches)
{
    board.plug();
    EXPECT_EQ(write(0x278, 0x01), 1);
    ASSERT_TRUE(board.waitForReports(2));
    board.unplug();
    EXPECT_EQ(write(0x278, 0x02), 0);
    for (int call = 1; call <= 9; ++call)
        EXPECT_EQ(write(0x3BC, 0x02), 0) << "call " << call;
    EXPECT_EQ(board.searches(), 1);
    board.plug();
    EXPECT_EQ(write(0x37A, 0x00), 1);
    EXPECT_EQ(board.searches(), 2);
    auto reports = reportsOnceArrived(3);
    ASSERT_EQ(reports.size(), 3u);
    // After reconnecting, no new all-off report comes first: the third report holds the lamps from
    // the failed writes, 19 from 0x278 0x02 and 27 from 0x3BC 0x02.
    EXPECT_EQ(reports[2], sim::reportWith({19, 27}));
}

namespace {

struct ReadArgs {
    unsigned int first;
    unsigned int second;
};

class Reads : public IoLibraryTest, public ::testing::WithParamInterface<ReadArgs> {};

} // namespace

// Reads answer fixed values whatever the port or second argument: Inp32 0, PortIn 1,
// IsDriverInstalled 1, and a write to the same port changes none of them.
TEST_P(Reads, AnswerFixedValuesAlsoForAPortJustWritten)
{
    board.plug();
    const ReadArgs args = GetParam();
    EXPECT_EQ(io.Inp32(args.first), 0);
    EXPECT_EQ(io.PortIn(args.first, args.second), 1);
    EXPECT_EQ(io.IsDriverInstalled(), 1);
    EXPECT_EQ(write(args.first, 0xFF), 1);
    EXPECT_EQ(io.Inp32(args.first), 0);
    EXPECT_EQ(io.PortIn(args.first, args.second), 1);
    EXPECT_EQ(io.IsDriverInstalled(), 1);
}

INSTANTIATE_TEST_SUITE_P(Args, Reads,
                         ::testing::Values(ReadArgs{0x378, 0}, ReadArgs{0x7FFF, 0xFF},
                                           ReadArgs{0x278, 1}, ReadArgs{0x3BC, 0x3BC},
                                           ReadArgs{0, 0}, ReadArgs{0xFFFFFFFF, 0xFFFFFFFF}),
                         [](const ::testing::TestParamInfo<ReadArgs> &info) {
                             char name[48];
                             std::snprintf(name, sizeof name, "port%X_%X", info.param.first,
                                           info.param.second);
                             return std::string(name);
                         });

// Reads never start a search or send a report, even after the board is unplugged.
TEST_F(IoLibraryTest, HostThatOnlyReadsNeverSearches)
{
    board.plug();
    for (unsigned port : {0x378u, 0x7FFFu, 0x278u, 0x3BCu, 0u}) {
        EXPECT_EQ(io.Inp32(port), 0);
        EXPECT_EQ(io.PortIn(port, 0), 1);
        EXPECT_EQ(io.IsDriverInstalled(), 1);
    }
    EXPECT_EQ(board.searches(), 0);
    EXPECT_TRUE(board.settledReports().empty());
    board.unplug();
    EXPECT_EQ(io.IsDriverInstalled(), 1);
    EXPECT_EQ(io.PortIn(0x378, 0x378), 1);
    EXPECT_EQ(board.searches(), 0);
}

// All eight threads spin on go so their first writes overlap; each must succeed while exactly one
// search happens, and the reports must start all off and end with all pad-two lamps on.
TEST_F(IoLibraryTest, ConcurrentFirstWritesMakeOneBoardLink)
{
    board.plug();
    constexpr int THREADS = 8;
    std::atomic<bool> go{false};
    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i)
        threads.emplace_back([&] {
            while (!go)
                std::this_thread::yield();
            succeeded += write(0x3BC, 0x0F);
        });
    go = true;
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(succeeded, THREADS);
    EXPECT_EQ(board.searches(), 1);
    auto reports = reportsOnceArrived(2);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), sim::reportWith({}));
    EXPECT_EQ(reports.back(), sim::reportWith({24, 25, 26, 27}));
}

TEST_F(IoLibraryTest, ExportDirectoryNamesIoDllWithFixedOrdinals)
{
    // The export directory must name the module "IO.dll" with ordinals 1 to 5 in a fixed order, no
    // empty slots and no forwarders.
    sim::ExportTable table = sim::readExportTable(io.module);
    ASSERT_TRUE(table.present);
    EXPECT_EQ(table.moduleName, "IO.dll");
    EXPECT_EQ(table.ordinalBase, 1u);
    EXPECT_EQ(table.functionCount, 5u);
    EXPECT_TRUE(table.emptyOrdinals.empty());
    EXPECT_TRUE(table.forwardedOrdinals.empty());
    std::map<std::string, DWORD> byName;
    for (const auto &entry : table.names)
        byName[entry.name] = entry.ordinal;
    EXPECT_EQ(table.names.size(), 5u);
    EXPECT_EQ(
        byName,
        (std::map<std::string, DWORD>{
            {"Inp32", 1}, {"Out32", 2}, {"PortIn", 3}, {"IsDriverInstalled", 4}, {"PortOut", 5}}));
    // MAKEINTRESOURCEA turns the ordinal into the form GetProcAddress takes for lookup by ordinal,
    // so each ordinal must resolve to the same address as its name.
    for (const auto &[name, ordinal] : byName)
        EXPECT_EQ(GetProcAddress(io.module, MAKEINTRESOURCEA(ordinal)),
                  GetProcAddress(io.module, name.c_str()))
            << name;
}

#if defined(__i386__)
// Hosts declare these stdcall: each export must take exactly its own argument
// slots off the stack, also when the host pushed one slot more.
TEST_F(IoLibraryTest, EachExportRemovesItsOwnArgumentsFromTheStack)
{
    struct StackCase {
        const char *name;
        std::uint32_t argumentCount;
    };
    const StackCase cases[] = {
        {"Inp32", 1}, {"Out32", 2}, {"PortIn", 2}, {"IsDriverInstalled", 0}, {"PortOut", 2}};
    // Holds three slots, enough for the largest count, 2, plus one extra; each export must remove
    // 4 bytes per own argument, so Out32 removes 8 even when 12 were pushed.
    const std::uint32_t args[] = {0x378, 0x01, 0xA5A5A5A5u};
    for (const StackCase &c : cases) {
        const void *function = reinterpret_cast<const void *>(GetProcAddress(io.module, c.name));
        ASSERT_NE(function, nullptr) << c.name;
        EXPECT_EQ(sim::stackBytesRemoved(function, args, c.argumentCount),
                  static_cast<std::int32_t>(4 * c.argumentCount))
            << c.name << " with its own arguments";
        EXPECT_EQ(sim::stackBytesRemoved(function, args, c.argumentCount + 1),
                  static_cast<std::int32_t>(4 * c.argumentCount))
            << c.name << " with one slot more";
    }
}
#endif
