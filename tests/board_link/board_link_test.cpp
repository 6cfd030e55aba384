/*
 * Tests BoardLink, which finds the lights board among listed device paths, writes 33-byte reports
 * to it and searches again after failures. It runs against a simulated board that serves named
 * pipes, records each written report with the open it came through, and counts searches and
 * releases. The tests cover construction with and without a board, change-only writes, channel
 * bounds, locking around stores and writes, the countdown to the next search, path matching,
 * search faults, destructor writes, assignment and concurrent callers. Helpers load the link's
 * atomic arrays and fields into plain values so whole states can be compared and printed.
 */
#include "board_link.h"
#include "sim_board.h"

#include <gtest/gtest.h>

#include <winternl.h>

#include <future>
#include <string>
#include <thread>

using sim::Report;
using sim::SimBoard;

namespace {

// Loads each atomic byte in turn, so the copy is not a single snapshot if another thread stores
// meanwhile.
Report reportOf(const BoardLink &link)
{
    Report out;
    for (const auto &byte : link.report)
        out.push_back(byte.load());
    return out;
}

Report lastSentOf(const BoardLink &link)
{
    Report out;
    for (const auto &byte : link.lastSent)
        out.push_back(byte.load());
    return out;
}

// Every field of a board link, to compare two of them or one over time.
struct Fields {
    Report report;
    Report lastSent;
    HANDLE device;
    std::mutex *mutex;
    int reconnectCounter;
    bool connected;
    bool initialized;

    bool operator==(const Fields &other) const
    {
        return report == other.report && lastSent == other.lastSent && device == other.device &&
               mutex == other.mutex && reconnectCounter == other.reconnectCounter &&
               connected == other.connected && initialized == other.initialized;
    }
};

// The mutex is compared by address, so two links agree there only when they share one.
Fields fieldsOf(const BoardLink &link)
{
    return {reportOf(link),        lastSentOf(link), link.device.load(), link.mutex,
            link.reconnectCounter, link.connected,   link.initialized};
}

std::ostream &operator<<(std::ostream &out, const Fields &f)
{
    out << "report";
    for (int byte : f.report)
        out << ' ' << byte;
    out << ", lastSent";
    for (int byte : f.lastSent)
        out << ' ' << byte;
    return out << ", device " << f.device << ", mutex " << f.mutex << ", counter "
               << f.reconnectCounter << ", connected " << f.connected << ", initialized "
               << f.initialized;
}

// Runs f on another thread while this one holds the board link's mutex:
// true when f finished without waiting for the lock.
template <typename F> bool runsWithoutLock(BoardLink &link, F f)
{
    // The lock is held first, so f blocks if it needs it; 500 ms is how long f may take before it
    // counts as blocked. A blocked f finishes after the unlock, because the std::async future's
    // destructor waits for it on return.
    link.mutex->lock();
    auto done = std::async(std::launch::async, f);
    bool finished = done.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready;
    link.mutex->unlock();
    return finished;
}

class BoardLinkTest : public ::testing::Test {
  protected:
    void TearDown() override { EXPECT_TRUE(board.errors().empty()); }
    SimBoard board;
};

} // namespace

