// A host's view of libmmmagic-kivo.dll: loaded by name from beside this
// program, called through GetProcAddress, against the simulated board.
#include "loaded_module.h"
#include "sim_board.h"
#include "stack_bytes.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using sim::Report;
using sim::SimBoard;

namespace {

// The library is loaded by this bare name. SetUp, TearDown and the reload test all use it, and
// GetModuleHandleW with the same name tells whether any copy is still mapped.
constexpr const wchar_t *DLL_NAME = L"libmmmagic-kivo.dll";

// Entry i is expected at ordinal i + 1 in the export-directory test, so this order must match the
// directory's name order. The 32-bit stack test also walks every entry. Fourteen names here match
// the function count checked there.
const char *const EXPORT_NAMES[] = {"mm_connect_minimaid",
                                    "mm_init",
                                    "mm_sendDDRMiniMaidUpdate",
                                    "mm_setBlueLED",
                                    "mm_setDDRAllOff",
                                    "mm_setDDRAllOn",
                                    "mm_setDDRBassLight",
                                    "mm_setDDRCabinetLight",
                                    "mm_setDDRPad1Light",
                                    "mm_setDDRPad2Light",
                                    "mm_setKB",
                                    "mm_setMMOutputReports",
                                    "mm_turnOFF",
                                    "mm_turnON"};

// The host's prototypes: plain C functions, one-byte boolean results.
using AnswerFn = bool (*)();
using NoArgsFn = void (*)();
using LightFn = void (*)(std::int32_t light, std::int32_t state);
// A host that passes arguments to an export that reads none.
using ManyArgsFn = void (*)(int, int, int, int);

// Takes the report by value and XORs the byte at index channel + 1 with 0xFF, so a channel's state
// is inverted relative to the given report. For example, flipped(r, {8}) changes only r[9]. Byte 0
// is never touched.
Report flipped(Report report, std::initializer_list<int> channels)
{
    for (int channel : channels)
        report[channel + 1] ^= 0xFF;
    return report;
}

// Each test gets a fresh SimBoard and a freshly mapped library. The export pointers are resolved
// once in SetUp, so a test that unloads and reloads must fetch any export it calls afterwards
// again through get.
class MiniMaidHost : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Each test starts from a just-loaded library: g_board null.
        ASSERT_TRUE(sim::unloadAll(DLL_NAME));
        // Checking that no copy is mapped makes LoadLibraryW map a new image with its own globals,
        // rather than adding a reference to one that a previous test left connected.
        ASSERT_EQ(GetModuleHandleW(DLL_NAME), nullptr);
        module = LoadLibraryW(DLL_NAME);
        // GetLastError is read straight after the failed load, before any other call can overwrite
        // it.
        ASSERT_NE(module, nullptr) << "error " << GetLastError();
        connect = get<AnswerFn>("mm_connect_minimaid");
        update = get<AnswerFn>("mm_sendDDRMiniMaidUpdate");
        allOff = get<NoArgsFn>("mm_setDDRAllOff");
        allOn = get<NoArgsFn>("mm_setDDRAllOn");
        bass = get<LightFn>("mm_setDDRBassLight");
        cabinet = get<LightFn>("mm_setDDRCabinetLight");
        pad1 = get<LightFn>("mm_setDDRPad1Light");
        pad2 = get<LightFn>("mm_setDDRPad2Light");
    }

    void TearDown() override
    {
        // Any error the simulated board recorded during the test fails it here, even when every
        // report matched.
        EXPECT_TRUE(board.errors().empty());
        EXPECT_TRUE(sim::unloadAll(DLL_NAME));
    }

    // Goes through a generic function pointer before the final cast to F. A missing export only
    // records a failure with EXPECT_NE and returns whatever GetProcAddress gave.
    template <typename F> F get(const char *name)
    {
        FARPROC proc = GetProcAddress(module, name);
        EXPECT_NE(proc, nullptr) << name;
        return reinterpret_cast<F>(reinterpret_cast<void (*)()>(proc));
    }

    // All reports the board took, once `count` have arrived. Each test ends
    // with a known write, so a write too many shows as a wrong sequence.
    std::vector<Report> reportsOnceArrived(std::size_t count)
    {
        // The reports are returned even if the wait times out, so a missing write shows as a
        // shorter sequence in the caller's comparison.
        EXPECT_TRUE(board.waitForReports(count));
        return board.reports();
    }

    // The same per open of the board, each open's reports in order; the
    // pipe instances are read by threads of their own, so the order across
    // opens is not kept, and the groups are sorted.
    std::vector<std::vector<Report>> reportsPerOpenOnceArrived(std::size_t count)
    {
        // reports[i] is paired with opens[i], up to the shorter of the two lists. Appending in
        // arrival order keeps each open's own order. The map key is only used for grouping and is
        // dropped afterwards.
        std::vector<Report> reports = reportsOnceArrived(count);
        std::vector<int> opens = board.reportOpens();
        std::map<int, std::vector<Report>> byOpen;
        for (std::size_t i = 0; i < reports.size() && i < opens.size(); ++i)
            byOpen[opens[i]].push_back(reports[i]);
        std::vector<std::vector<Report>> groups;
        for (auto &entry : byOpen)
            groups.push_back(entry.second);
        // Sorting the groups lets callers compare against an equally sorted expected list,
        // whatever open ids the board handed out.
        std::sort(groups.begin(), groups.end());
        return groups;
    }

    SimBoard board;
    HMODULE module = nullptr;
    AnswerFn connect = nullptr;
    AnswerFn update = nullptr;
    NoArgsFn allOff = nullptr;
    NoArgsFn allOn = nullptr;
    LightFn bass = nullptr;
    LightFn cabinet = nullptr;
    LightFn pad1 = nullptr;
    LightFn pad2 = nullptr;
};

