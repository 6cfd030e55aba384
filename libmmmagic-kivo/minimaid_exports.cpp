// The MiniMaid host interface: pad, cabinet and bass lights become channels
// of one board link, written to the board when the host asks for an update.
#include "board_link.h"

#include <windows.h>

#include <atomic>
#include <cstdint>

namespace {

constexpr std::uint8_t P1_UP_CHANNEL = 16;
constexpr std::uint8_t P2_UP_CHANNEL = 24;
constexpr std::uint8_t BASS_NEON_CHANNEL = 8;
constexpr std::int32_t PAD_ALL_OFF_LIGHT = 4;

// Host threads may read it while mm_connect_minimaid replaces it; a replaced
// link is never freed, so a caller still holding it stays safe.
std::atomic<BoardLink *> g_board{nullptr};

BoardLink *currentBoard()
{
    return g_board.load(std::memory_order_acquire);
}

// Lights 0 to 3 are Up, Down, Left, Right from the pad's Up channel; light 4
// darkens all four.
void setPadLight(std::uint8_t upChannel, std::int32_t light, std::int32_t state)
{
    BoardLink *board = currentBoard();
    if (!board)
        return;
    switch (light) {
    case 0:
    case 1:
    case 2:
    case 3:
        board->setChannel(static_cast<std::uint8_t>(upChannel + light), state != 0);
        break;
    case PAD_ALL_OFF_LIGHT:
        for (std::uint8_t offset = 0; offset < 4; ++offset)
            board->setChannel(static_cast<std::uint8_t>(upChannel + offset), false);
        break;
    default:
        break;
    }
}

void setAll(bool on)
{
    if (BoardLink *board = currentBoard())
        board->setAll(on);
}

} // namespace

// Plain C functions: on 32-bit hosts the caller removes the arguments, so a
// host may pass more than an export reads.
extern "C" {

bool __cdecl mm_connect_minimaid() noexcept
{
    try {
        // Published only once built: no thread ever sees a half-made link.
        g_board.store(new BoardLink, std::memory_order_release);
        return true;
    } catch (...) {
        // No memory for a new link or its mutex: the earlier link, if any,
        // goes on serving the host; with none, the host is told so.
        return currentBoard() != nullptr;
    }
}

void __cdecl mm_init() noexcept {}

bool __cdecl mm_sendDDRMiniMaidUpdate() noexcept
{
    try {
        BoardLink *board = currentBoard();
        return board && board->sendUpdate();
    } catch (...) {
        return false;
    }
}

void __cdecl mm_setBlueLED() noexcept {}

// A lock failure below leaves the call half done; the host's next call of
// the same light completes it.
void __cdecl mm_setDDRAllOff() noexcept
{
    try {
        setAll(false);
    } catch (...) {
    }
}

void __cdecl mm_setDDRAllOn() noexcept
{
    try {
        setAll(true);
    } catch (...) {
    }
}

void __cdecl mm_setDDRBassLight(std::int32_t, std::int32_t state) noexcept
{
    try {
        if (BoardLink *board = currentBoard())
            board->setChannel(BASS_NEON_CHANNEL, state != 0);
    } catch (...) {
    }
}

// Cabinet lights 2 to 7 are their own channels.
void __cdecl mm_setDDRCabinetLight(std::int32_t light, std::int32_t state) noexcept
{
    try {
        BoardLink *board = currentBoard();
        if (board && light >= 2 && light <= 7)
            board->setChannel(static_cast<std::uint8_t>(light), state != 0);
    } catch (...) {
    }
}

void __cdecl mm_setDDRPad1Light(std::int32_t light, std::int32_t state) noexcept
{
    try {
        setPadLight(P1_UP_CHANNEL, light, state);
    } catch (...) {
    }
}

void __cdecl mm_setDDRPad2Light(std::int32_t light, std::int32_t state) noexcept
{
    try {
        setPadLight(P2_UP_CHANNEL, light, state);
    } catch (...) {
    }
}

bool __cdecl mm_setKB() noexcept
{
    return true;
}

void __cdecl mm_setMMOutputReports() noexcept {}

bool __cdecl mm_turnOFF() noexcept
{
    return false;
}

bool __cdecl mm_turnON() noexcept
{
    return false;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
    return TRUE;
}

} // extern "C"
