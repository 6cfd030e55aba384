/*
 * Tests how applyOutputLine turns emulator output lines into channel states on the global board
 * link, and checks the g_outputChannels name table. Each parameterized case lights its litBefore
 * channels, applies its line and compares the lit set read directly from the link's report bytes.
 * Separate tests check that nothing changes while g_board is null and that applying lines writes
 * no report to the board itself.
 */
#include "output_table.h"
#include "sim_board.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

// main.cpp owns the bridge's board link; these tests point it at their own.
BoardLink *g_board = nullptr;

namespace {

// Channel n lives in report byte n + 1. Each byte must be exactly CHANNEL_ON or CHANNEL_OFF; any
// other value fails the test as well as being left out of the set.
std::set<int> litChannels(const BoardLink &link)
{
    std::set<int> lit;
    for (int channel = 0; channel < LIGHT_CHANNEL_COUNT; ++channel) {
        auto byte = link.report[channel + 1].load();
        EXPECT_TRUE(byte == CHANNEL_ON || byte == CHANNEL_OFF) << "channel " << channel;
        if (byte == CHANNEL_ON)
            lit.insert(channel);
    }
    return lit;
}

// One case: its gtest name, the line, the channels lit beforehand and the channels expected to be
// lit afterwards.
struct LineCase {
    const char *what;
    std::string line;
    std::set<int> litBefore;
    std::set<int> litAfter;
};

// Lets gtest print a failing case by its name.
std::ostream &operator<<(std::ostream &out, const LineCase &c)
{
    return out << c.what;
}

class ApplyOutputLine : public ::testing::TestWithParam<LineCase> {
  protected:
    // applyOutputLine works through the global g_board, so each case points it at its own link and
    // TearDown clears it.
    void SetUp() override { g_board = &link; }
    void TearDown() override
    {
        g_board = nullptr;
        EXPECT_TRUE(board.errors().empty());
    }
    sim::SimBoard board;
    // Members are built in declaration order, so the simulated board exists before link is
    // constructed.
    BoardLink link;
};

} // namespace

TEST_P(ApplyOutputLine, ChangesExactlyTheExpectedChannels)
{
    const LineCase &c = GetParam();
    // Pre-lights the case's channels through setChannel before the line is applied.
    for (int channel : c.litBefore)
        link.setChannel(static_cast<std::uint8_t>(channel), true);
    std::string line = c.line;
    applyOutputLine(line);
    // The line must come back unchanged, so applying it never edits the caller's text.
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(litChannels(link), c.litAfter);
}

// The empty channel set, for cases that start or end with nothing lit.
const std::set<int> none;

// Every name of the emulator's cabinet, exactly as it spells it.
INSTANTIATE_TEST_SUITE_P(
    Names, ApplyOutputLine,
    ::testing::Values(LineCase{"foot1pUp", "foot 1p up = 1", none, {16}},
                      LineCase{"foot1pDown", "foot 1p down = 1", none, {17}},
                      LineCase{"foot1pLeft", "foot 1p left = 1", none, {18}},
                      LineCase{"foot1pRight", "foot 1p right = 1", none, {19}},
                      LineCase{"foot2pUp", "foot 2p up = 1", none, {24}},
                      LineCase{"foot2pDown", "foot 2p down = 1", none, {25}},
                      LineCase{"foot2pLeft", "foot 2p left = 1", none, {26}},
                      LineCase{"foot2pRight", "foot 2p right = 1", none, {27}},
                      LineCase{"bodyLeftHigh", "body left high = 1", none, {7}},
                      LineCase{"bodyRightHigh", "body right high = 1", none, {5}},
                      LineCase{"bodyLeftLow", "body left low = 1", none, {6}},
                      LineCase{"bodyRightLow", "body right low = 1", none, {4}},
                      LineCase{"lamp0", "lamp0 = 1", none, {2}},
                      LineCase{"lamp1", "lamp1 = 1", none, {3}},
                      LineCase{"speaker", "speaker = 1", none, {8}}),
    [](const auto &info) { return std::string(info.param.what); });