// The directory must start at ordinal 1, with all 14 slots filled and none forwarded. Looking up
// by ordinal i + 1 must give the same address as looking up by name.
TEST_F(MiniMaidHost, ExportDirectoryListsTheFourteenExportsInOrder)
{
    sim::ExportTable table = sim::readExportTable(module);
    ASSERT_TRUE(table.present);
    EXPECT_EQ(table.moduleName, "libmmmagic-kivo.dll");
    EXPECT_EQ(table.ordinalBase, 1u);
    EXPECT_EQ(table.functionCount, 14u);
    EXPECT_TRUE(table.emptyOrdinals.empty());
    EXPECT_TRUE(table.forwardedOrdinals.empty());
    ASSERT_EQ(table.names.size(), 14u);
    for (DWORD i = 0; i < 14; ++i) {
        SCOPED_TRACE(EXPORT_NAMES[i]);
        EXPECT_EQ(table.names[i].name, EXPORT_NAMES[i]);
        EXPECT_EQ(table.names[i].ordinal, i + 1);
        FARPROC byOrdinal = GetProcAddress(module, MAKEINTRESOURCEA(i + 1));
        EXPECT_NE(byOrdinal, nullptr);
        EXPECT_EQ(byOrdinal, GetProcAddress(module, EXPORT_NAMES[i]));
    }
}

// Before any connect, the light calls and update do nothing, and update answers false. The search
// count of 0 shows that neither loading nor these calls look for the board.
TEST_F(MiniMaidHost, LoadingSearchesNothingAndLightsBeforeConnectDoNothing)
{
    board.plug();
    allOn();
    pad1(0, 1);
    pad2(3, 1);
    cabinet(2, 1);
    bass(0, 1);
    EXPECT_FALSE(update());
    EXPECT_FALSE(update());
    EXPECT_EQ(board.searches(), 0);

    // Connect makes exactly one search. The empty report that arrives first comes from the new
    // link, so the update right after it has nothing left to send, and cabinet light 5 gives the
    // second report.
    EXPECT_TRUE(connect());
    EXPECT_EQ(board.searches(), 1);
    // Nothing set before the board link existed is in its report.
    EXPECT_TRUE(update());
    cabinet(5, 1);
    EXPECT_TRUE(update());
    EXPECT_EQ(reportsOnceArrived(2),
              (std::vector<Report>{sim::reportWith({}), sim::reportWith({5})}));
}

