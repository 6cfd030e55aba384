// A stand-in for the emulator's output server: a TCP listener on
// 127.0.0.1 port 8000 (the port the bridge is built for), loopback only.
#pragma once

#include <winsock2.h>

#include <string>

class LoopbackServer {
  public:
    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    // Empty when listening, else why not (a clear text for the test log).
    // Waits up to 15 s for a port that another program holds.
    std::string listen();
    void stopListening();
    // The next connection, or INVALID_SOCKET after `timeoutMs`.
    SOCKET accept(DWORD timeoutMs);
    // Whether a connection is waiting to be accepted, without taking it.
    bool hasWaitingConnection(DWORD timeoutMs);

    static bool sendAll(SOCKET s, const std::string &bytes);
    // Waits until the peer has closed its end: true when recv answers 0
    // (after any bytes) or the connection fails, false on time-out.
    static bool waitPeerClosed(SOCKET s, DWORD timeoutMs);

  private:
    std::string tryListen();

    WSADATA wsaData_;
    SOCKET listener_ = INVALID_SOCKET;
};