// Only a single character counts as a value: '0' switches off, '1' to '9' switch on, and anything
// else leaves every channel as it was, including "10", "00", an empty value or a NUL. For example,
// lamp0 = 0 with {2, 3} lit leaves {3}.
INSTANTIATE_TEST_SUITE_P(
    Values, ApplyOutputLine,
    ::testing::Values(
        LineCase{"zeroSwitchesOff", "lamp0 = 0", {2, 3}, {3}},
        LineCase{"sevenSwitchesOn", "speaker = 7", none, {8}},
        LineCase{"nineSwitchesOn", "lamp1 = 9", none, {3}},
        LineCase{"sameStateKeepsOthers", "lamp0 = 1", {2, 8}, {2, 8}},
        LineCase{"ten", "lamp0 = 10", none, none},
        LineCase{"twoFiftyFive", "lamp0 = 255", none, none},
        LineCase{"minusOne", "lamp0 = -1", none, none},
        LineCase{"leadingZero", "lamp0 = 01", none, none},
        LineCase{"zeroOfTwoCharsKeepsOn", "lamp0 = 00", {2}, {2}},
        LineCase{"digitThenSpace", "lamp0 = 1 ", none, none},
        LineCase{"digitThenLineFeed", "lamp0 = 1\n", none, none},
        LineCase{"emptyValue", "lamp0 = ", {2}, {2}}, LineCase{"letter", "lamp0 = a", none, none},
        LineCase{"minus", "lamp0 = -", {2}, {2}}, LineCase{"plus", "lamp0 = +", none, none},
        LineCase{"space", "lamp0 =  ", {2}, {2}}, LineCase{"tab", "lamp0 = \t", none, none},
        LineCase{"lineFeed", "lamp0 = \n", none, none},
        LineCase{"nulByte", std::string("lamp0 = \0", 9), {2}, {2}}),
    [](const auto &info) { return std::string(info.param.what); });

// The name is the text between the last " = " and the one before it, or the start of the line, and
// must match case and spaces exactly. In "a = b = speaker = 1" that is speaker, channel 8; "lamp0
// =  = 1" leaves an empty name and changes nothing.
INSTANTIATE_TEST_SUITE_P(
    NamesAndSeparators, ApplyOutputLine,
    ::testing::Values(LineCase{"capitalLetter", "Lamp0 = 1", none, none},
                      LineCase{"spaceBeforeName", " lamp0 = 1", none, none},
                      LineCase{"spaceAfterName", "lamp0  = 1", none, none},
                      LineCase{"leadingLineFeed", "\nlamp0 = 1", none, none},
                      LineCase{"leadingLineFeedOff", "\nlamp0 = 0", {2}, {2}},
                      LineCase{"unknownName", "lamp2 = 1", none, none},
                      LineCase{"prefixOfName", "foot 1p = 1", none, none},
                      LineCase{"bareEquals", "lamp0=1", none, none},
                      LineCase{"spaceLeftOnly", "lamp0 =1", none, none},
                      LineCase{"spaceRightOnly", "lamp0= 1", none, none},
                      LineCase{"onlySeparator", " = ", none, none},
                      LineCase{"separatorAndDigit", " = 1", none, none},
                      LineCase{"singleDigit", "1", none, none},
                      LineCase{"emptyLine", "", none, none},
                      LineCase{"nameBetweenLastTwo", "x = lamp0 = 1", none, {2}},
                      LineCase{"valueAfterLast", "lamp0 = 1 = 0", {2}, {2}},
                      LineCase{"threeSeparators", "a = b = speaker = 1", none, {8}},
                      LineCase{"emptyNameBetweenTwo", "lamp0 =  = 1", none, none}),
    [](const auto &info) { return std::string(info.param.what); });

// With g_board null the line has nothing to act on, and link, never registered, stays dark.
TEST(ApplyOutputLineWithoutBoard, ChangesNothingWhileNoBoardLinkIsSet)
{
    sim::SimBoard board;
    BoardLink link;
    g_board = nullptr;
    applyOutputLine("lamp0 = 1");
    applyOutputLine("speaker = 1");
    EXPECT_TRUE(litChannels(link).empty());
}

TEST(ApplyOutputLineWithBoard, NeverWritesToTheBoard)
{
    sim::SimBoard board;
    board.plug();
    BoardLink link;
    // plug() before constructing the link lets the link connect to the simulated board.
    ASSERT_TRUE(link.connected);
    g_board = &link;
    applyOutputLine("lamp0 = 1");
    applyOutputLine("foot 2p right = 1");
    g_board = nullptr;
    EXPECT_EQ(litChannels(link), (std::set<int>{2, 27}));
    // Only the constructor's all-off report.
    EXPECT_EQ(board.settledReports().size(), 1u);
}

TEST(OutputChannels, FifteenNamesOnDistinctLampChannels)
{
    std::set<int> channels;
    // Collects each entry's channel; when both sizes are 15, no two names share a channel.
    for (const auto &entry : g_outputChannels)
        channels.insert(entry.second);
    EXPECT_EQ(g_outputChannels.size(), 15u);
    EXPECT_EQ(channels, (std::set<int>{2, 3, 4, 5, 6, 7, 8, 16, 17, 18, 19, 24, 25, 26, 27}));
}
