// Receive-only TCP client of the emulator's network output server: cuts the
// received bytes into lines at carriage returns.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstddef>
#include <cstdint>
#include <string>

constexpr const char *OUTPUT_SERVER_PORT = "8000";
constexpr int RECEIVE_CHUNK_SIZE = 512;
constexpr const char *DISCONNECT_LINE = "-";
// Most text kept without a carriage return behind it. Real output lines are
// a few dozen bytes; a longer unfinished line is dropped up to its end.
constexpr std::size_t PENDING_LIMIT = 64 * 1024;

class OutputClient {
  public:
    OutputClient();
    ~OutputClient();
    OutputClient(const OutputClient &) = delete;
    OutputClient &operator=(const OutputClient &) = delete;

    // One pass over the host's addresses at OUTPUT_SERVER_PORT; no retry.
    bool connectToServer(const std::string &host);
    // A line without its CR, the empty text, or DISCONNECT_LINE once the
    // connection has ended.
    std::string readLine();

    WSADATA wsaData;
    SOCKET serverSocket;
    addrinfo *addressList;
    addrinfo *currentAddress;
    addrinfo hints;
    char receiveBuffer[RECEIVE_CHUNK_SIZE];
    std::int32_t lastResult;
    std::int32_t receiveLength;
    std::string pending;
    // Set while the rest of an over-long line is being dropped.
    bool discarding;

  private:
    void releaseConnection();
    void appendReceived(const char *data, std::size_t length);
};
