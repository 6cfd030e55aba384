// Which lamps a byte written to a parallel-port address sets.
#pragma once

#include "board_link.h"

#include <cstdint>

constexpr std::uint16_t CABINET_PORT = 0x378;
constexpr std::uint16_t CABINET_PORT_ALT = 0x7FFF;
constexpr std::uint16_t PAD1_PORT = 0x278;
constexpr std::uint16_t PAD2_PORT = 0x3BC;

// Sets every lamp of the table that port selects from the bits of data;
// a port in no table changes nothing. Never sends.
void applyPortWrite(BoardLink &board, std::uint16_t port, std::uint8_t data);
