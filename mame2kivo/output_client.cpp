/*
 * Keeps one TCP connection to the output server and turns its byte stream into CR-terminated
 * lines. connectToServer drops any earlier connection, starts Winsock and tries each resolved
 * address in turn. readLine returns one buffered line per call; when no full line is buffered it
 * receives one chunk and returns an empty string, and after a closed or failed receive it returns
 * DISCONNECT_LINE. appendReceived keeps the buffer bounded by dropping an overlong unfinished line
 * up to its next CR.
 */
#include "output_client.h"

#include <cstdio>
#include <cstring>

OutputClient::OutputClient()
{
    std::memset(&wsaData, 0, sizeof wsaData);
    serverSocket = INVALID_SOCKET;
    addressList = nullptr;
    currentAddress = nullptr;
    std::memset(&hints, 0, sizeof hints);
    std::memset(receiveBuffer, 0, sizeof receiveBuffer);
    lastResult = 0;
    receiveLength = RECEIVE_CHUNK_SIZE;
    discarding = false;
}

OutputClient::~OutputClient()
{
    releaseConnection();
}

// An ended connection keeps neither its socket nor its start-up reference,
// so endless emulator restarts hold no more than one of each.
void OutputClient::releaseConnection()
{
    // Only a live socket holds a WSAStartup reference; the failure paths in connectToServer
    // release their own.
    if (serverSocket == INVALID_SOCKET)
        return;
    closesocket(serverSocket);
    serverSocket = INVALID_SOCKET;
    WSACleanup();
}

bool OutputClient::connectToServer(const std::string &host)
{
    releaseConnection();

    lastResult = WSAStartup(MAKEWORD(2, 2), &wsaData);
    if (lastResult != 0) {
        std::printf("WSAStartup failed with error: %d\n", static_cast<int>(lastResult));
        std::fflush(stdout);
        return false;
    }

    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    lastResult = getaddrinfo(host.c_str(), OUTPUT_SERVER_PORT, &hints, &addressList);
    if (lastResult != 0) {
        std::printf("getaddrinfo failed with error: %d\n", static_cast<int>(lastResult));
        std::fflush(stdout);
        addressList = nullptr;
        WSACleanup();
        return false;
    }

    // Addresses are tried in resolver order; one that refuses the connection is closed and the
    // next one is tried.
    for (currentAddress = addressList; currentAddress; currentAddress = currentAddress->ai_next) {
        serverSocket = socket(currentAddress->ai_family, currentAddress->ai_socktype,
                              currentAddress->ai_protocol);
        // A socket that cannot be created ends the whole attempt instead of moving on to the next
        // address.
        if (serverSocket == INVALID_SOCKET) {
            std::printf("socket failed with error: %ld\n", static_cast<long>(WSAGetLastError()));
            std::fflush(stdout);
            freeaddrinfo(addressList);
            addressList = nullptr;
            currentAddress = nullptr;
            WSACleanup();
            return false;
        }
        lastResult = connect(serverSocket, currentAddress->ai_addr,
                             static_cast<int>(currentAddress->ai_addrlen));
        if (lastResult != SOCKET_ERROR)
            break;
        closesocket(serverSocket);
        serverSocket = INVALID_SOCKET;
    }
    freeaddrinfo(addressList);
    addressList = nullptr;
    currentAddress = nullptr;

    // No address accepted the connection, so the Winsock reference taken above is given back.
    if (serverSocket == INVALID_SOCKET) {
        WSACleanup();
        return false;
    }
    // A new connection starts with no leftover text and not in the middle of a line being dropped.
    pending.clear();
    discarding = false;
    return true;
}

std::string OutputClient::readLine()
{
    std::size_t end = pending.find('\r');
    // With pending "lamp0 = 1\rlamp1", the call returns "lamp0 = 1" and leaves "lamp1" waiting for
    // its CR.
    if (end != std::string::npos && end > 0) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        return line;
    }
    if (end == 0) {
        pending.erase(0, 1);
        return std::string();
    }

    lastResult = recv(serverSocket, receiveBuffer, receiveLength, 0);
    // Zero means the server closed the connection and a negative value means an error; both end
    // the session.
    if (lastResult <= 0) {
        releaseConnection();
        return DISCONNECT_LINE;
    }
    // A chunk contributes only the bytes ahead of its first NUL.
    const void *nul = std::memchr(receiveBuffer, '\0', static_cast<std::size_t>(lastResult));
    std::size_t length =
        nul ? static_cast<const char *>(nul) - receiveBuffer : static_cast<std::size_t>(lastResult);
    appendReceived(receiveBuffer, length);
    std::memset(receiveBuffer, 0, sizeof receiveBuffer);
    // An empty result means only that more data was taken in, so the caller should simply call
    // again.
    return std::string();
}

void OutputClient::appendReceived(const char *data, std::size_t length)
{
    // The bytes up to and including the first CR belong to the line being dropped; a chunk with no
    // CR is dropped whole.
    if (discarding) {
        const void *cr = std::memchr(data, '\r', length);
        if (!cr)
            return;
        std::size_t skip = static_cast<const char *>(cr) - data + 1;
        data += skip;
        length -= skip;
        discarding = false;
    }
    pending.append(data, length);
    // Many complete lines may exceed the limit without loss, since only the unfinished tail is
    // checked; readLine drains the complete lines.
    if (pending.size() <= PENDING_LIMIT)
        return;
    // The text behind the last CR is an unfinished line; past the limit it
    // is dropped whole, with the rest of it up to its CR.
    std::size_t lastCr = pending.rfind('\r');
    std::size_t tailStart = lastCr == std::string::npos ? 0 : lastCr + 1;
    // With no CR at all the tail is the whole buffer, so all of it is dropped and the following
    // bytes are skipped up to the next CR.
    if (pending.size() - tailStart > PENDING_LIMIT) {
        pending.erase(tailStart);
        discarding = true;
    }
}
