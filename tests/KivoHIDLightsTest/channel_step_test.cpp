/*
 * Tests runStep and runCycle against a simulated board. Each step prints its channel, sends a
 * report with only that channel lit, pauses, and leaves the channel stored off, so its off value
 * goes out with the next step's send. The fixture plugs the board, builds a BoardLink and points
 * g_link at it, so the pause callback recordPause can read the link's stored and sent bytes at
 * each pause. Tests compare the printed text, the recorded pauses and the board's settled reports.
 */
#include "board_link.h"
#include "channel_step.h"
#include "flush_recorder.h"
#include "sim_board.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

using sim::Report;
using sim::SimBoard;

namespace {

// Starts at 1 because byte 0 of a report holds the report id, not a channel.
int channelsOn(const Report &report)
{
    int count = 0;
    for (std::size_t i = 1; i < report.size(); ++i)
        count += report[i] != CHANNEL_OFF;
    return count;
}

// What the pause sees: for each pause, the one channel that is lit and
// already sent, or -1 when the step's send has not gone out before it.
BoardLink *g_link = nullptr;
std::vector<int> g_pausedOn;

void recordPause()
{
    Report report, lastSent;
    // Copies both atomic arrays into plain reports so they can be compared with ==.
    for (std::size_t i = 0; i < LIGHT_REPORT_SIZE; ++i) {
        report.push_back(g_link->report[i]);
        lastSent.push_back(g_link->lastSent[i]);
    }
    int lit = -1;
    for (int channel = 0; channel < LIGHT_CHANNEL_COUNT; ++channel)
        if (report[channel + 1] == CHANNEL_ON)
            lit = channel;
    // A pause counts as after the send only when the sent bytes equal the stored ones and exactly
    // one channel is lit. Otherwise -1 is recorded.
    const bool sent = report == lastSent && channelsOn(report) == 1;
    g_pausedOn.push_back(sent ? lit : -1);
}

class ChannelStepTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        board.plug();
        link.emplace();
        // Set before any step so recordPause reaches this test's link. TearDown clears it so no
        // pointer to a destroyed link remains.
        g_link = &*link;
        g_pausedOn.clear();
        ASSERT_TRUE(link->connected);
        // Waits for the all-off report the link writes at construction, so later counts start from
        // one.
        ASSERT_TRUE(board.waitForReports(1));
    }
    void TearDown() override
    {
        EXPECT_TRUE(board.errors().empty());
        g_link = nullptr;
    }

    void step(int channel, std::ostream &out) { runStep(*link, channel, out, recordPause); }

    SimBoard board;
    std::optional<BoardLink> link;
};

} // namespace

TEST_F(ChannelStepTest, TwoCyclesStepChannelsZeroToThirtyOneOneAtATime)
{
    std::ostringstream out;
    runCycle(*link, out, recordPause);
    runCycle(*link, out, recordPause);

    std::string expectedText;
    std::vector<int> expectedPauses;
    // The first expected report is the link's all-off one from construction.
    std::vector<Report> expected{sim::reportWith({})};
    // Two cycles of 32 channels make 64 steps; for example, n = 33 is channel 1 of the second
    // cycle.
    for (int n = 0; n < 2 * LIGHT_CHANNEL_COUNT; ++n) {
        const int channel = n % LIGHT_CHANNEL_COUNT;
        expectedText += "Setting Light #" + std::to_string(channel) + "\n";
        expectedPauses.push_back(channel);
        expected.push_back(sim::reportWith({channel}));
    }
    EXPECT_EQ(out.str(), expectedText);
    // One pause per step, each after the step's send with its channel alone on.
    EXPECT_EQ(g_pausedOn, expectedPauses);

    ASSERT_TRUE(board.waitForReports(expected.size()));
    const auto reports = board.settledReports();
    ASSERT_EQ(reports.size(), expected.size());
    // Index 0 is the construction report with nothing lit, so the one-channel check starts at 1.
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_EQ(channelsOn(reports[i]), 1) << "report " << i;
        EXPECT_EQ(reports[i], expected[i]) << "report " << i;
    }
}

TEST_F(ChannelStepTest, OffValueTravelsWithTheNextStep)
{
    std::ostringstream out;
    step(LIGHT_CHANNEL_COUNT - 1, out);
    // Stored off after the pause, but not sent.
    EXPECT_EQ(link->report[LIGHT_CHANNEL_COUNT], CHANNEL_OFF);
    EXPECT_EQ(link->lastSent[LIGHT_CHANNEL_COUNT], CHANNEL_ON);
    ASSERT_TRUE(board.waitForReports(2));
    // Only the construction report and this step's report have reached the board; the off value is
    // still unsent.
    EXPECT_EQ(board.settledReports().size(), 2u);

    step(0, out);
    const auto reports = board.settledReports();
    ASSERT_EQ(reports.size(), 3u);
    // Channel 31 went off in the same report that lit channel 0, so no all-off report appears
    // between them.
    EXPECT_EQ(reports[1], sim::reportWith({31}));
    EXPECT_EQ(reports[2], sim::reportWith({0}));
}

TEST_F(ChannelStepTest, PrintsTheChannelAndFlushesAtTheLineEnd)
{
    sim::FlushRecorder recorder;
    std::ostream out(&recorder);
    step(7, out);
    step(31, out);
    EXPECT_EQ(recorder.str(), "Setting Light #7\nSetting Light #31\n");
    EXPECT_TRUE(recorder.everyLineEndFlushed());
}

TEST_F(ChannelStepTest, UnpluggedBoardKeepsSteppingAndSearchesOnTenthStep)
{
    std::ostringstream out;
    step(0, out);
    board.unplug();
    step(1, out); // this write fails
    EXPECT_FALSE(link->connected);
    // The failed send at step 1 starts the wait. Steps 2 to 10 are nine more sends without a
    // search, and step 11 is the tenth.
    const int searchesAfterLoss = board.searches();
    for (int channel = 2; channel <= 10; ++channel)
        step(channel, out);
    EXPECT_EQ(board.searches(), searchesAfterLoss);
    board.plug();
    step(11, out);
    EXPECT_EQ(board.searches(), searchesAfterLoss + 1);
    EXPECT_TRUE(link->connected);
    const auto reports = board.settledReports();
    ASSERT_FALSE(reports.empty());
    // The reconnecting send carries the whole current report, with only channel 11 lit.
    EXPECT_EQ(reports.back(), sim::reportWith({11}));
    EXPECT_EQ(out.str().substr(out.str().rfind("Setting")), "Setting Light #11\n");
}
