// The shipped cabinet test run as a child under Wine against the simulated
// board. A Wine child has no keyboard, so it stays in automatic mode.
#include "child_process.h"
#include "sim_board.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

using sim::ChildProcess;
using sim::Report;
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

    // Each open is recorded on its own thread, so the two opens' reports are
    // told apart by open, not by their place in the record. Which listening
    // instance a client takes is the pipe's choice.
    const auto reports = board.settledReports();
    const auto opens = board.reportOpens();
    ASSERT_GE(reports.size(), 4u);
    std::map<int, std::vector<Report>> byOpen;
    for (std::size_t i = 0; i < reports.size(); ++i)
        byOpen[opens[i]].push_back(reports[i]);
    ASSERT_EQ(byOpen.size(), 2u);
    std::vector<Report> first = byOpen.begin()->second;
    std::vector<Report> second = byOpen.rbegin()->second;
    if (first.size() > second.size())
        std::swap(first, second);
    // The static board link writes its all-off report and nothing more; after
    // the start-up everything goes through the second search's handle.
    EXPECT_EQ(first, std::vector<Report>{sim::reportWith({})});
    ASSERT_GE(second.size(), 3u);
    EXPECT_EQ(second[0], sim::reportWith({}));
    EXPECT_EQ(second[1], sim::reportWith({8}));
    EXPECT_EQ(second[2], sim::reportWith({7}));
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
    // A step's text comes before its send: wait for the report itself.
    ASSERT_TRUE(board.waitForReports(3));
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

TEST_F(LightsTestDdrE2E, EachLampStaysLitForASecond)
{
    board.plug(2);
    ChildProcess child(sim::binaryDir() + program);
    ASSERT_TRUE(child.started());
    DWORD elapsed = 0;
    ASSERT_TRUE(
        child.timeBetween("Turning on Neon\r\n", "Turning on P1 Lower Marquee\r\n", 15000, elapsed))
        << child.text();
    child.kill();
    // Two passes of 1 s, less a margin for when each text was read.
    EXPECT_GE(elapsed, 1700u);
}
