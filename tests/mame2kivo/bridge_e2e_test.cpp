// The shipped bridge program under Wine, against the simulated board and a
// scripted output server on 127.0.0.1:8000.
#include "child_process.h"
#include "loopback_server.h"
#include "sim_board.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

using sim::reportWith;

namespace {

// Expected remainder of the bridge's output on the no-board path once afterBanner() has stripped
// the banner; expectBoardAbsentExit compares against it whole, so an extra or missing line fails
// the test.
const char *const BOARD_ABSENT_LINES = "Could not connect to Kivo.\n"
                                       "Ensure the device is plugged in, powered, and set to "
                                       "the right mode.\n"
                                       "Press Enter to exit.\n";

// Counts non-overlapping occurrences because each search resumes just past the previous match, so
// countOf("aaaa", "aa") is 2, not 3.
std::size_t countOf(const std::string &text, const std::string &needle)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

class BridgeTest : public ::testing::Test {
  protected:
    // Runs after every test, so an error recorded by the simulated board fails that test even when
    // all of its own expectations passed.
    void TearDown() override { EXPECT_TRUE(board.errors().empty()); }

    // Tests call this before start() when the bridge must find a server on its first attempt;
    // tests that skip it exercise the bridge's retry path instead.
    void listen()
    {
        std::string problem = server.listen();
        ASSERT_TRUE(problem.empty()) << problem;
    }

    void start()
    {
        // Launches the bridge executable from the test binaries' directory; the unique_ptr keeps
        // the process object alive for the rest of the test.
        bridge = std::make_unique<sim::ChildProcess>(sim::binaryDir() + L"mame2kivo.exe");
        ASSERT_TRUE(bridge->started());
    }

    // The board-absent path ends: exit status 0 after its three lines.
    void expectBoardAbsentExit()
    {
        // Starts at 99 so a wait that never fills it in cannot pass the zero check by chance.
        DWORD exitCode = 99;
        ASSERT_TRUE(bridge->waitForExit(5000, &exitCode));
        EXPECT_EQ(exitCode, 0u);
        EXPECT_EQ(afterBanner(), BOARD_ABSENT_LINES);
    }

    // The bridge's own text, after checking and removing its banner.
    std::string afterBanner()
    {
        std::string text = bridge->text();
        // Static, so the pattern is compiled once. The ^ pins the match at offset 0, so
        // match.length(0) is exactly the banner's size. The date accepts the compiler's
        // month-abbreviation form with a space-padded day, so a day of 7 appears as " 7".
        static const std::regex banner("^Starting mame2kivo\\.exe 32bit v0\\.1\r\n"
                                       "Compiled: (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|"
                                       "Dec) [ 123][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\r\n"
                                       "Debug: false\r\n\r\n");
        std::smatch match;
        // When the banner is missing, the whole text is returned, so the caller's comparison also
        // fails and shows it.
        if (!std::regex_search(text, match, banner)) {
            ADD_FAILURE() << "no banner at the start of: " << text;
            return text;
        }
        return text.substr(match.length(0));
    }

    // Waits until the raw output holds `needle` at least `count` times.
    bool waitForCount(const std::string &needle, std::size_t count, DWORD timeoutMs = 5000)
    {
        // The unsigned subtraction keeps elapsed time correct across GetTickCount's 32-bit wrap;
        // the loop polls every 10 ms.
        DWORD start = GetTickCount();
        // Reads the raw output rather than text(), so the counts also include what afterBanner
        // would strip.
        while (countOf(bridge->output(), needle) < count) {
            if (GetTickCount() - start > timeoutMs)
                return false;
            Sleep(10);
        }
        return true;
    }

    SOCKET acceptBridge()
    {
        // EXPECT rather than ASSERT: a missing connection is recorded and INVALID_SOCKET is
        // returned, so callers that must stop check it themselves, as the cycle loop does.
        SOCKET peer = server.accept(5000);
        EXPECT_NE(peer, INVALID_SOCKET) << "the bridge did not connect";
        return peer;
    }

    sim::SimBoard board;
    LoopbackServer server;
    std::unique_ptr<sim::ChildProcess> bridge;
};

} // namespace