// Trace: pad1(0,1), cabinet(2,1) and pad1(0,0) leave only channel 2, which the first update sends.
// The second update and the pad2 on/off pair send nothing. Pad1 light 3 twice plus bass give
// channels 19 and 8, so there are three reports in all.
TEST_F(MiniMaidHost, ChangesReachTheBoardOnlyOnUpdateAndOnlyWhenChanged)
{
    board.plug();
    ASSERT_TRUE(connect());
    pad1(0, 1);
    cabinet(2, 1);
    pad1(0, 0);
    EXPECT_TRUE(update());
    EXPECT_TRUE(update());
    pad2(1, 1);
    pad2(1, 0);
    EXPECT_TRUE(update());
    pad1(3, 1);
    pad1(3, 1);
    bass(0, 1);
    EXPECT_TRUE(update());
    EXPECT_EQ(reportsOnceArrived(3), (std::vector<Report>{sim::reportWith({}), sim::reportWith({2}),
                                                          sim::reportWith({2, 8, 19})}));
}

// Connect answers true even with no board present, after one search. Updates 1 to 8 answer false
// without searching. The 9th searches again, finds the board and sends the lights set while
// searching: pad2 light 2 is channel 26, bass is channel 8. No separate all-off report comes
// before them.
TEST_F(MiniMaidHost, ConnectWithoutBoardAnswersTrueAndNinthUpdateSearches)
{
    EXPECT_TRUE(connect());
    EXPECT_EQ(board.searches(), 1);
    // The board arrives at once, but the board link only looks on the 9th.
    board.plug();
    pad2(2, 1);
    for (int call = 1; call <= 8; ++call) {
        EXPECT_FALSE(update()) << "update " << call;
        EXPECT_EQ(board.searches(), 1) << "update " << call;
    }
    bass(0, 1);
    EXPECT_TRUE(update());
    EXPECT_EQ(board.searches(), 2);
    EXPECT_TRUE(update());
    cabinet(6, 1);
    EXPECT_TRUE(update());
    EXPECT_EQ(reportsOnceArrived(2),
              (std::vector<Report>{sim::reportWith({8, 26}), sim::reportWith({6, 8, 26})}));
}

// The plug argument matches the number of opens this test makes. The second connect searches again
// and its new open starts with an empty report, so its group is {}, {3}, while the first open's
// group is {}, all on.
TEST_F(MiniMaidHost, SecondConnectDarkensEveryLampThroughANewOpen)
{
    board.plug(2);
    ASSERT_TRUE(connect());
    allOn();
    EXPECT_TRUE(update());
    EXPECT_TRUE(connect());
    EXPECT_EQ(board.searches(), 2);
    // The new board link wrote the all-off report; nothing is left to send.
    EXPECT_TRUE(update());
    cabinet(3, 1);
    EXPECT_TRUE(update());
    std::vector<std::vector<Report>> expected{{sim::reportWith({}), sim::allOn()},
                                              {sim::reportWith({}), sim::reportWith({3})}};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(reportsPerOpenOnceArrived(4), expected);
}

// With the device list emptied, the second connect still answers true but finds nothing, and its
// link is the only one used afterwards. Once the board is listed again, the 9th update after that
// connect finds it: search 3. That open's only report is channel 17; channel 16, set before the
// second connect, is dropped.
TEST_F(MiniMaidHost, SecondConnectWithoutBoardLeavesOnlyTheNewDisconnectedLink)
{
    board.plug(2);
    ASSERT_TRUE(connect());
    pad1(0, 1);
    EXPECT_TRUE(update());
    // The earlier link keeps its open handle, but the next search finds nothing.
    board.setDevices({});
    EXPECT_TRUE(connect());
    pad1(1, 1);
    EXPECT_FALSE(update());
    board.setDevices({board.boardPath()});
    for (int call = 2; call <= 8; ++call)
        EXPECT_FALSE(update()) << "update " << call;
    EXPECT_TRUE(update());
    EXPECT_EQ(board.searches(), 3);
    // The new link's report: the light set before the second connect is gone.
    std::vector<std::vector<Report>> expected{{sim::reportWith({}), sim::reportWith({16})},
                                              {sim::reportWith({17})}};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(reportsPerOpenOnceArrived(3), expected);
}