TEST_F(BoardLinkTest, ConstructionWithoutBoardWritesNothingAndSearchesOnNinthSend)
{
    // With no board, construction searches and releases once and leaves the counter at 1. lastSent
    // byte 0 then holds FORCE_RESEND_MARK instead of the report's 0.
    BoardLink link;
    EXPECT_FALSE(link.connected);
    EXPECT_TRUE(link.initialized);
    EXPECT_EQ(link.device.load(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(link.reconnectCounter, 1);
    EXPECT_EQ(reportOf(link), Report(33, 0));
    Report marked(33, 0);
    marked[0] = FORCE_RESEND_MARK;
    EXPECT_EQ(lastSentOf(link), marked);
    EXPECT_EQ(board.searches(), 1);
    EXPECT_EQ(board.releases(), 1);

    link.setChannel(3, true);
    // From counter 1, sends 1 to 8 neither search nor touch lastSent. The ninth searches and
    // resets the counter to 0, and from 0 it takes ten sends, 10 to 19, to reach the next search.
    for (int send = 1; send <= 8; ++send) {
        EXPECT_FALSE(link.sendUpdate()) << "send " << send;
        EXPECT_EQ(board.searches(), 1) << "send " << send;
        EXPECT_EQ(lastSentOf(link), marked);
    }
    EXPECT_FALSE(link.sendUpdate());
    EXPECT_EQ(board.searches(), 2);
    EXPECT_EQ(link.reconnectCounter, 0);
    for (int send = 10; send <= 18; ++send)
        link.sendUpdate();
    EXPECT_EQ(board.searches(), 2);
    link.sendUpdate();
    EXPECT_EQ(board.searches(), 3);
    EXPECT_EQ(board.releases(), 3);
    EXPECT_EQ(board.settledReports().size(), 0u);
}

TEST_F(BoardLinkTest, ConstructionWithBoardWritesOneAllOffReport)
{
    board.plug();
    BoardLink link;
    EXPECT_TRUE(link.connected);
    EXPECT_EQ(link.reconnectCounter, 0);
    // The send returns true with nothing changed and writes nothing, so the only report is the
    // construction one.
    EXPECT_TRUE(link.sendUpdate());
    auto reports = board.settledReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], sim::reportWith({}));
    EXPECT_EQ(lastSentOf(link), reportOf(link));
    EXPECT_EQ(board.searches(), 1);
    EXPECT_EQ(board.releases(), 1);
}

TEST_F(BoardLinkTest, WritesOnlyChanges)
{
    board.plug();
    BoardLink link;
    link.setChannel(0, true);
    link.setChannel(31, true);
    EXPECT_TRUE(link.sendUpdate());
    // This send finds nothing changed and writes nothing.
    EXPECT_TRUE(link.sendUpdate());
    link.setChannel(5, true);
    // Channel 5 going on and off before a send cancels out, so that send writes nothing.
    link.setChannel(5, false);
    EXPECT_TRUE(link.sendUpdate());
    link.setChannel(31, false);
    EXPECT_TRUE(link.sendUpdate());
    auto reports = board.settledReports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[1], sim::reportWith({0, 31}));
    EXPECT_EQ(reports[2], sim::reportWith({0}));
}

TEST_F(BoardLinkTest, UnchangedChannelTakesNoLock)
{
    BoardLink link;
    link.setChannel(7, true);
    // Storing the value a channel already holds returns before taking the lock.
    EXPECT_TRUE(runsWithoutLock(link, [&] { link.setChannel(7, true); }));
    EXPECT_TRUE(runsWithoutLock(link, [&] { link.setChannel(8, false); }));
    // A change does wait for the lock.
    EXPECT_FALSE(runsWithoutLock(link, [&] { link.setChannel(7, false); }));
    // report[8] is channel 7: the blocked call completed once the lock was released, before
    // runsWithoutLock returned.
    EXPECT_EQ(link.report[8].load(), CHANNEL_OFF);
}

class ChannelOutOfRange : public BoardLinkTest, public ::testing::WithParamInterface<int> {};

// After a send, byte 0 of lastSent is 1, right behind the report's last
// channel: a store one past the channels would show there.
TEST_P(ChannelOutOfRange, ChangesNothingAndTakesNoLock)
{
    board.plug();
    BoardLink link;
    link.setChannel(31, true);
    ASSERT_TRUE(link.sendUpdate());
    ASSERT_EQ(link.lastSent[0].load(), LIGHT_REPORT_ID);
    const Fields before = fieldsOf(link);
    // Casting to uint8_t keeps every case in a byte's range, 255 being the highest.
    const auto channel = static_cast<std::uint8_t>(GetParam());
    for (bool on : {false, true}) {
        EXPECT_TRUE(runsWithoutLock(link, [&] { link.setChannel(channel, on); })) << "on " << on;
        // Every field, including lastSent byte 0 right after the channels, must equal its value
        // from before the call.
        EXPECT_EQ(fieldsOf(link), before) << "on " << on;
    }
}