TEST_F(BridgeTest, WithoutBoardSaysSoWaitsForEnterAndExitsWithoutSockets)
{
    // Listening first makes any connection attempt by the bridge visible to hasWaitingConnection
    // at the end.
    listen();
    start();
    ASSERT_TRUE(bridge->waitForOutput("Press Enter to exit.\r\n", 10000)) << bridge->output();
    // If a 300 ms wait ends without the process exiting, the bridge is blocked on input and has
    // not exited on its own.
    EXPECT_FALSE(bridge->waitForExit(300)) << "ended before Enter";
    bridge->writeInput("typed first\n");
    expectBoardAbsentExit();
    EXPECT_FALSE(server.hasWaitingConnection(0));
    // Exactly one device search: on this path the bridge does not search again before exiting.
    EXPECT_EQ(board.searches(), 1);
}

TEST_F(BridgeTest, WithoutBoardEndOfInputEndsTheWait)
{
    start();
    ASSERT_TRUE(bridge->waitForOutput("Press Enter to exit.\r\n", 10000)) << bridge->output();
    // Closing stdin instead of typing a line must end the Enter wait in the same way.
    bridge->closeInput();
    expectBoardAbsentExit();
}

TEST_F(BridgeTest, BoardWhoseFirstWriteFailsCountsAsAbsent)
{
    listen();
    // A device is listed but plug() is never called; the test expects the same exit, output and
    // absence of sockets as with no device at all.
    board.setDevices({KIVO_FULL_BOARD});
    start();
    ASSERT_TRUE(bridge->waitForOutput("Press Enter to exit.\r\n", 10000)) << bridge->output();
    bridge->writeInput("\n");
    expectBoardAbsentExit();
    EXPECT_FALSE(server.hasWaitingConnection(0));
}

TEST_F(BridgeTest, LinesBecomeReportsOfChangesOnlyAndDisconnectDarkensTheLamps)
{
    board.plug();
    listen();
    start();
    SOCKET peer = acceptBridge();
    ASSERT_TRUE(bridge->waitForOutput("\r\nConnected to MAME.", 5000)) << bridge->output();
    // The first report, checked below as reports[0], is all off and arrives before any line is
    // sent.
    ASSERT_TRUE(board.waitForReports(1));

    ASSERT_TRUE(LoopbackServer::sendAll(peer, "lamp0 = 1\r"));
    ASSERT_TRUE(board.waitForReports(2));
    // Repeats, unknown names, empty lines and a dash line change nothing.
    ASSERT_TRUE(LoopbackServer::sendAll(
        peer, "lamp0 = 1\rnot a lamp = 1\r\r-x = 1\r\nlamp1 = 1\rspeaker = 7\r"));
    // Only speaker = 7 changes anything in that batch. lamp0 is already on, and the \r\n leaves
    // its \n at the start of the next line, so "\nlamp1 = 1" matches no name. That is why
    // reports[2] is {2, 8} without lamp1's channel 3.
    ASSERT_TRUE(board.waitForReports(3));
    // The dash line makes the bridge write an all-off report (report 4) and drop the connection.
    // It then connects again, and the next accept takes that connection.
    ASSERT_TRUE(LoopbackServer::sendAll(peer, "-\r"));
    ASSERT_TRUE(board.waitForReports(4));
    SOCKET second = acceptBridge();
    ASSERT_TRUE(waitForCount("Connected to MAME.", 2));

    ASSERT_TRUE(LoopbackServer::sendAll(second, "foot 2p down = 1\r"));
    ASSERT_TRUE(board.waitForReports(5));
    auto reports = board.settledReports();
    ASSERT_EQ(reports.size(), 5u);
    EXPECT_EQ(reports[0], reportWith({}));
    EXPECT_EQ(reports[1], reportWith({2}));
    EXPECT_EQ(reports[2], reportWith({2, 8}));
    EXPECT_EQ(reports[3], reportWith({}));
    // foot 2p down maps to channel 25.
    EXPECT_EQ(reports[4], reportWith({25}));
    EXPECT_EQ(afterBanner(), "Connected to Kivo.\r\n\r\n"
                             "Connecting to MAME.\r\nConnected to MAME."
                             "\r\n\r\nDisconnected from MAME\r\n"
                             "Connecting to MAME.\r\nConnected to MAME.");
    closesocket(peer);
    closesocket(second);
}

TEST_F(BridgeTest, WaitsForTheServerWithOneDotPerFailedAttempt)
{
    board.plug();
    start();
    // Two dots show that at least one attempt failed before the listener existed.
    ASSERT_TRUE(bridge->waitForOutput("Connecting to MAME..", 8000)) << bridge->output();
    listen();
    SOCKET peer = acceptBridge();
    ASSERT_TRUE(bridge->waitForOutput("Connected to MAME.", 5000));
    std::string text = afterBanner();
    EXPECT_TRUE(std::regex_match(
        text, std::regex("Connected to Kivo\\.\r\n\r\nConnecting to MAME\\.\\.+\r\nConnected "
                         "to MAME\\.")))
        << text;
    // The first cycle's all-off send finds nothing new to write.
    EXPECT_EQ(board.settledReports().size(), 1u);
    closesocket(peer);
}

