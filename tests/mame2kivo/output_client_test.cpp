/*
 * Drives OutputClient against a real loopback listener: SetUp listens and connects, and each test
 * feeds bytes from the server side, calls readLine and inspects the client's public fields. The
 * expectations fix the reading model. A call that has to receive returns an empty string and
 * appends the chunk to pending. Later calls hand out one \r-terminated line each without
 * receiving. A closed connection yields DISCONNECT_LINE and releases the socket. Other tests bound
 * pending with PENDING_LIMIT and compare reused handle values to show that ended or refused
 * connections leave no socket open.
 */
#include "loopback_server.h"
#include "output_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

// Handle values are reused: a socket made after some connection attempts
// gets the value of one made before them only if they left no socket behind.
SOCKET freshSocketValue()
{
    // Only the handle's value is used, for comparison; it is never used as a socket.
    SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    closesocket(probe);
    return probe;
}

constexpr int ATTEMPTS = 20;

class OutputClientTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::string problem = server.listen();
        ASSERT_TRUE(problem.empty()) << problem;
        // connect() contains ASSERTs; a fatal failure inside it during SetUp makes gtest skip the
        // test body.
        connect();
    }
    void TearDown() override
    {
        if (peer != INVALID_SOCKET)
            closesocket(peer);
    }

    void connect()
    {
        // Closes the earlier server-side socket, so repeated connects leave none open on this
        // side.
        if (peer != INVALID_SOCKET)
            closesocket(peer);
        ASSERT_TRUE(client.connectToServer("127.0.0.1"));
        peer = server.accept(5000);
        ASSERT_NE(peer, INVALID_SOCKET);
    }

    // One chunk: the client's next receive takes exactly these bytes.
    void send(const std::string &bytes) { ASSERT_TRUE(LoopbackServer::sendAll(peer, bytes)); }

    // The server's side ends after the bytes, so the reading loop ends too.
    void sendAndEnd(const std::string &bytes)
    {
        // The result is not asserted because this runs on a sender thread. The shutdown makes the
        // client's receive return 0 once the bytes are read, which readLine reports as
        // DISCONNECT_LINE.
        LoopbackServer::sendAll(peer, bytes);
        shutdown(peer, SD_SEND);
    }

    LoopbackServer server;
    OutputClient client;
    SOCKET peer = INVALID_SOCKET;
};

} // namespace

TEST_F(OutputClientTest, ConnectingLeavesPendingEmptyAndMakesNoOtherSocketCalls)
{
    EXPECT_NE(client.serverSocket, INVALID_SOCKET);
    EXPECT_TRUE(client.pending.empty());
    EXPECT_EQ(client.addressList, nullptr);
    // After connecting, receiveLength holds the full chunk size.
    EXPECT_EQ(client.receiveLength, RECEIVE_CHUNK_SIZE);
}

TEST_F(OutputClientTest, LinesOfOneChunkComeOutOneByOneAfterTheReceive)
{
    send("A\rB\r");
    // The first call only receives: it returns empty and leaves the whole chunk in pending.
    EXPECT_EQ(client.readLine(), "");
    EXPECT_EQ(client.pending, "A\rB\r");
    EXPECT_EQ(client.readLine(), "A");
    EXPECT_EQ(client.readLine(), "B");
    EXPECT_TRUE(client.pending.empty());
    // With pending empty, the next call receives again before any line comes out.
    send("C\r");
    EXPECT_EQ(client.readLine(), "");
    EXPECT_EQ(client.readLine(), "C");
}

TEST_F(OutputClientTest, LeadingCarriageReturnsAnswerEmptyWithoutReceiving)
{
    // Four calls: one receive, one empty line for each leading \r, then A.
    send("\r\rA\r");
    EXPECT_EQ(client.readLine(), "");
    EXPECT_EQ(client.readLine(), "");
    EXPECT_EQ(client.readLine(), "");
    EXPECT_EQ(client.readLine(), "A");
    EXPECT_TRUE(client.pending.empty());
}

TEST_F(OutputClientTest, LineSplitOverChunksComesOutAfterItsCarriageReturn)
{
    send("lamp0 ");
    EXPECT_EQ(client.readLine(), "");
    send("= 1");
    EXPECT_EQ(client.readLine(), "");
    // Chunks without a \r accumulate in pending.
    EXPECT_EQ(client.pending, "lamp0 = 1");
    send("\r");
    EXPECT_EQ(client.readLine(), "");
    EXPECT_EQ(client.readLine(), "lamp0 = 1");
}

