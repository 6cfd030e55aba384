// The shipped channel test run as a child under Wine against the simulated board.
#include "child_process.h"
#include "sim_board.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

using sim::ChildProcess;
using sim::SimBoard;

namespace {

const std::wstring program = L"KivoHIDLightsTest.exe";

// Banner with an 11-character build date and an 8-character build time.
const std::string banner = "Starting kivo board generic lights test v0\\.1\n"
                           "Compiled: [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} "
                           "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\n\n";

class LightsTestE2E : public ::testing::Test {
  protected:
    void TearDown() override { EXPECT_TRUE(board.errors().empty()); }
    SimBoard board;
};

} // namespace

TEST_F(LightsTestE2E, BoardPresentStepsFromChannelZeroWithoutDots)
{
    board.plug(1);
    ChildProcess child(sim::binaryDir() + program);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.waitForOutput("Setting Light #2", 15000)) << child.text();
    ASSERT_TRUE(board.waitForReports(4));
    child.kill();

    const std::regex expected(banner +
                              "attempting to find kivo\\.\nkivo found!\n\n"
                              "Setting Light #0\nSetting Light #1\nSetting Light #2\n[\\s\\S]*");
    EXPECT_TRUE(std::regex_match(child.text(), expected)) << child.text();

    const auto reports = board.settledReports();
    ASSERT_GE(reports.size(), 4u);
    EXPECT_EQ(reports[0], sim::reportWith({}));
    EXPECT_EQ(reports[1], sim::reportWith({0}));
    EXPECT_EQ(reports[2], sim::reportWith({1}));
    EXPECT_EQ(reports[3], sim::reportWith({2}));
    EXPECT_EQ(board.searches(), 1);
}

TEST_F(LightsTestE2E, BoardPluggedInDuringTheWaitIsFoundOnTheNinthSend)
{
    ChildProcess child(sim::binaryDir() + program);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.waitForOutput("attempting to find kivo.", 15000)) << child.text();
    Sleep(1500);
    // Each dot shows before the line is ended.
    EXPECT_NE(child.text().find("kivo.."), std::string::npos) << child.text();
    EXPECT_EQ(board.searches(), 1);
    board.plug(1);
    ASSERT_TRUE(child.waitForOutput("Setting Light #1", 15000)) << child.text();
    // A step's text comes before its send: wait for the report itself.
    ASSERT_TRUE(board.waitForReports(3));
    child.kill();

    const std::regex expected(banner + "attempting to find kivo\\.\\.{9}\nkivo found!\n\n"
                                       "Setting Light #0\nSetting Light #1\n[\\s\\S]*");
    EXPECT_TRUE(std::regex_match(child.text(), expected)) << child.text();

    const auto reports = board.settledReports();
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports[0], sim::reportWith({}));
    EXPECT_EQ(reports[1], sim::reportWith({0}));
    EXPECT_EQ(reports[2], sim::reportWith({1}));
    EXPECT_EQ(board.searches(), 2);
}

TEST_F(LightsTestE2E, EachStepLastsHalfASecond)
{
    board.plug(1);
    ChildProcess child(sim::binaryDir() + program);
    ASSERT_TRUE(child.started());
    DWORD elapsed = 0;
    ASSERT_TRUE(child.timeBetween("Setting Light #1\r\n", "Setting Light #4\r\n", 15000, elapsed))
        << child.text();
    child.kill();
    // Three steps of 500 ms, less a margin for when each text was read.
    EXPECT_GE(elapsed, 1200u);
}