// The first open's group ends with channel 7 still on, so unloading writes no all-off. After the
// reload, the fresh copy's connect adds an empty report on a second open. TearDown then unloads
// the reassigned module.
TEST_F(MiniMaidHost, UnloadingSwitchesNothingOff)
{
    board.plug(2);
    ASSERT_TRUE(connect());
    cabinet(7, 1);
    EXPECT_TRUE(update());
    ASSERT_TRUE(sim::unloadAll(DLL_NAME));
    // Loaded again: a fresh board link's all-off is the next report.
    module = LoadLibraryW(DLL_NAME);
    ASSERT_NE(module, nullptr);
    EXPECT_TRUE(get<AnswerFn>("mm_connect_minimaid")());
    std::vector<std::vector<Report>> expected{{sim::reportWith({}), sim::reportWith({7})},
                                              {sim::reportWith({})}};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(reportsPerOpenOnceArrived(3), expected);
}

// setKB answers true and turnON and turnOFF answer false, both before and after connect. The three
// no-op exports are called with no arguments and with four. A search count equal to the round
// number shows that none of these calls searches or sends. Reports: connect's empty one, pad2
// light 0 (channel 24), then bass added (8, 24).
TEST_F(MiniMaidHost, StatusCallsAnswerFixedValuesAndChangeNothing)
{
    auto setKB = get<AnswerFn>("mm_setKB");
    auto turnON = get<AnswerFn>("mm_turnON");
    auto turnOFF = get<AnswerFn>("mm_turnOFF");
    const char *const doNothing[] = {"mm_init", "mm_setBlueLED", "mm_setMMOutputReports"};

    board.plug();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "before connect" : "after connect");
        EXPECT_TRUE(setKB());
        EXPECT_FALSE(turnON());
        EXPECT_FALSE(turnOFF());
        for (const char *name : doNothing) {
            get<NoArgsFn>(name)();
            get<ManyArgsFn>(name)(1, 1, 0xFF, -1);
        }
        EXPECT_EQ(board.searches(), round);
        if (round == 0) {
            ASSERT_TRUE(connect());
            pad2(0, 1);
            EXPECT_TRUE(update());
        }
    }
    EXPECT_TRUE(update());
    bass(0, 1);
    EXPECT_TRUE(update());
    EXPECT_EQ(reportsOnceArrived(3),
              (std::vector<Report>{sim::reportWith({}), sim::reportWith({24}),
                                   sim::reportWith({8, 24})}));
}

// One light call on a board link that starts all off or all on: the channels
// it changes, or none.
struct LightCase {
    const char *exportName;
    std::int32_t light;
    std::int32_t state;
    bool startAllOn;
    // Channels whose byte differs from the starting report after the call, each listed once. Empty
    // means the call must send nothing.
    std::vector<int> changed;
};

// Google Test uses this to name the parameter in failure messages, in place of a raw byte dump.
std::ostream &operator<<(std::ostream &out, const LightCase &c)
{
    return out << c.exportName << "(" << c.light << ", " << c.state << ") from all "
               << (c.startAllOn ? "on" : "off");
}

// Each table row runs under the full fixture, so every row loads the library afresh and starts
// from connect's empty report.
class LightTable : public MiniMaidHost, public ::testing::WithParamInterface<LightCase> {};

TEST_P(LightTable, ChangesExactlyTheListedChannels)
{
    const LightCase &c = GetParam();
    board.plug();
    ASSERT_TRUE(connect());
    std::vector<Report> expected{sim::reportWith({})};
    Report current = sim::reportWith({});
    if (c.startAllOn) {
        allOn();
        EXPECT_TRUE(update());
        current = sim::allOn();
        expected.push_back(current);
    }

    // The two all-lights exports take no arguments, so they are called through NoArgsFn. Every
    // other row passes light and state.
    if (std::strcmp(c.exportName, "mm_setDDRAllOn") == 0 ||
        std::strcmp(c.exportName, "mm_setDDRAllOff") == 0)
        get<NoArgsFn>(c.exportName)();
    else
        get<LightFn>(c.exportName)(c.light, c.state);
    EXPECT_TRUE(update());
    for (int channel : c.changed)
        current = flipped(current, {channel});
    // An unchanged state must produce no write, so a report is expected only when some channel
    // flips.
    if (!c.changed.empty())
        expected.push_back(current);

    // A last, known change: any write of an unchanged report shows before it.
    bass(0, current[8 + 1] == 0);
    EXPECT_TRUE(update());
    expected.push_back(flipped(current, {8}));
    EXPECT_EQ(reportsOnceArrived(expected.size()), expected);
}

