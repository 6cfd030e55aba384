#include "port_tables.h"

#include <cstddef>

namespace {

// One lamp of a port: on when any bit of mask is set in the byte written.
struct PortLamp {
    std::uint8_t mask;
    std::uint8_t channel;
};

// Channels are those of the cabinet's DDRLightLayout; rows apply in order.
constexpr PortLamp CABINET_TABLE[] = {
    {0xC0, 8}, // BassNeon: bit 6 or 7
    {0x08, 4}, // P2LowerMarquee
    {0x04, 6}, // P1LowerMarquee
    {0x02, 5}, // P2UpperMarquee
    {0x01, 7}, // P1UpperMarquee
    {0x10, 2}, // P1Menu
    {0x20, 3}, // P2Menu
};

constexpr PortLamp PAD1_TABLE[] = {
    {0x04, 16}, // P1Up
    {0x08, 17}, // P1Down
    {0x01, 18}, // P1Left
    {0x02, 19}, // P1Right
};

constexpr PortLamp PAD2_TABLE[] = {
    {0x04, 24}, // P2Up
    {0x08, 25}, // P2Down
    {0x01, 26}, // P2Left
    {0x02, 27}, // P2Right
};

template <std::size_t N>
void applyTable(BoardLink &board, const PortLamp (&table)[N], std::uint8_t data)
{
    for (const PortLamp &lamp : table)
        board.setChannel(lamp.channel, (data & lamp.mask) != 0);
}

} // namespace

void applyPortWrite(BoardLink &board, std::uint16_t port, std::uint8_t data)
{
    if (port == CABINET_PORT_ALT || port == CABINET_PORT)
        applyTable(board, CABINET_TABLE, data);
    else if (port == PAD1_PORT)
        applyTable(board, PAD1_TABLE, data);
    else if (port == PAD2_PORT)
        applyTable(board, PAD2_TABLE, data);
}
