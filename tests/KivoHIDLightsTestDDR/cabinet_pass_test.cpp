/*
 * Tests runPass, one pass of the cabinet lamp test, using a key-state function that answers from a
 * map and a simulated board. In automatic mode a pass advances currentLight and lights that lamp
 * alone. In manual mode the light moves only on Left or Right. Enter flips the mode in either
 * mode. The fixture keeps currentLight, previousLight and manualMode across passes as a caller
 * would, and the key function logs every query, so tests check which keys a pass reads and in what
 * order.
 */
#include "board_link.h"
#include "cabinet_lights.h"
#include "cabinet_pass.h"
#include "flush_recorder.h"
#include "sim_board.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using sim::Report;
using sim::SimBoard;

namespace {

// The keyboard as the pass sees it: a result per key, and every query made.
std::map<int, SHORT> g_keys;
std::vector<int> g_queries;

// Logs the query before answering, and returns 0, neither down nor pressed, for any key not in
// g_keys.
SHORT WINAPI fakeKeyState(int virtualKey)
{
    g_queries.push_back(virtualKey);
    auto it = g_keys.find(virtualKey);
    return it == g_keys.end() ? 0 : it->second;
}

// High bit of the result: the key is down at the moment of the query.
constexpr SHORT DOWN = static_cast<SHORT>(0x8000);
// Low bit alone: pressed since the previous query. The arrow cases show a pass treats this bit as
// a press too.
constexpr SHORT PRESSED_SINCE_LAST_QUERY = 0x0001;

const std::string toManual = "\nMode switched to Manual. Press Left and Right on the arrow keys to "
                             "switch lights. Press Enter to switch Automatic.\n\n";
const std::string toAutomatic = "\nMode switched to Automatic. Press Enter to switch manual.\n\n";

struct Lamp {
    const char *name;
    int channel;
};

// The cabinet's lamps in cycle order, as the wiring chart names them.
const Lamp lamps[CABINET_LIGHT_COUNT] = {
    {"Neon", 8},
    {"P1 Upper Marquee", 7},
    {"P1 Lower Marquee", 6},
    {"P2 Upper Marquee", 5},
    {"P2 Lower Marquee", 4},
    {"P1 Menu", 2},
    {"P2 Menu", 3},
    {"P1 Up", 16},
    {"P1 Down", 17},
    {"P1 Left", 18},
    {"P1 Right", 19},
    {"P2 Up", 24},
    {"P2 Down", 25},
    {"P2 Left", 26},
    {"P2 Right", 27},
};

std::string turningOn(int index)
{
    return std::string("Turning on ") + lamps[index].name + "\n";
}

class CabinetPassTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Both globals outlive each fixture, so earlier tests' keys and queries are cleared here.
        g_keys.clear();
        g_queries.clear();
        board.plug();
        link.emplace();
        ASSERT_TRUE(link->connected);
        // This is the link's all-off report from construction, which passReports leaves out.
        ASSERT_TRUE(board.waitForReports(1));
    }
    void TearDown() override { EXPECT_TRUE(board.errors().empty()); }

    // One pass with the given keys held; returns what it printed.
    std::string pass(std::map<int, SHORT> keys = {})
    {
        g_keys = keys;
        g_queries.clear();
        std::ostringstream out;
        // The three state fields are passed by reference, so each call carries on from where the
        // last one left off.
        runPass(*link, fakeKeyState, currentLight, previousLight, manualMode, out);
        return out.str();
    }

    // Reports written since the board link's own all-off one.
    std::vector<Report> passReports()
    {
        auto reports = board.settledReports();
        return std::vector<Report>(reports.begin() + 1, reports.end());
    }

    // Cycles automatically up to `index`, then stays there in manual mode.
    void manualAt(int index)
    {
        // Runs index + 1 passes because the first pass moves from -1 to 0; manualAt(4) runs five
        // passes.
        for (int n = 0; n <= index; ++n)
            pass();
        ASSERT_EQ(currentLight, index);
        // Set directly rather than by Enter, so no mode text or extra step is produced.
        manualMode = true;
    }

    SimBoard board;
    std::optional<BoardLink> link;
    // Starting state before any pass; after the first pass both fields are 0.
    std::int32_t currentLight = -1;
    std::int32_t previousLight = -2;
    bool manualMode = false;
};

} // namespace