TEST_F(OutputClientTest, LineFeedAfterCarriageReturnStartsTheNextLine)
{
    send("lamp0 = 1\r\nlamp1 = 1\r\n");
    EXPECT_EQ(client.readLine(), "");
    EXPECT_EQ(client.readLine(), "lamp0 = 1");
    // Only \r ends a line, so the \n after each \r starts the next line, and the final \n waits in
    // pending for a \r.
    EXPECT_EQ(client.readLine(), "\nlamp1 = 1");
    EXPECT_EQ(client.pending, "\n");
}

TEST_F(OutputClientTest, DashLineComesOutAsTheSameTextAndTheConnectionStays)
{
    send("-\r-x\r");
    EXPECT_EQ(client.readLine(), "");
    // The dash line is passed up as text; the client itself keeps the socket open.
    EXPECT_EQ(client.readLine(), DISCONNECT_LINE);
    EXPECT_EQ(client.readLine(), "-x");
    EXPECT_NE(client.serverSocket, INVALID_SOCKET);
}

TEST_F(OutputClientTest, NulEndsWhatAChunkContributes)
{
    // 20 bytes: "lamp0 = 1" (9), a NUL, "junk", \r, "more", \r. Only the 9 bytes before the NUL
    // reach pending, so junk and more never come out as lines.
    send(std::string("lamp0 = 1\0junk\rmore\r", 20));
    EXPECT_EQ(client.readLine(), "");
    EXPECT_EQ(client.pending, "lamp0 = 1");
    send("\r");
    EXPECT_EQ(client.readLine(), "");
    EXPECT_EQ(client.readLine(), "lamp0 = 1");
    // The receive buffer is back to all zeros after the receive.
    for (char byte : client.receiveBuffer)
        ASSERT_EQ(byte, 0);
}

TEST_F(OutputClientTest, FullChunkIsAppendedWhole)
{
    // Letters cycle from a to z, so a dropped or reordered chunk changes the compared line.
    std::string bytes(RECEIVE_CHUNK_SIZE + 100, 'x');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>('a' + i % 26);
    send(bytes);
    EXPECT_EQ(client.readLine(), "");
    // One receive takes at most RECEIVE_CHUNK_SIZE bytes; the other 100 stay in the socket.
    EXPECT_EQ(client.pending, bytes.substr(0, RECEIVE_CHUNK_SIZE));
    for (char byte : client.receiveBuffer)
        ASSERT_EQ(byte, 0);
    send("\r");
    std::string line;
    // Further receives take the remaining 100 bytes and the \r; ten calls are enough to reach the
    // line.
    for (int call = 0; call < 10 && line.empty(); ++call)
        line = client.readLine();
    EXPECT_EQ(line, bytes);
}

TEST_F(OutputClientTest, ServerClosingWithTextPendingDropsItAndReleasesTheSocket)
{
    send("A\rB\rpartial");
    EXPECT_EQ(client.readLine(), "");
    EXPECT_EQ(client.readLine(), "A");
    shutdown(peer, SD_SEND);
    // Lines already in pending come out before the end of the connection is noticed.
    EXPECT_EQ(client.readLine(), "B");
    EXPECT_EQ(client.readLine(), DISCONNECT_LINE);
    // The unterminated text stays in pending but is never returned as a line.
    EXPECT_EQ(client.pending, "partial");
    // The ended connection is closed at once: the server sees its end go.
    EXPECT_EQ(client.serverSocket, INVALID_SOCKET);
    EXPECT_TRUE(LoopbackServer::waitPeerClosed(peer, 5000));

    connect();
    // A new connection starts with pending empty, so the old partial text cannot join C.
    EXPECT_TRUE(client.pending.empty());
    send("C\r");
    EXPECT_EQ(client.readLine(), "");
    EXPECT_EQ(client.readLine(), "C");
}

TEST_F(OutputClientTest, ReconnectingWithoutDisconnectClosesTheEarlierConnection)
{
    SOCKET first = peer;
    // Cleared so the fixture's connect() does not close the first socket itself; only the client
    // can then close it.
    peer = INVALID_SOCKET;
    connect();
    EXPECT_TRUE(LoopbackServer::waitPeerClosed(first, 5000));
    closesocket(first);
}