TEST_F(BridgeTest, WaitsASecondBetweenAttempts)
{
    board.plug();
    start();
    ASSERT_TRUE(bridge->waitForOutput("Connecting to MAME.", 8000)) << bridge->output();
    // No listener exists during this test, so every attempt fails and the bridge keeps adding dots
    // for the two seconds.
    Sleep(2000);
    std::string text = bridge->text();
    // Counts every dot from the message onward and subtracts the message's own full stop, leaving
    // only the attempt dots.
    const std::size_t dots = countOf(text.substr(text.find("Connecting to MAME.")), ".") - 1;
    // One attempt a second: the first fails at once, then a dot a second.
    EXPECT_GE(dots, 1u) << text;
    // The upper bound of 3 catches attempts made faster than one a second; the lower bound of 1
    // allows for a slow start.
    EXPECT_LE(dots, 3u) << text;
}

TEST_F(BridgeTest, LostBoardIsFoundAgainOnTheTenthSend)
{
    board.plug();
    listen();
    start();
    SOCKET peer = acceptBridge();
    ASSERT_TRUE(LoopbackServer::sendAll(peer, "lamp0 = 1\r"));
    ASSERT_TRUE(board.waitForReports(2));
    // Unplugging and replugging at once leaves the bridge's current link unable to write, while a
    // fresh search would find the board again.
    board.unplug();
    board.plug();
    // Sampled after the replug, so only searches caused by the line sends below are counted.
    int searchesBefore = board.searches();

    // The first line's write fails; nine more sends count; the tenth searches
    // and writes the whole report, with every line's lamp in it.
    std::string lines = "lamp1 = 1\r"
                        "foot 1p up = 1\rfoot 1p down = 1\rfoot 1p left = 1\r"
                        "foot 1p right = 1\rfoot 2p up = 1\rfoot 2p down = 1\r"
                        "foot 2p left = 1\rfoot 2p right = 1\rbody left high = 1\r"
                        "body right high = 1\r";
    ASSERT_TRUE(LoopbackServer::sendAll(peer, lines));
    ASSERT_TRUE(board.waitForReports(3));
    auto reports = board.settledReports();
    ASSERT_EQ(reports.size(), 3u);
    // Twelve channels: lamp0's channel 2 from before the loss, plus one channel for each of the
    // eleven lines sent.
    EXPECT_EQ(reports[2], reportWith({2, 3, 5, 7, 16, 17, 18, 19, 24, 25, 26, 27}));
    // Exactly one new search happened across the eleven lines.
    EXPECT_EQ(board.searches(), searchesBefore + 1);
    closesocket(peer);
}

TEST_F(BridgeTest, ClosesEveryEndedConnectionOverManyCycles)
{
    constexpr int cycles = 30;
    board.plug();
    listen();
    start();
    for (int cycle = 0; cycle < cycles; ++cycle) {
        SOCKET peer = acceptBridge();
        ASSERT_NE(peer, INVALID_SOCKET) << "cycle " << cycle;
        // Even cycles light lamp1 (channel 3); odd cycles send nothing.
        if (cycle % 2 == 0) {
            ASSERT_TRUE(LoopbackServer::sendAll(peer, "lamp1 = 1\r"));
        }
        // Only our sending side ends: the connection goes away only if the
        // bridge closes its end.
        shutdown(peer, SD_SEND);
        EXPECT_TRUE(LoopbackServer::waitPeerClosed(peer, 5000))
            << "the bridge kept connection " << cycle << " open";
        closesocket(peer);
    }
    // Every ended connection is reported, and the bridge reconnects once more after the last one,
    // which gives cycles + 1 connections.
    ASSERT_TRUE(waitForCount("Disconnected from MAME", cycles));
    ASSERT_TRUE(waitForCount("Connected to MAME.", cycles + 1));

    // A lit lamp goes dark at the next cycle; a dark cabinet writes nothing.
    auto reports = board.settledReports();
    // Worked count: each of the 15 even cycles adds a lit report and then a dark one, so there are
    // 1 + 30 reports. Odd indices are the lit ones, for example reports[1] is {3} and reports[2]
    // is all off.
    ASSERT_EQ(reports.size(), 1u + cycles);
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i], i % 2 ? reportWith({3}) : reportWith({})) << "report " << i;
    }
}