// Channels 0 to 31, the full range that the all-on and all-off rows flip.
const std::vector<int> ALL_CHANNELS = [] {
    std::vector<int> all;
    for (int channel = 0; channel < 32; ++channel)
        all.push_back(channel);
    return all;
}();

// Pad1 lights 0 to 3 are channels 16 to 19. Light 4 switches all four off whatever the state: from
// all off it changes nothing, from all on it flips all four. Light 5, negative lights and large
// lights change nothing. 256 and 260 show that only the full 32-bit value selects a light, not its
// low byte.
INSTANTIATE_TEST_SUITE_P(
    Pad1, LightTable,
    ::testing::Values(LightCase{"mm_setDDRPad1Light", 0, 1, false, {16}},
                      LightCase{"mm_setDDRPad1Light", 1, 1, false, {17}},
                      LightCase{"mm_setDDRPad1Light", 2, 1, false, {18}},
                      LightCase{"mm_setDDRPad1Light", 3, 1, false, {19}},
                      LightCase{"mm_setDDRPad1Light", 0, 0, true, {16}},
                      LightCase{"mm_setDDRPad1Light", 3, 0, true, {19}},
                      LightCase{"mm_setDDRPad1Light", 4, 1, true, {16, 17, 18, 19}},
                      LightCase{"mm_setDDRPad1Light", 4, 0, true, {16, 17, 18, 19}},
                      LightCase{"mm_setDDRPad1Light", 4, 1, false, {}},
                      LightCase{"mm_setDDRPad1Light", 5, 1, false, {}},
                      LightCase{"mm_setDDRPad1Light", 5, 0, true, {}},
                      LightCase{"mm_setDDRPad1Light", -1, 1, false, {}},
                      LightCase{"mm_setDDRPad1Light", 256, 1, false, {}},
                      LightCase{"mm_setDDRPad1Light", 260, 0, true, {}},
                      LightCase{"mm_setDDRPad1Light", INT_MIN, 1, false, {}},
                      LightCase{"mm_setDDRPad1Light", INT_MAX, 1, false, {}}));

// Pad2 uses channels 24 to 27 with the same light numbering, including light 4 clearing all four
// whatever the state.
INSTANTIATE_TEST_SUITE_P(
    Pad2, LightTable,
    ::testing::Values(LightCase{"mm_setDDRPad2Light", 0, 1, false, {24}},
                      LightCase{"mm_setDDRPad2Light", 1, 1, false, {25}},
                      LightCase{"mm_setDDRPad2Light", 2, 1, false, {26}},
                      LightCase{"mm_setDDRPad2Light", 3, 1, false, {27}},
                      LightCase{"mm_setDDRPad2Light", 2, 0, true, {26}},
                      LightCase{"mm_setDDRPad2Light", 4, 1, true, {24, 25, 26, 27}},
                      LightCase{"mm_setDDRPad2Light", 4, 0, true, {24, 25, 26, 27}},
                      LightCase{"mm_setDDRPad2Light", 5, 1, false, {}},
                      LightCase{"mm_setDDRPad2Light", -1, 0, true, {}},
                      LightCase{"mm_setDDRPad2Light", 257, 1, false, {}}));

// Cabinet lights 2 to 7 use the channels of the same numbers. Lights 0, 1, 8 and out-of-range
// values change nothing, even from all on.
INSTANTIATE_TEST_SUITE_P(Cabinet, LightTable,
                         ::testing::Values(LightCase{"mm_setDDRCabinetLight", 2, 1, false, {2}},
                                           LightCase{"mm_setDDRCabinetLight", 3, 1, false, {3}},
                                           LightCase{"mm_setDDRCabinetLight", 4, 1, false, {4}},
                                           LightCase{"mm_setDDRCabinetLight", 5, 1, false, {5}},
                                           LightCase{"mm_setDDRCabinetLight", 6, 1, false, {6}},
                                           LightCase{"mm_setDDRCabinetLight", 7, 1, false, {7}},
                                           LightCase{"mm_setDDRCabinetLight", 4, 0, true, {4}},
                                           LightCase{"mm_setDDRCabinetLight", 0, 1, false, {}},
                                           LightCase{"mm_setDDRCabinetLight", 1, 1, false, {}},
                                           LightCase{"mm_setDDRCabinetLight", 1, 0, true, {}},
                                           LightCase{"mm_setDDRCabinetLight", 8, 1, false, {}},
                                           LightCase{"mm_setDDRCabinetLight", 8, 0, true, {}},
                                           LightCase{"mm_setDDRCabinetLight", -1, 1, false, {}},
                                           LightCase{"mm_setDDRCabinetLight", 258, 1, false, {}}));