INSTANTIATE_TEST_SUITE_P(Channels, ChannelOutOfRange, ::testing::Values(32, 33, 100, 254, 255));

TEST_F(BoardLinkTest, WriteWaitsForTheLock)
{
    board.plug();
    BoardLink link;
    link.setChannel(6, true);
    link.mutex->lock();
    auto send = std::async(std::launch::async, [&] { return link.sendUpdate(); });
    bool finishedWhileLocked =
        send.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready;
    link.mutex->unlock();
    // The write takes the lock, so it cannot finish while the test holds it.
    EXPECT_FALSE(finishedWhileLocked);
    EXPECT_TRUE(send.get());
    auto reports = board.settledReports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1], sim::reportWith({6}));
}

TEST_F(BoardLinkTest, ChannelNMapsToByteNPlusOne)
{
    BoardLink link;
    for (int channel = 0; channel < 32; ++channel) {
        // Cleared each round so only the one channel is on.
        link.setAll(false);
        link.setChannel(static_cast<std::uint8_t>(channel), true);
        Report expected(33, 0);
        // 0xFF is a channel's on value in the report.
        expected[channel + 1] = 0xFF;
        EXPECT_EQ(reportOf(link), expected) << "channel " << channel;
    }
}

TEST_F(BoardLinkTest, AllOnThenAllOff)
{
    board.plug();
    BoardLink link;
    link.setAll(true);
    EXPECT_TRUE(link.sendUpdate());
    link.setAll(false);
    EXPECT_TRUE(link.sendUpdate());
    auto reports = board.settledReports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[1], sim::allOn());
    EXPECT_EQ(reports[2], sim::reportWith({}));
}

TEST_F(BoardLinkTest, FailedWriteCountsAsHandedOverAndTenthSendRecovers)
{
    board.plug();
    BoardLink link;
    ASSERT_TRUE(board.waitForReports(1));
    board.unplug();

    link.setChannel(2, true);
    // A failed write still copies the report into lastSent, as the next check shows, and marks the
    // link disconnected.
    EXPECT_FALSE(link.sendUpdate());
    EXPECT_FALSE(link.connected);
    EXPECT_EQ(lastSentOf(link), reportOf(link));
    int searchesBefore = board.searches();

    link.setChannel(4, true);
    // Nine further sends do not search; the tenth after the failure does.
    for (int send = 1; send <= 9; ++send) {
        EXPECT_FALSE(link.sendUpdate()) << "send " << send;
        EXPECT_EQ(board.searches(), searchesBefore);
    }
    board.plug();
    EXPECT_TRUE(link.sendUpdate());
    EXPECT_EQ(board.searches(), searchesBefore + 1);
    EXPECT_TRUE(link.connected);
    auto reports = board.settledReports();
    ASSERT_EQ(reports.size(), 2u);
    // After the search the send writes the whole current report, so channel 2, already counted as
    // sent, reaches the board along with 4.
    EXPECT_EQ(reports[1], sim::reportWith({2, 4}));
}

TEST_F(BoardLinkTest, BoardWhoseWritesFailIsSearchedOnTenthSend)
{
    // The board's path is listed but unplugged: the device handle is set, yet connected stays
    // false and the counter is already 0, so the tenth send searches.
    board.setDevices({KIVO_FULL_BOARD});
    BoardLink link;
    EXPECT_FALSE(link.connected);
    EXPECT_NE(link.device.load(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(link.reconnectCounter, 0);
    for (int send = 1; send <= 9; ++send)
        EXPECT_FALSE(link.sendUpdate());
    EXPECT_EQ(board.searches(), 1);
    board.plug();
    link.setChannel(9, true);
    EXPECT_TRUE(link.sendUpdate());
    EXPECT_EQ(board.searches(), 2);
    auto reports = board.settledReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], sim::reportWith({9}));
}