TEST_F(CabinetPassTest, TableMatchesTheCabinetWiring)
{
    for (int i = 0; i < CABINET_LIGHT_COUNT; ++i) {
        EXPECT_STREQ(g_cabinetLightNames[i], lamps[i].name) << i;
        EXPECT_EQ(g_cabinetLightChannels[i], lamps[i].channel) << i;
    }
}

TEST_F(CabinetPassTest, FirstPassLightsNeonAloneAndQueriesOnlyEnter)
{
    sim::FlushRecorder recorder;
    std::ostream out(&recorder);
    runPass(*link, fakeKeyState, currentLight, previousLight, manualMode, out);
    EXPECT_EQ(recorder.str(), "Turning on Neon\n");
    EXPECT_TRUE(recorder.everyLineEndFlushed());
    // In automatic mode a pass reads only Enter.
    EXPECT_EQ(g_queries, std::vector<int>{VK_RETURN});
    EXPECT_EQ(currentLight, 0);
    EXPECT_EQ(previousLight, 0);
    EXPECT_FALSE(manualMode);
    ASSERT_TRUE(board.waitForReports(2));
    // One report, with Neon's channel 8 alone lit.
    EXPECT_EQ(passReports(), std::vector<Report>{sim::reportWith({8})});
}

TEST_F(CabinetPassTest, AutomaticCycleWrapsFromP2RightToNeon)
{
    std::string text;
    std::string expectedText;
    std::vector<Report> expected;
    // Two passes past the 15 lamps show the wrap: pass 15 lights Neon again and pass 16 lights P1
    // Upper Marquee.
    for (int n = 0; n < CABINET_LIGHT_COUNT + 2; ++n) {
        text += pass();
        EXPECT_EQ(g_queries, std::vector<int>{VK_RETURN}) << "pass " << n;
        const int index = n % CABINET_LIGHT_COUNT;
        expectedText += turningOn(index);
        expected.push_back(sim::reportWith({lamps[index].channel}));
    }
    EXPECT_EQ(text, expectedText);
    ASSERT_TRUE(board.waitForReports(expected.size() + 1));
    EXPECT_EQ(passReports(), expected);
}

TEST_F(CabinetPassTest, EnterInAutomaticModePrintsModeTextBeforeTheStep)
{
    pass();
    // The mode text comes before the step's line, and the step to lamp 1 still happens in this
    // pass.
    EXPECT_EQ(pass({{VK_RETURN, DOWN}}), toManual + turningOn(1));
    EXPECT_TRUE(manualMode);
    EXPECT_EQ(currentLight, 1);
    // From now on only the arrows move the light.
    EXPECT_EQ(pass(), "");
    // In manual mode the order is Left, Right, then Enter.
    EXPECT_EQ(g_queries, (std::vector<int>{VK_LEFT, VK_RIGHT, VK_RETURN}));
    EXPECT_EQ(currentLight, 1);
}

TEST_F(CabinetPassTest, ManualModeWithNoKeyPrintsAndSendsNothing)
{
    manualAt(4);
    const auto before = board.settledReports().size();
    for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(pass(), "");
        EXPECT_EQ(g_queries, (std::vector<int>{VK_LEFT, VK_RIGHT, VK_RETURN}));
    }
    EXPECT_EQ(currentLight, 4);
    // When the light does not move, no report is written.
    EXPECT_EQ(board.settledReports().size(), before);
}

struct ArrowCase {
    const char *label;
    int from;
    int key;
    SHORT state;
    int to;
};

// Makes gtest print a case by its label instead of its bytes.
void PrintTo(const ArrowCase &c, std::ostream *os)
{
    *os << c.label;
}

class ArrowStep : public CabinetPassTest, public ::testing::WithParamInterface<ArrowCase> {};

