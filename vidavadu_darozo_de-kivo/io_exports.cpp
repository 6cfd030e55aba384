// The five exports of a parallel-port I/O library. Port writes light the
// Kivo board through the port tables; reads and the driver query answer
// fixed values. No port is ever accessed and no driver is opened.
#include "board_link.h"
#include "port_tables.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace {

// Made by the first port write and kept until the process ends.
std::atomic<BoardLink *> g_board{nullptr};
// Serialises only the first-call creation, so concurrent first writes make one board link.
std::mutex g_boardCreation;

BoardLink &boardLink()
{
    BoardLink *board = g_board.load(std::memory_order_acquire);
    if (board)
        return *board;
    std::lock_guard<std::mutex> lock(g_boardCreation);
    board = g_board.load(std::memory_order_acquire);
    if (!board) {
        board = new BoardLink;
        g_board.store(board, std::memory_order_release);
    }
    return *board;
}

} // namespace

extern "C" {

int WINAPI PortOut(unsigned int port, unsigned int data)
{
    // Only allocation and locking can fail; the host sees 0 and the next
    // write tries again (a failed creation leaves g_board null).
    try {
        BoardLink &board = boardLink();
        applyPortWrite(board, static_cast<std::uint16_t>(port & 0xFFFF),
                       static_cast<std::uint8_t>(data & 0xFF));
        return board.sendUpdate() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int WINAPI Out32(unsigned int port, unsigned int data)
{
    return PortOut(port, data);
}

int WINAPI Inp32(unsigned int)
{
    return 0;
}

unsigned char WINAPI PortIn(unsigned int, unsigned int)
{
    return 1;
}

int WINAPI IsDriverInstalled()
{
    return 1;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
    return TRUE;
}

} // extern "C"
