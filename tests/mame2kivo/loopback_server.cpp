#include "loopback_server.h"

#include <ws2tcpip.h>

namespace {

constexpr u_short PORT = 8000;

sockaddr_in loopback()
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool readable(SOCKET s, DWORD timeoutMs)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    // Splits milliseconds into seconds and microseconds: 5000 becomes {5, 0} and 1500 becomes {1,
    // 500000}.
    timeval wait = {static_cast<long>(timeoutMs / 1000),
                    static_cast<long>(timeoutMs % 1000) * 1000};
    // Winsock ignores select's first argument. Only a result of 1 counts: 0 is a time-out and
    // SOCKET_ERROR is a failure. On a listener, readable means a connection is queued.
    return select(0, &set, nullptr, nullptr, &wait) == 1;
}

} // namespace

LoopbackServer::LoopbackServer()
{
    WSAStartup(MAKEWORD(2, 2), &wsaData_);
}

LoopbackServer::~LoopbackServer()
{
    stopListening();
    WSACleanup();
}

std::string LoopbackServer::listen()
{
    // Closing any earlier listener first lets listen() be called again on the same object.
    stopListening();
    sockaddr_in address = loopback();
    // Something already answering there would take the bridge's connections.
    SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // A successful connect means another program is listening; the probe is closed either way.
    bool answered = connect(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    closesocket(probe);
    if (answered)
        return "127.0.0.1:8000 is taken by another program; stop it and run the test again";

    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The bridge runs as our child: it must not inherit the port it is to
    // connect to, or a bridge that outlives us keeps it taken.
    SetHandleInformation(reinterpret_cast<HANDLE>(listener_), HANDLE_FLAG_INHERIT, 0);
    // Earlier tests' closed connections may still linger on the port.
    BOOL reuse = TRUE;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&reuse),
               sizeof reuse);
    if (bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener_, SOMAXCONN) != 0) {
        // Read before stopListening, because its closesocket could replace the last error.
        int error = WSAGetLastError();
        stopListening();
        return "cannot listen on 127.0.0.1:8000 (error " + std::to_string(error) +
               "): the port is taken";
    }
    return std::string();
}

void LoopbackServer::stopListening()
{
    if (listener_ != INVALID_SOCKET) {
        closesocket(listener_);
        listener_ = INVALID_SOCKET;
    }
}

SOCKET LoopbackServer::accept(DWORD timeoutMs)
{
    if (listener_ == INVALID_SOCKET || !readable(listener_, timeoutMs))
        return INVALID_SOCKET;
    // readable() has reported a queued connection, so this accept does not block.
    SOCKET peer = ::accept(listener_, nullptr, nullptr);
    if (peer != INVALID_SOCKET)
        SetHandleInformation(reinterpret_cast<HANDLE>(peer), HANDLE_FLAG_INHERIT, 0);
    return peer;
}

bool LoopbackServer::hasWaitingConnection(DWORD timeoutMs)
{
    return listener_ != INVALID_SOCKET && readable(listener_, timeoutMs);
}

bool LoopbackServer::sendAll(SOCKET s, const std::string &bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take fewer bytes than asked; the loop resumes at the first unsent byte and
        // gives up on an error or a zero return.
        int n = send(s, bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool LoopbackServer::waitPeerClosed(SOCKET s, DWORD timeoutMs)
{
    DWORD start = GetTickCount();
    for (;;) {
        DWORD elapsed = GetTickCount() - start;
        // Each select gets only the time left: with 5000 ms allowed and 1200 already gone, it
        // waits at most 3800. Received data is discarded and the loop waits again.
        if (elapsed >= timeoutMs || !readable(s, timeoutMs - elapsed))
            return false;
        char buffer[512];
        // 0 is an orderly close and SOCKET_ERROR is a failed connection; both count as closed.
        if (recv(s, buffer, sizeof buffer, 0) <= 0)
            return true;
    }
}