TEST_P(ArrowStep, MovesTheLightAndSwapsTheLampsInOneReport)
{
    const ArrowCase c = GetParam();
    manualAt(c.from);
    const auto before = board.settledReports().size();

    EXPECT_EQ(pass({{c.key, c.state}}), turningOn(c.to));
    EXPECT_EQ(currentLight, c.to);
    // After a move, previousLight has caught up with currentLight.
    EXPECT_EQ(previousLight, c.to);
    const auto reports = board.settledReports();
    // A single report both turns the old lamp off and the new one on.
    ASSERT_EQ(reports.size(), before + 1);
    EXPECT_EQ(reports.back(), sim::reportWith({lamps[c.to].channel}));
}

// The wrap cases rely on 15 lamps, so index 0 and index 14 are neighbours. The last two cases show
// that the pressed-since-last-query bit alone is enough.
INSTANTIATE_TEST_SUITE_P(
    Keys, ArrowStep,
    ::testing::Values(
        ArrowCase{"LeftAtFirstWrapsToLast", 0, VK_LEFT, DOWN, 14},
        ArrowCase{"RightAtLastWrapsToFirst", 14, VK_RIGHT, DOWN, 0},
        ArrowCase{"LeftInTheMiddle", 7, VK_LEFT, DOWN, 6},
        ArrowCase{"RightInTheMiddle", 7, VK_RIGHT, DOWN, 8},
        ArrowCase{"LeftPressedSinceLastQuery", 3, VK_LEFT, PRESSED_SINCE_LAST_QUERY, 2},
        ArrowCase{"RightPressedSinceLastQuery", 3, VK_RIGHT, PRESSED_SINCE_LAST_QUERY, 4}),
    [](const ::testing::TestParamInfo<ArrowCase> &info) { return info.param.label; });

TEST_F(CabinetPassTest, BothArrowsDownLeftWinsAndRightIsNotQueried)
{
    manualAt(5);
    EXPECT_EQ(pass({{VK_LEFT, DOWN}, {VK_RIGHT, DOWN}}), turningOn(4));
    // Once Left reads as pressed, Right is not queried at all, though Enter still is.
    EXPECT_EQ(g_queries, (std::vector<int>{VK_LEFT, VK_RETURN}));
}

TEST_F(CabinetPassTest, HeldArrowStepsOncePerPass)
{
    manualAt(2);
    std::string text;
    for (int n = 0; n < 4; ++n)
        text += pass({{VK_RIGHT, DOWN}});
    // A held key steps once on every pass, with no wait for its release.
    EXPECT_EQ(text, turningOn(3) + turningOn(4) + turningOn(5) + turningOn(6));
}

TEST_F(CabinetPassTest, EnterHeldFlipsTheModeInEveryPass)
{
    pass();
    const std::map<int, SHORT> enter{{VK_RETURN, DOWN}};
    // Automatic: steps, then leaves for manual.
    EXPECT_EQ(pass(enter), toManual + turningOn(1));
    EXPECT_TRUE(manualMode);
    const auto before = board.settledReports().size();
    // Manual with only Enter: the mode text and nothing else.
    EXPECT_EQ(pass(enter), toAutomatic);
    EXPECT_FALSE(manualMode);
    // No report is added, since manual mode without an arrow does not move the light.
    EXPECT_EQ(board.settledReports().size(), before);
    // Back in automatic mode, the pass steps from lamp 1 to 2 before Enter flips it to manual
    // again.
    EXPECT_EQ(pass(enter), toManual + turningOn(2));
    EXPECT_TRUE(manualMode);
    EXPECT_EQ(pass(enter), toAutomatic);
    EXPECT_FALSE(manualMode);
}

TEST_F(CabinetPassTest, EnterWithArrowInManualModeStepsThenSwitches)
{
    manualAt(9);
    // The mode text again precedes the step's line, and Right is skipped because Left was pressed.
    EXPECT_EQ(pass({{VK_LEFT, DOWN}, {VK_RETURN, DOWN}}), toAutomatic + turningOn(8));
    EXPECT_FALSE(manualMode);
    EXPECT_EQ(g_queries, (std::vector<int>{VK_LEFT, VK_RETURN}));
    // Automatic again from the next pass on, arrows ignored.
    EXPECT_EQ(pass({{VK_LEFT, DOWN}}), turningOn(9));
    // Now in automatic mode, the pass reads only Enter and the arrows are ignored.
    EXPECT_EQ(g_queries, std::vector<int>{VK_RETURN});
}