TEST_F(OutputClientTest, EndedConnectionsLeaveNoSocketBehind)
{
    // A first whole cycle, so what Winsock keeps after its first use is there.
    auto endConnection = [&] {
        shutdown(peer, SD_SEND);
        // Reads until the client reports the end; the loop body is empty because the condition
        // does the reading.
        for (int read = 0; read < 10 && client.readLine() != DISCONNECT_LINE; ++read) {
        }
        closesocket(peer);
        peer = INVALID_SOCKET;
    };
    // Ends SetUp's connection and then runs one more full cycle before sampling the handle value.
    endConnection();
    connect();
    endConnection();
    const SOCKET before = freshSocketValue();
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        connect();
        endConnection();
    }
    // An unchanged value after 20 cycles means none of them left a socket open.
    EXPECT_EQ(freshSocketValue(), before);
}

TEST_F(OutputClientTest, OverlongLineIsDroppedWholeAndLaterLinesComeThrough)
{
    std::string overlong(PENDING_LIMIT + 5000, 'x');
    // More than the socket buffers hold: the client's receives make room.
    std::thread sender([&] { sendAndEnd(overlong + "\rlamp0 = 1\rlamp1 = 1\r"); });
    std::vector<std::string> lines;
    std::size_t largest = 0;
    for (std::string line; line != DISCONNECT_LINE;) {
        line = client.readLine();
        // Tracks the largest pending size seen across all calls.
        largest = std::max(largest, client.pending.size());
        if (!line.empty() && line != DISCONNECT_LINE)
            lines.push_back(line);
    }
    sender.join();
    EXPECT_EQ(lines, (std::vector<std::string>{"lamp0 = 1", "lamp1 = 1"}));
    // Pending may exceed the limit by at most one chunk before the overlong text is dropped.
    EXPECT_LE(largest, PENDING_LIMIT + RECEIVE_CHUNK_SIZE);
}

TEST_F(OutputClientTest, LineAtTheLimitComesOutWhole)
{
    std::string longest(PENDING_LIMIT, 'y');
    std::thread sender([&] { sendAndEnd(longest + "\rlamp0 = 1\r"); });
    std::vector<std::string> lines;
    for (std::string line; line != DISCONNECT_LINE;) {
        line = client.readLine();
        if (!line.empty() && line != DISCONNECT_LINE)
            lines.push_back(line);
    }
    sender.join();
    ASSERT_EQ(lines.size(), 2u);
    // A line of exactly PENDING_LIMIT bytes is kept, so the limit is inclusive.
    EXPECT_EQ(lines[0], longest);
    EXPECT_EQ(lines[1], "lamp0 = 1");
}

TEST(OutputClientWithoutServer, RefusedConnectionAnswersFalseAndHoldsNoSocket)
{
    // Holding the port lock, nothing else listens there once ours is gone.
    {
        LoopbackServer server;
        std::string problem = server.listen();
        ASSERT_TRUE(problem.empty()) << problem;
    }
    OutputClient client;
    EXPECT_FALSE(client.connectToServer("127.0.0.1"));
    EXPECT_EQ(client.serverSocket, INVALID_SOCKET);
    // A failed connect leaves neither an address list nor a current address behind.
    EXPECT_EQ(client.addressList, nullptr);
    EXPECT_EQ(client.currentAddress, nullptr);
}

TEST(OutputClientWithoutServer, RefusedAttemptsLeaveNoSocketBehind)
{
    // The server object only holds a Winsock start-up for the probe sockets.
    LoopbackServer server;
    ASSERT_TRUE(server.listen().empty());
    // listen() has checked that nothing else answers on the port; stopping leaves the port
    // refusing connections while Winsock stays started.
    server.stopListening();
    OutputClient client;
    // One refused attempt is made before sampling, so one-time allocations are not counted.
    ASSERT_FALSE(client.connectToServer("127.0.0.1"));
    const SOCKET before = freshSocketValue();
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt)
        ASSERT_FALSE(client.connectToServer("127.0.0.1"));
    // The same handle value after 20 refused attempts shows that none of them left a socket open.
    EXPECT_EQ(freshSocketValue(), before);
}