TEST_F(BoardLinkTest, SearchLeavingBoardMissingWaitsTenMoreSends)
{
    BoardLink link;
    // From counter 1 the ninth send searches. The failed search leaves the counter at 0, so the
    // next search is ten sends away.
    for (int send = 1; send <= 9; ++send)
        link.sendUpdate();
    EXPECT_EQ(board.searches(), 2);
    EXPECT_EQ(link.reconnectCounter, 0);
    for (int send = 1; send <= 9; ++send)
        link.sendUpdate();
    EXPECT_EQ(board.searches(), 2);
    link.sendUpdate();
    EXPECT_EQ(board.searches(), 3);
}

struct PathCase {
    const char *label;
    const wchar_t *name;
    bool matches;
};

std::string labelOf(const ::testing::TestParamInfo<PathCase> &info)
{
    return info.param.label;
}

class DevicePath : public BoardLinkTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(DevicePath, MatchesOnlyTheExactId)
{
    // Pipe names ignore case, and tests run in parallel processes: the
    // process id keeps each test's pipe its own.
    std::wstring path = std::wstring(L"\\\\.\\pipe\\") + GetParam().name + L"-" +
                        std::to_wstring(GetCurrentProcessId());
    board.setDevices({path});
    HANDLE server =
        CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX,
                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 64, 64, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    BoardLink link;
    EXPECT_EQ(link.connected.load(), GetParam().matches);
    CloseHandle(server);
}

// Matching is a case-sensitive substring test on the path. The id may sit anywhere in it, but
// upper-case hex, another interface, another product or a cut-off id do not match.
INSTANTIATE_TEST_SUITE_P(
    Paths, DevicePath,
    ::testing::Values(PathCase{"Lower", L"hid#vid_2e8a&pid_10a8&mi_02#7&1", true},
                      PathCase{"Upper", L"hid#VID_2E8A&PID_10A8&MI_02#7&1", false},
                      PathCase{"OtherInterface", L"hid#vid_2e8a&pid_10a8&mi_00#7&1", false},
                      PathCase{"OtherProduct", L"hid#vid_2e8a&pid_10a9&mi_02#7&1", false},
                      PathCase{"AfterPrefix", L"xvid_2e8a&pid_10a8&mi_02", true},
                      PathCase{"Inside", L"prefix-vid_2e8a&pid_10a8&mi_02-suffix", true},
                      PathCase{"Truncated", L"hid#vid_2e8a&pid_10a8&mi_0", false}),
    labelOf);

TEST_F(BoardLinkTest, FirstMatchingInterfaceWinsEvenWhenItDoesNotOpen)
{
    // The first matching path does not open, and the link does not go on to the second one.
    board.serve(1, 1);
    board.setDevices({L"\\\\.\\pipe\\other-device", board.boardPath(0), board.boardPath(1)});
    BoardLink link;
    EXPECT_FALSE(link.connected);
    EXPECT_EQ(board.settledReports().size(), 0u);
}

TEST_F(BoardLinkTest, FirstOfTwoMatchingInterfacesIsOpened)
{
    board.serve(1, 0);
    board.serve(1, 1);
    board.setDevices({board.boardPath(1), board.boardPath(0)});
    BoardLink link;
    EXPECT_TRUE(link.connected);
    ASSERT_TRUE(board.waitForReports(1));
    // Only the open listed first received the construction report.
    EXPECT_EQ(board.reportOpens(), std::vector<int>{1});
}

struct FaultCase {
    const char *label;
    const wchar_t *marker;
    bool boardFound;
    int releases;
};

class SearchFault : public BoardLinkTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SearchFault, IsSurvived)
{
    board.serve(1);
    // Each marker path listed before the board makes the simulated search misbehave in one way.
    // The case table gives whether the board is still found and how many releases follow.
    board.setDevices({GetParam().marker, board.boardPath()});
    BoardLink link;
    EXPECT_EQ(link.connected.load(), GetParam().boardFound);
    EXPECT_EQ(board.searches(), 1);
    EXPECT_EQ(board.releases(), GetParam().releases);
}