// Bass ignores the light argument: 0, 7 and -1 all reach channel 8. State 0 from all off leaves
// nothing to send.
INSTANTIATE_TEST_SUITE_P(Bass, LightTable,
                         ::testing::Values(LightCase{"mm_setDDRBassLight", 0, 1, false, {8}},
                                           LightCase{"mm_setDDRBassLight", 7, 1, false, {8}},
                                           LightCase{"mm_setDDRBassLight", -1, 1, false, {8}},
                                           LightCase{"mm_setDDRBassLight", 1, 0, true, {8}},
                                           LightCase{"mm_setDDRBassLight", 1, 0, false, {}}));

// Any of the 32 bits makes a state on, also when the low byte is zero.
INSTANTIATE_TEST_SUITE_P(States, LightTable,
                         ::testing::Values(LightCase{"mm_setDDRPad1Light", 0, 256, false, {16}},
                                           LightCase{"mm_setDDRPad1Light", 1, INT_MIN, false, {17}},
                                           LightCase{"mm_setDDRPad2Light", 3, -1, false, {27}},
                                           LightCase{"mm_setDDRPad2Light", 0, 0x10000, false, {24}},
                                           LightCase{"mm_setDDRCabinetLight", 2, 256, false, {2}},
                                           LightCase{
                                               "mm_setDDRBassLight", 0, 0x1000000, false, {8}}));

// All on from all off, and all off from all on, flip every channel. Repeating the current state
// sends nothing.
INSTANTIATE_TEST_SUITE_P(All, LightTable,
                         ::testing::Values(LightCase{"mm_setDDRAllOn", 0, 0, false, ALL_CHANNELS},
                                           LightCase{"mm_setDDRAllOff", 0, 0, true, ALL_CHANNELS},
                                           LightCase{"mm_setDDRAllOn", 0, 0, true, {}},
                                           LightCase{"mm_setDDRAllOff", 0, 0, false, {}}));

#if defined(_WIN64)
// On x64 both prototypes pass light and state in the same registers; a host
// may leave anything in their upper halves.
using WideLightFn = void (*)(long long light, long long state);

// Puts low in the low 32 bits and high in the upper 32, so the export sees low only if it reads
// just the lower halves of its argument registers.
long long withUpper(std::uint32_t low, std::uint32_t high = 0xA5A5A5A5u)
{
    return static_cast<long long>((static_cast<unsigned long long>(high) << 32) | low);
}

// Trace: the first batch sets channels 16, 27, 7 and 8. In the second, pad1 and cabinet states
// with zero low halves switch 16 and 7 off, pad2 light 4 clears 27, and bass with state 0 switches
// 8 off, so the report is empty. The third batch names no valid light and sends nothing, then
// cabinet light 2 ends the sequence.
TEST_F(MiniMaidHost, UpperHalvesOfArgumentRegistersAreNotRead)
{
    auto widePad1 = get<WideLightFn>("mm_setDDRPad1Light");
    auto widePad2 = get<WideLightFn>("mm_setDDRPad2Light");
    auto wideCabinet = get<WideLightFn>("mm_setDDRCabinetLight");
    auto wideBass = get<WideLightFn>("mm_setDDRBassLight");
    board.plug();
    ASSERT_TRUE(connect());

    widePad1(withUpper(0), withUpper(1, 0x5));
    widePad2(withUpper(3, 0x1), withUpper(1));
    wideCabinet(withUpper(7, 0xFFFFFFFFu), withUpper(1));
    wideBass(withUpper(0), withUpper(1));
    EXPECT_TRUE(update());

    // Zero low halves are off, whatever the upper halves hold.
    widePad1(withUpper(0, 0x1), withUpper(0, 0x1));
    wideCabinet(withUpper(7), withUpper(0, 0xFFFFFFFFu));
    widePad2(withUpper(4), withUpper(1));
    wideBass(withUpper(1), withUpper(0, 0x80000000u));
    EXPECT_TRUE(update());

    // Lights whose low halves are in no table change nothing.
    widePad1(withUpper(5, 0), withUpper(1));
    widePad2(withUpper(0xFFFFFFFFu, 0), withUpper(1));
    wideCabinet(withUpper(1), withUpper(1));
    wideCabinet(withUpper(8, 0), withUpper(1));
    EXPECT_TRUE(update());
    wideCabinet(withUpper(2), withUpper(1));
    EXPECT_TRUE(update());

    EXPECT_EQ(reportsOnceArrived(4),
              (std::vector<Report>{sim::reportWith({}), sim::reportWith({7, 8, 16, 27}),
                                   sim::reportWith({}), sim::reportWith({2})}));
}
#endif

