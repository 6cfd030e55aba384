// The shipped cabinet test run as a child under Wine against the simulated
// board. A Wine child has no keyboard, so it stays in automatic mode.
#include "child_process.h"
#include "sim_board.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

using sim::ChildProcess;
using sim::SimBoard;

namespace {

const std::wstring program = L"KivoHIDLightsTestDDR.exe";

// Banner with an 11-character build date and an 8-character build time.
const std::string banner = "Starting kivo board ddr lights test v0\\.1\n"
                           "Compiled: [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} "
                           "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\n\n";

const std::string welcome =
    "\nkivo found!\n\n"
    "Lights will automatically begin to cycle, press Enter to manually select a light\\.\n"
    "Close window to stop testing\\.\n\n"
    "Turning on Neon\nTurning on P1 Upper Marquee\n";

class LightsTestDdrE2E : public ::testing::Test {
  protected:
    void TearDown() override { EXPECT_TRUE(board.errors().empty()); }
    SimBoard board;
};

} // namespace

TEST_F(LightsTestDdrE2E, BoardPresentIsOpenedTwiceAndCyclesFromNeon)
{
    // The static board link and the start-up's second search each open it.
    board.plug(2);
    ChildProcess child(sim::binaryDir() + program);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.waitForOutput("Turning on P1 Upper Marquee", 15000)) << child.text();
    ASSERT_TRUE(board.waitForReports(4));
    child.kill();

    const std::regex expected(banner + "attempting to find kivo\\." + welcome + "[\\s\\S]*");
    EXPECT_TRUE(std::regex_match(child.text(), expected)) << child.text();

    const auto reports = board.settledReports();
    ASSERT_GE(reports.size(), 4u);
    EXPECT_EQ(reports[0], sim::reportWith({}));
    EXPECT_EQ(reports[1], sim::reportWith({}));
    EXPECT_EQ(reports[2], sim::reportWith({8}));
    EXPECT_EQ(reports[3], sim::reportWith({7}));
    // After the start-up everything goes through the second search's handle.
    const auto opens = board.reportOpens();
    EXPECT_EQ(opens[0], 0);
    for (std::size_t i = 1; i < 4; ++i)
        EXPECT_EQ(opens[i], 1) << "report " << i;
    EXPECT_EQ(board.searches(), 2);
}

TEST_F(LightsTestDdrE2E, BoardPluggedInDuringTheWaitIsFoundOnTheNinthSend)
{
    ChildProcess child(sim::binaryDir() + program);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.waitForOutput("attempting to find kivo.", 15000)) << child.text();
    Sleep(1500);
    // Each dot shows before the line is ended.
    EXPECT_NE(child.text().find("kivo.."), std::string::npos) << child.text();
    EXPECT_EQ(board.searches(), 2);
    board.plug(1);
    ASSERT_TRUE(child.waitForOutput("Turning on P1 Upper Marquee", 15000)) << child.text();
    child.kill();

    const std::regex expected(banner + "attempting to find kivo\\.\\.{9}" + welcome + "[\\s\\S]*");
    EXPECT_TRUE(std::regex_match(child.text(), expected)) << child.text();

    const auto reports = board.settledReports();
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports[0], sim::reportWith({}));
    EXPECT_EQ(reports[1], sim::reportWith({8}));
    EXPECT_EQ(reports[2], sim::reportWith({7}));
    EXPECT_EQ(board.searches(), 3);
}