// When enumeration cannot begin, nothing is released; in every other case one release follows the
// search.
INSTANTIATE_TEST_SUITE_P(
    Markers, SearchFault,
    ::testing::Values(FaultCase{"NoSet", L"!no-set", false, 0},
                      FaultCase{"EnumError", L"!enum-error", false, 1},
                      FaultCase{"NoSize", L"!no-size", true, 1},
                      FaultCase{"TinySize", L"!tiny-size", true, 1},
                      FaultCase{"DetailFails", L"!detail-fails", true, 1},
                      FaultCase{"Unrelated", L"\\\\.\\pipe\\unrelated", true, 1}),
    [](const ::testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.label); });

TEST_F(BoardLinkTest, DestructorOnDisconnectedLinkDoesNothing)
{
    {
        BoardLink link;
        link.setChannel(1, true);
        // Plugged in after construction with no send made, so the destructor neither searches nor
        // writes.
        board.plug();
    }
    EXPECT_EQ(board.searches(), 1);
    EXPECT_EQ(board.settledReports().size(), 0u);
}

TEST_F(BoardLinkTest, DestructorSwitchesLitChannelsOff)
{
    board.plug();
    {
        BoardLink link;
        link.setChannel(1, true);
        link.sendUpdate();
        // Channel 2 was stored but never sent, and the destructor's all-off report still follows
        // the one with channel 1.
        link.setChannel(2, true);
    }
    auto reports = board.settledReports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[2], sim::reportWith({}));
}

TEST_F(BoardLinkTest, DestructorWithEverythingOffWritesNothing)
{
    board.plug();
    {
        BoardLink link;
    }
    // Only the construction report: with every channel off, the destructor adds nothing.
    EXPECT_EQ(board.settledReports().size(), 1u);
}

TEST_F(BoardLinkTest, AssignmentSharesHandleAndMutexAndKeepsOldHandleOpen)
{
    // The board accepts two opens here, one for each link.
    board.plug(2);
    // Each instance records on its own thread: wait for each open's report
    // before the next write, so the record's order is the order of writing.
    BoardLink first;
    ASSERT_TRUE(board.waitForReports(1));
    HANDLE firstHandle = first.device;
    std::mutex *firstMutex = first.mutex;
    BoardLink second;
    ASSERT_TRUE(board.waitForReports(2));

    // Assignment copies the handle and the mutex pointer rather than opening anew.
    first = second;
    EXPECT_EQ(first.device.load(), second.device.load());
    EXPECT_EQ(first.mutex, second.mutex);
    EXPECT_NE(first.mutex, firstMutex);

    first.setChannel(10, true);
    EXPECT_TRUE(first.sendUpdate());
    ASSERT_TRUE(board.waitForReports(3));
    second.setChannel(11, true);
    EXPECT_TRUE(second.sendUpdate());
    ASSERT_TRUE(board.waitForReports(4));
    // Each object keeps its own report; both write through the second open.
    auto reports = board.reports();
    EXPECT_EQ(reports[2], sim::reportWith({10}));
    EXPECT_EQ(reports[3], sim::reportWith({11}));
    auto opens = board.reportOpens();
    // Writes from both links arrive under the second open.
    EXPECT_EQ(opens[2], opens[1]);
    EXPECT_EQ(opens[3], opens[1]);

    // The first object's former handle was neither closed nor replaced in the pipe.
    Report probe = sim::reportWith({12});
    DWORD written = 0;
    // A write through first's former handle still reaches the first open, so assignment neither
    // closed it nor replaced it in the pipe.
    EXPECT_TRUE(WriteFile(firstHandle, probe.data(), 33, &written, nullptr));
    ASSERT_TRUE(board.waitForReports(5));
    EXPECT_EQ(board.reportOpens()[4], opens[0]);
}