TEST_F(MiniMaidHost, ThreadsCallingWhileTheBoardLinkIsReplaced)
{
    constexpr int REPLACEMENTS = 20;
    constexpr int WORKERS = 4;
    constexpr int ROUNDS = 2000;
    // One open for the first connect and one for each of the 20 replacements.
    board.plug(REPLACEMENTS + 1);
    ASSERT_TRUE(connect());

    std::vector<std::thread> threads;
    // The workers never light channel 8, so only the final report holds it.
    for (int worker = 0; worker < WORKERS; ++worker)
        threads.emplace_back([this, worker] {
            for (int i = 0; i < ROUNDS; ++i) {
                // i % 6 and i % 9 also reach lights 4, 5 and 8, so workers exercise the clear-all
                // and ignored values too. Their update results are ignored, because a link may be
                // mid-replacement.
                pad1(i % 6, (i + worker) & 1);
                pad2((i + worker) % 6, i & 2);
                cabinet(i % 9, (i / 3) & 1);
                if (i % 50 == worker)
                    allOff();
                update();
            }
        });
    bool allAnsweredTrue = true;
    // Only this thread writes allAnsweredTrue, and it is read after every join.
    threads.emplace_back([&] {
        for (int i = 0; i < REPLACEMENTS; ++i)
            allAnsweredTrue = connect() && allAnsweredTrue;
    });
    for (auto &thread : threads)
        thread.join();
    EXPECT_TRUE(allAnsweredTrue);

    // All off then bass and pad1 light 2 give channels 8 and 18. No worker touches bass, so
    // channel 8 marks this report alone.
    allOff();
    bass(0, 1);
    pad1(2, 1);
    EXPECT_TRUE(update());
    // Earlier links' writes may still be read after it: look for the one
    // report with channel 8 on.
    auto withBass = [](const std::vector<Report> &reports) {
        std::vector<Report> found;
        for (const Report &report : reports)
            if (report[8 + 1] == 0xFF)
                found.push_back(report);
        return found;
    };
    std::vector<Report> reports = board.reports();
    // Waits for one report more each time until one with channel 8 on appears. A timed-out wait
    // fails the test rather than looping forever.
    for (std::size_t count = reports.size() + 1; withBass(reports).empty(); ++count) {
        ASSERT_TRUE(board.waitForReports(count)) << "the final report never arrived";
        reports = board.reports();
    }
    // Exactly one report may carry bass. A second one would mean a worker's write carried channel
    // 8.
    EXPECT_EQ(withBass(reports), std::vector<Report>{sim::reportWith({8, 18})});
}

} // namespace

#if defined(__i386__)
// The exports are cdecl: the caller removes the arguments, so a host that
// pushes more than an export reads keeps its stack.
TEST_F(MiniMaidHost, NoExportRemovesArgumentsFromTheStack)
{
    // The board is plugged so that the connect export, called here with extra arguments, finds a
    // device.
    board.plug();
    const std::uint32_t args[] = {1, 1, 0xFF, 0xFFFFFFFFu};
    for (const char *name : EXPORT_NAMES) {
        const void *function = reinterpret_cast<const void *>(GetProcAddress(module, name));
        ASSERT_NE(function, nullptr) << name;
        // Every export is called with 0, 2 and 4 argument slots from args. Each must leave the
        // stack as the caller set it, which matches the cdecl convention the comment above states.
        for (std::uint32_t count : {0u, 2u, 4u})
            EXPECT_EQ(sim::stackBytesRemoved(function, args, count), 0)
                << name << " with " << count << " argument slots";
    }
}
#endif