TEST_F(BoardLinkTest, AssignmentCopiesEveryFieldInEitherDirection)
{
    // One link of each state: every field but initialized tells them apart.
    BoardLink missing;
    board.plug();
    BoardLink found;
    found.setChannel(20, true);
    ASSERT_FALSE(missing.connected);
    ASSERT_TRUE(found.connected);

    BoardLink target;
    // Copying in both directions checks that no field is left with the target's own value.
    target = found;
    EXPECT_EQ(fieldsOf(target), fieldsOf(found));
    target = missing;
    EXPECT_EQ(fieldsOf(target), fieldsOf(missing));
}

TEST_F(BoardLinkTest, ConcurrentCallersLeaveTheFinalStateForOneLastSend)
{
    board.plug();
    BoardLink link;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread owns channels t*8 to t*8+7, so no two threads store the same channel, while
        // sends from every thread interleave.
        threads.emplace_back([&link, t] {
            for (int i = 0; i < 2000; ++i) {
                link.setChannel(static_cast<std::uint8_t>(t * 8 + i % 8), i % 3 == 0);
                link.sendUpdate();
            }
            // Each group ends with even channels on and odd ones off, so every even channel is
            // lit.
            for (int c = 0; c < 8; ++c)
                link.setChannel(static_cast<std::uint8_t>(t * 8 + c), c % 2 == 0);
        });
    }
    for (auto &thread : threads)
        thread.join();
    // One more send after the joins must write that final state, whatever the last concurrent send
    // wrote.
    EXPECT_TRUE(link.sendUpdate());
    auto reports = board.settledReports();
    ASSERT_FALSE(reports.empty());
    Report expected = sim::reportWith({});
    for (int channel = 0; channel < 32; channel += 2)
        expected[channel + 1] = 0xFF;
    EXPECT_EQ(reports.back(), expected);
    // Every write reached the board as a whole 33-byte report.
    for (const auto &report : reports)
        EXPECT_EQ(report.size(), 33u);
}

// A HID device opened without sharing refuses every open after the first,
// and one opened for overlapped I/O makes the synchronous write unreliable.
// Named pipes ignore share modes; a regular file whose path holds the
// board's id does not.
class BoardOpen : public BoardLinkTest {
  protected:
    void SetUp() override
    {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        // The name holds BOARD_DEVICE_ID so the path matches, and the process id keeps parallel
        // test processes apart.
        path = std::wstring(temp) + L"kivo-file-" + BOARD_DEVICE_ID + L"-" +
               std::to_wstring(GetCurrentProcessId());
        // Created and closed at once, so the link's own opens are the only ones held.
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        CloseHandle(file);
        board.setDevices({path});
    }
    void TearDown() override
    {
        BoardLinkTest::TearDown();
        DeleteFileW(path.c_str());
    }
    std::wstring path;
};

TEST_F(BoardOpen, SecondOpenWhileTheFirstIsHeldSucceeds)
{
    BoardLink first;
    BoardLink second;
    EXPECT_TRUE(first.connected);
    EXPECT_NE(first.device.load(), INVALID_HANDLE_VALUE);
    EXPECT_TRUE(second.connected);
    EXPECT_NE(second.device.load(), INVALID_HANDLE_VALUE);
    // Two distinct open handles to one file show the link opens it with sharing.
    EXPECT_NE(first.device.load(), second.device.load());
}

TEST_F(BoardOpen, DeviceIsOpenedForSynchronousIo)
{
    BoardLink link;
    ASSERT_TRUE(link.connected);
    IO_STATUS_BLOCK status = {};
    FILE_MODE_INFORMATION mode = {};
    ASSERT_EQ(NtQueryInformationFile(link.device.load(), &status, &mode, sizeof mode,
                                     FileModeInformation),
              0);
    // FILE_SYNCHRONOUS_IO_NONALERT in the handle's mode means it was opened without overlapped
    // I/O.
    EXPECT_EQ(mode.Mode & FILE_SYNCHRONOUS_IO_NONALERT, FILE_SYNCHRONOUS_IO_NONALERT);
}
